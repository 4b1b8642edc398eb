#include "util/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace strevalix_host::proc {
namespace {

ExitStatus decode(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) {
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
    }
    return s;
}

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

std::optional<std::string> env_lookup(const EnvBlock& env, std::string_view name) {
    for (const auto& entry : env) {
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
    pid_ = -1;
    return decode(raw);
}

std::optional<ExitStatus> Child::try_wait() {
    if (pid_ <= 0) return std::nullopt;
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r != pid_) return std::nullopt;
    pid_ = -1;
    return decode(raw);
}

void Child::kill(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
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
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (cmd.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    if (cmd.in == Stdio::Null || cmd.in == Stdio::Capture) {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    UniqueFd out_read, out_write, err_read, err_write;
    auto wire = [&](Stdio how, int fd, int target, UniqueFd& rd, UniqueFd& wr) -> Result<void> {
        if (how == Stdio::Fd) {
            if (fd < 0) return err("no descriptor given for a standard stream");
            posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
        } else if (how == Stdio::Null) {
            posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
        } else if (how == Stdio::Capture) {
            int fds[2];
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
    if (rc != 0) return errf("start {}: {}", program, std::strerror(rc));
    Child child;
    child.pid_ = pid;
    child.out_ = std::move(out_read);
    child.err_ = std::move(err_read);
    return child;
}

Result<ExitStatus> run(const Command& cmd) {
    auto child = spawn(cmd);
    if (!child) return err(std::move(child.error()));
    // Captured output nobody reads would fill the pipe and stall the child.
    child->stdout_pipe().reset();
    child->stderr_pipe().reset();
    return child->wait();
}

Result<Output> run_capture(Command cmd) {
    cmd.out = Stdio::Capture;
    cmd.err = Stdio::Capture;
    auto child = spawn(cmd);
    if (!child) return err(std::move(child.error()));
    Output output;
    pollfd fds[2] = {{child->stdout_pipe().get(), POLLIN, 0},
                     {child->stderr_pipe().get(), POLLIN, 0}};
    std::string* sinks[2] = {&output.out, &output.err};
    int open_fds = 2;
    char buf[16384];
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open_fds;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    child->stdout_pipe().reset();
    child->stderr_pipe().reset();
    auto status = child->wait();
    if (!status) return err(std::move(status.error()));
    output.status = *status;
    return output;
}

}  // namespace strevalix_host::proc
