// Test support: run a program with an explicit environment and collect its
// exit status, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace sxtest {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool timed_out = false;
};

// The argument and environment arrays of an execve call, built before fork
// so that the child allocates nothing. Neither copied nor moved: the arrays
// point into the strings.
class ExecArgs {
  public:
    ExecArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
        : argv_strings_(argv) {
        for (const auto& [k, v] : env) env_strings_.push_back(k + "=" + v);
        for (auto& s : argv_strings_) argv_.push_back(s.data());
        argv_.push_back(nullptr);
        for (auto& s : env_strings_) envp_.push_back(s.data());
        envp_.push_back(nullptr);
    }
    ExecArgs(const ExecArgs&) = delete;
    ExecArgs& operator=(const ExecArgs&) = delete;

    // In the child: runs the program, or ends with status 127.
    [[noreturn]] void exec() {
        ::execve(argv_[0], argv_.data(), envp_.data());
        ::_exit(127);
    }

  private:
    std::vector<std::string> argv_strings_, env_strings_;
    std::vector<char*> argv_, envp_;
};

// The host program a test starts: STREVALIX_TEST_HOST_BIN when that is set
// (scripts/test runs the suites labelled "program" once more with it naming
// the release build's program), else `built`, the one built with the test.
// Under CTest, a suite not marked PROGRAM in strevalix_add_test
// (STREVALIX_TEST_PROGRAM_SUITE=0) gets an exception instead: it would
// start the program only in the test build, and never the release one.
inline std::string host_program(const char* built) {
    const char* marked = std::getenv("STREVALIX_TEST_PROGRAM_SUITE");
    if (marked && std::string_view(marked) == "0") {
        throw std::logic_error(
            "this suite starts strevalix-host but is not named in PROGRAM of its "
            "strevalix_add_test, so it never runs against the release program");
    }
    const char* chosen = std::getenv("STREVALIX_TEST_HOST_BIN");
    return chosen && *chosen ? chosen : built;
}

// Waits until PRED holds or TIMEOUT passes; returns the last PRED value.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

// The current environment as a map, to be edited and passed to run().
inline std::map<std::string, std::string> current_env() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env;
}

inline ProcessResult run(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60),
                         const std::string& stdin_data = {}) {
    ProcessResult r;
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC))
        return r;
    ExecArgs exec_args(argv, env);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        exec_args.exec();
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    if (!stdin_data.empty()) {
        (void)!write(in_pipe[1], stdin_data.data(), stdin_data.size());
    }
    close(in_pipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Splits text into lines without their line feeds.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

}  // namespace sxtest
