/*
 * Starts programs with posix_spawn and waits for them under a deadline. A command goes through the
 * PATH lookup and the spawn attributes into a Child, whose positive pid marks a process still to
 * be reaped; reaping or disowning resets it to -1, which turns later signals and clean-up into
 * no-ops. The two timed runners make the child a group leader, then alternate a non-blocking reap
 * with a poll that a pidfd can cut short. At the deadline they kill the group first and reap
 * afterwards, because the group can only be signalled while its leader is unreaped.
 */
#include "util/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace strevalix_host::proc {
namespace {

// A child killed by a signal keeps the default code -1, so code and signal cannot both look like a
// normal exit.
ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) {
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
    }
    return s;
}

// The regular-file test matters because a directory with search permission also passes the X_OK
// check.
bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    // Set only after the matching init call succeeded, since destroying an object that was never
    // initialised is undefined.
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when PID ends; empty when the kernel
// offers none (the waits then poll in short steps).
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return UniqueFd(static_cast<int>(fd));
    }
#endif
    (void)pid;
    // Also reached when the system call fails, for example on a kernel without it.
    return UniqueFd();
}

constexpr std::chrono::milliseconds kPollStep{10};

// Milliseconds left until DEADLINE for one poll(): at least 0, and at most
// one short step when no pidfd tells us about the child's end.
int poll_budget(Clock::time_point deadline, bool have_pidfd) {
    // Rounds up: with 0.3 ms left, rounding down would give poll a timeout of 0 and the caller
    // would spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    if (!have_pidfd) left = std::min(left, kPollStep);
    return static_cast<int>(left.count());
}

// Reaps the child once it has ended, waiting until DEADLINE at most. Absent
// when it still runs then.
std::optional<ExitStatus> wait_until(Child& child, const UniqueFd& pidfd,
                                     Clock::time_point deadline) {
    for (;;) {
        // Reaping comes before the deadline check, so a child that ended just in time is reported
        // as finished and not as timed out.
        if (auto status = child.try_wait()) return status;
        if (Clock::now() >= deadline) return std::nullopt;
        // poll ignores a negative descriptor, so without a pidfd this is a plain sleep of at most
        // one step.
        pollfd p{pidfd ? pidfd.get() : -1, POLLIN, 0};
        (void)::poll(&p, 1, poll_budget(deadline, static_cast<bool>(pidfd)));
    }
}

// Kills the child's process group (the child leads it) and reaps the child.
Error timed_out(Child& child, const Command& cmd) {
    // Must precede the wait: once the leader is reaped, kill_group does nothing, and waiting first
    // could block on a child that still runs.
    child.kill_group(SIGKILL);
    (void)child.wait();
    return Error(
        fmt::format("{} did not finish within {}", cmd.argv.front(), limit_text(cmd.timeout)));
}

