// Test support: runs the Wayland input probe (wl_input_probe.c) against a
// compositor and collects the lines it prints, one per input event.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sxtest {

class WaylandProbe {
  public:
    // Starts PROGRAM with WAYLAND_DISPLAY set to DISPLAY (absolute socket
    // path) and XDG_RUNTIME_DIR to RUNTIME_DIR.
    WaylandProbe(const std::string& program, const std::string& display,
                 const std::string& runtime_dir) {
        // The environment is built before fork: the child only execs.
        std::vector<std::string> env{"WAYLAND_DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime_dir,
                                     "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::execle(program.c_str(), program.c_str(), static_cast<char*>(nullptr), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            return;
        }
        reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
    }
    ~WaylandProbe() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    WaylandProbe(const WaylandProbe&) = delete;
    WaylandProbe& operator=(const WaylandProbe&) = delete;

    bool started() const { return pid_ > 0; }

    // Every line so far.
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Lines from index FROM on that start with PREFIX.
    std::vector<std::string> lines_from(std::size_t from, const std::string& prefix = "") {
        std::vector<std::string> out;
        std::lock_guard lock(mu_);
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].rfind(prefix, 0) == 0) out.push_back(lines_[i]);
        }
        return out;
    }
    std::size_t size() {
        std::lock_guard lock(mu_);
        return lines_.size();
    }
    // Waits until a line from index FROM on equals LINE (or starts with it
    // when PREFIX is set); true when it came before the timeout.
    bool wait_for(const std::string& line, std::size_t from = 0, bool prefix = false,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_for_any({line}, from, prefix, timeout);
    }

    // As wait_for, for the first of several lines.
    bool wait_for_any(const std::vector<std::string>& any, std::size_t from = 0,
                      bool prefix = false,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return seen_.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                for (const auto& line : any) {
                    if (prefix ? lines_[i].rfind(line, 0) == 0 : lines_[i] == line) return true;
                }
            }
            return false;
        });
    }

  private:
    void read_lines(int fd) {
        FILE* in = ::fdopen(fd, "r");
        if (!in) return;
        char buf[512];
        while (std::fgets(buf, sizeof(buf), in)) {
            std::string l(buf);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(l));
            seen_.notify_all();
        }
        std::fclose(in);
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable seen_;
    std::vector<std::string> lines_;
};

}  // namespace sxtest
