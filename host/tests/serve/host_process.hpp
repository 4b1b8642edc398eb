// The host program as a background child: its standard error goes to a log
// file that the test reads while it runs; signals, exit status and a reaper
// that kills it on every way out of the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"

namespace sxtest {

class HostProcess {
  public:
    // With `merge_stdout` standard output goes to the log too.
    HostProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                std::filesystem::path log, bool merge_stdout = false)
        : log_(std::move(log)) {
        ExecArgs exec_args(argv, env);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(merge_stdout ? err : null, 1);
            ::dup2(err, 2);
            exec_args.exec();
        }
    }
    // A child of this process that runs `body` and exits with its result.
    // Only from a process with no other thread.
    HostProcess(const std::function<int()>& body, std::filesystem::path log)
        : log_(std::move(log)) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            ::_exit(body());
        }
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    ~HostProcess() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }

    std::string log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Waits (bounded) until the log holds `text` or the process has ended.
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            if (!poll_exit()) return log().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void signal(int sig) const { ::kill(pid_, sig); }

    // The exit status (128 + signal when a signal ended it), or nothing when
    // the process still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (poll_exit()) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

  private:
    // True while the process runs.
    bool poll_exit() {
        if (status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }

    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace sxtest