// Reads what FD holds right now, without waiting for more.
void drain(int fd, std::string& sink) {
    // run_capture marks a stream that already ended with -1.
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file; a negative result here includes EAGAIN, meaning the pipe is empty
        // but some process still holds it open.
        if (n <= 0) return;
        sink.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string limit_text(std::chrono::milliseconds limit) {
    // Only whole seconds are shortened: 2000 ms gives "2s", while 1500 ms stays "1500ms".
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

std::optional<std::string> env_lookup(const EnvBlock& env, std::string_view name) {
    for (const auto& entry : env) {
        // The size test keeps the index in range, and the "=" test stops "PATH" from matching
        // "PATHEXT=x". The first matching entry wins, and "PATH=" yields an empty string, not
        // absence.
        if (entry.size() > name.size() && entry[name.size()] == '=' &&
            std::string_view(entry).substr(0, name.size()) == name) {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

Result<std::filesystem::path> find_program(std::string_view name, const EnvBlock& env) {
    if (name.empty()) return err("empty program name");
    if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
    const std::string path = env_lookup(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t pos = 0;
    // The bound includes path.size() so that an empty last entry is tried too: "/bin:" gives
    // "/bin" at 0, then an empty entry at 5, and ends at 6. An empty entry means the current
    // directory.
    while (pos <= path.size()) {
        std::size_t colon = path.find(':', pos);
        if (colon == std::string::npos) colon = path.size();
        const std::string dir = path.substr(pos, colon - pos);
        const std::filesystem::path candidate =
            (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
        if (is_executable_file(candidate)) return candidate;
        pos = colon + 1;
    }
    return errf("{}: not found on PATH", name);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before its pid is overwritten; otherwise it
        // would be left unowned.
        release();
        pid_ = std::exchange(other.pid_, -1);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Child::~Child() {
    release();
}

void Child::release() {
    out_.reset();
    err_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        // Blocks until the killed child is reaped, retrying when a signal interrupts the call.
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

Result<ExitStatus> Child::wait() {
    if (pid_ <= 0) return err("child already reaped");
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) return errf("wait for child {}: {}", pid_, std::strerror(errno));
    // After reaping, the kernel may give this number to another process, so it must not be
    // signalled or waited for again.
    pid_ = -1;
    return decode(raw);
}

std::optional<ExitStatus> Child::try_wait() {
    if (pid_ <= 0) return std::nullopt;
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    // Covers both 0, the child still running, and -1, an error; pid_ is kept in either case.
    if (r != pid_) return std::nullopt;
    pid_ = -1;
    return decode(raw);
}

void Child::kill(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

void Child::disown() {
    out_.reset();
    err_.reset();
    // With no pid left, the destructor has nothing to kill.
    pid_ = -1;
}

void Child::kill_group(int sig) {
    // The unreaped leader keeps its id, so the group id cannot be reused.
    if (pid_ > 0) ::kill(-pid_, sig);
}

Result<Child> spawn(const Command& cmd) {
    if (cmd.argv.empty()) return err("no program given");
    const std::string& program = cmd.argv[0];
    auto path = find_program(program, cmd.env);
    if (!path) return err(std::move(path.error()).context(fmt::format("start {}", program)));

    SpawnSetup setup;
    if (posix_spawn_file_actions_init(&setup.actions) != 0) return err("posix_spawn set-up");
    setup.actions_ok = true;
    if (posix_spawnattr_init(&setup.attr) != 0) return err("posix_spawn set-up");
    setup.attr_ok = true;

    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    // The signal mask and ignored signals survive exec, so without these two settings the child
    // would start with those of the host.
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (cmd.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose id is the child's own pid, which is what kill_group
        // relies on.
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    if (cmd.in == Stdio::Null || cmd.in == Stdio::Capture) {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // These outlive the spawn call below. The write ends close when this function returns, leaving
    // none in the host; otherwise the reader would never see end of file.
    UniqueFd out_read, out_write, err_read, err_write;
    auto wire = [&](Stdio how, int fd, int target, UniqueFd& rd, UniqueFd& wr) -> Result<void> {
        if (how == Stdio::Fd) {
            if (fd < 0) return err("no descriptor given for a standard stream");
            posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
        } else if (how == Stdio::Null) {
            posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
        } else if (how == Stdio::Capture) {
            int fds[2];
            // Close-on-exec covers the original pipe descriptors; the copy that dup2 makes on the
            // target number does not carry the flag, so the child keeps its stream.
            if (::pipe2(fds, O_CLOEXEC) != 0) return errf("pipe: {}", std::strerror(errno));
            rd.reset(fds[0]);
            wr.reset(fds[1]);
            posix_spawn_file_actions_adddup2(&setup.actions, wr.get(), target);
        }
        return {};
    };
    if (auto r = wire(cmd.out, cmd.out_fd, 1, out_read, out_write); !r)
        return err(std::move(r.error()));
    if (auto r = wire(cmd.err, cmd.err_fd, 2, err_read, err_write); !r)
        return err(std::move(r.error()));
    // After the standard streams are in place: nothing else of the host
    // reaches the child, also descriptors that lost close-on-exec.
    if (posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) != 0) {
        return err("posix_spawn set-up");
    }

    // posix_spawn takes pointers to non-const characters, so they point into copies. The copies
    // are complete before the first pointer is taken and must stay unchanged until the call
    // returns.
    std::vector<std::string> argv_copy = cmd.argv;
    std::vector<char*> argv;
    for (auto& a : argv_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = cmd.env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return errf("start {}: {}", program, std::strerror(rc));
    Child child;
    child.pid_ = pid;
    child.out_ = std::move(out_read);
    child.err_ = std::move(err_read);
    return child;
}

Result<ExitStatus> run(const Command& cmd) {
    Command own = cmd;
    own.new_process_group = true;
    // Taken before the spawn, so start-up time counts against the limit.
    const auto deadline = Clock::now() + own.timeout;
    auto child = spawn(own);
    if (!child) return err(std::move(child.error()));
    // Captured output nobody reads would fill the pipe and stall the child.
    child->stdout_pipe().reset();
    child->stderr_pipe().reset();
    const UniqueFd pidfd = open_pidfd(child->pid());
    if (auto status = wait_until(*child, pidfd, deadline)) return *status;
    return err(timed_out(*child, own));
}

Result<Output> run_capture(Command cmd) {
    cmd.out = Stdio::Capture;
    cmd.err = Stdio::Capture;
    cmd.new_process_group = true;
    const auto deadline = Clock::now() + cmd.timeout;
    auto child = spawn(cmd);
    if (!child) return err(std::move(child.error()));
    const UniqueFd pidfd = open_pidfd(child->pid());
    Output output;
    // The third entry is never read; it only wakes poll when the child ends. Entries of -1 are
    // skipped by poll.
    pollfd fds[3] = {{child->stdout_pipe().get(), POLLIN, 0},
                     {child->stderr_pipe().get(), POLLIN, 0},
                     {pidfd ? pidfd.get() : -1, POLLIN, 0}};
    std::string* sinks[2] = {&output.out, &output.err};
    std::optional<ExitStatus> status;
    char buf[16384];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // Checked on each pass, so a child that keeps writing cannot extend its time.
        if (Clock::now() >= deadline) return err(timed_out(*child, cmd));
        if (::poll(fds, 3, poll_budget(deadline, static_cast<bool>(pidfd))) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Takes the stream out of poll and of the loop condition; the descriptor itself
                // stays owned by the child object until the reset below.
                fds[i].fd = -1;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
        // The child has ended: what it wrote is in the pipes. A process it
        // left behind may keep them open; that is not waited for.
        if ((status = child->try_wait())) {
            // Picks up what was written between the read above and the child's exit, and anything
            // beyond one buffer.
            for (int i = 0; i < 2; ++i) drain(fds[i].fd, *sinks[i]);
            break;
        }
    }
    child->stdout_pipe().reset();
    child->stderr_pipe().reset();
    // Reached without a status when both streams ended first, as with a child that closes its
    // output and works on. It gets only the time left until the same deadline.
    if (!status) status = wait_until(*child, pidfd, deadline);
    if (!status) return err(timed_out(*child, cmd));
    output.status = *status;
    return output;
}

}  // namespace strevalix_host::proc
