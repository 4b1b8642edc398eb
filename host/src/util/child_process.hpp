// Child processes with an explicit argument vector and an explicit
// environment.
//
// The host never lets a child inherit the process environment implicitly:
// the environment may be rewritten for the live session while other threads
// run, so every caller builds the child's whole environment itself (usually
// with `child_environment` from vdisplay/session_env.hpp, which reads the
// session store under its lock) and hands it over here. Program names without
// a slash are looked up in the PATH of that environment, not of the host.
//
// Children are started with posix_spawn (no fork of the multi-threaded host),
// with the signal mask cleared and every signal at its default disposition.
// A `Child` owns its process: destroying a child that was not reaped kills it
// (SIGKILL) and reaps it. A child gets the three standard streams and no
// other descriptor of the host, whatever flags the host's descriptors carry.
//
// `run` and `run_capture` wait at most `Command::timeout`: a child still
// running then is killed with everything in its process group, reaped, and
// reported as "<program> did not finish within <limit>".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::proc {

// A child's whole environment, one "NAME=value" entry each.
using EnvBlock = std::vector<std::string>;

// Looks NAME up in an environment block; absent when not present.
std::optional<std::string> env_lookup(const EnvBlock& env, std::string_view name);

// What a child's standard stream is connected to.
enum class Stdio {
    Inherit,  // the host's own stream
    Null,     // /dev/null
    Capture,  // a pipe read by the host (stdout and stderr only)
    Fd,       // a descriptor of the host's (Command::out_fd / err_fd), stdout and stderr only
};

// The wait limit of run() and run_capture() unless the caller sets its own.
inline constexpr std::chrono::milliseconds kDefaultRunTimeout{30000};

struct Command {
    // argv[0] is the program: a path when it holds a '/', else a name looked
    // up in the PATH entry of `env`.
    std::vector<std::string> argv;
    EnvBlock env;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    // With Stdio::Fd: the host's descriptor the child gets as that stream
    // (the same descriptor may serve both). The caller keeps it open until
    // spawn() returns.
    int out_fd = -1;
    int err_fd = -1;
    // Starts the child as the leader of a new process group, so that
    // Child::kill_group reaches everything it starts.
    bool new_process_group = false;
    // run() and run_capture() only: how long they wait for the child. They
    // always start it as the leader of a new process group, so that a child
    // killed at the limit takes its own children with it.
    std::chrono::milliseconds timeout = kDefaultRunTimeout;
};

struct ExitStatus {
    int code = -1;   // exit code when the child exited
    int signal = 0;  // terminating signal, 0 when it exited
    bool success() const { return signal == 0 && code == 0; }
};

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Finds a program the way the child's own environment would: NAME holding a
// '/' is taken as is; otherwise each directory of PATH in `env` (absent PATH:
// "/usr/local/bin:/usr/bin:/bin") is tried for an executable regular file.
Result<std::filesystem::path> find_program(std::string_view name, const EnvBlock& env);

class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    // Kills (SIGKILL) and reaps a child that has not been waited for.
    ~Child();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // The host's ends of captured streams (empty unless Stdio::Capture).
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }

    // Blocks until the child ends and reaps it.
    Result<ExitStatus> wait();
    // Reaps the child when it has ended; nothing while it still runs.
    std::optional<ExitStatus> try_wait();
    // Sends a signal; no effect once the child is reaped.
    void kill(int sig);
    // Sends a signal to the child's process group (a child started with
    // Command::new_process_group); no effect once the child is reaped.
    void kill_group(int sig);
    // Gives up the child without killing or reaping it; it runs on.
    void disown();

  private:
    friend Result<Child> spawn(const Command& cmd);
    void release();
    pid_t pid_ = -1;
    UniqueFd out_;
    UniqueFd err_;
};

// Starts the child and returns at once.
Result<Child> spawn(const Command& cmd);

// Starts the child and waits for it, at most cmd.timeout; captured streams
// are dropped unread.
Result<ExitStatus> run(const Command& cmd);

// Starts the child with stdout and stderr captured (whatever `cmd` says for
// them) and reads both until the child has ended, at most cmd.timeout. Once
// the child has exited, what its streams hold is read and the wait ends,
// even when a process it left behind still holds them open.
Result<Output> run_capture(Command cmd);

// "10s", "250ms": a wait limit as the texts of a timed-out child give it.
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace strevalix_host::proc
