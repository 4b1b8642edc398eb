// Test support: runs the EIS recorder (eis_recorder.c, a libeis server) on a
// socket, sends it commands and collects the lines it prints.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sxtest {

// The recorder program, or empty when the build fixture could not make it
// (the Debian 13 tree with libeis is missing).
inline std::string eis_recorder_program() {
    // An unset variable and a missing file both give an empty string, so a caller has one case to
    // check.
    const char* dir = std::getenv("STREVALIX_EIS_RECORDER_DIR");
    if (!dir) return {};
    const auto p = std::filesystem::path(dir) / "eis_recorder";
    return std::filesystem::exists(p) ? p.string() : std::string();
}

// Owns the child process, the write end of its input and a thread that gathers its output in
// lines_ under mu_. send() does not wait for a result, so take size() before a command and pass it
// as FROM to wait_for(); otherwise an older line with the same prefix may be returned.
class EisRecorder {
  public:
    EisRecorder(const std::string& program, const std::string& socket_path) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        pid_ = ::fork();
        // The pipes are close-on-exec but the copies dup2 makes are not, so the recorder inherits
        // just its standard input and output from them.
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(program.c_str(), program.c_str(), socket_path.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent's copy of out[1] is closed by now. Left open, it would keep the reader from
        // ever seeing the end of the output.
        in_ = in[1];
        if (pid_ < 0) {
            ::close(out[0]);
            return;
        }
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }
    ~EisRecorder() {
        // The child has to end before the join: its exit closes the last write end of the output
        // pipe, which lets the reader's blocking read return 0.
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    EisRecorder(const EisRecorder&) = delete;
    EisRecorder& operator=(const EisRecorder&) = delete;

    void send(const std::string& command) {
        const std::string line = command + "\n";
        (void)!::write(in_, line.data(), line.size());
    }

    // The first line at index FROM or later that starts with PREFIX, waiting
    // up to LIMIT for it.
    std::optional<std::string> wait_for(
        const std::string& prefix, std::size_t from = 0,
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        std::optional<std::string> found;
        // The check also runs before the first sleep, so a line that is already there returns at
        // once. When the output has ended, done_ stops the wait early and the result is empty.
        cv_.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                if (lines_[i].rfind(prefix, 0) == 0) {
                    found = lines_[i];
                    return true;
                }
            }
            return done_;
        });
        return found;
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::size_t size() {
        std::lock_guard lock(mu_);
        return lines_.size();
    }

  private:
    void read_lines(int fd) {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            // A partial line stays in pending until its newline arrives.
            while ((nl = pending.find('\n')) != std::string::npos) {
                {
                    std::lock_guard lock(mu_);
                    lines_.push_back(pending.substr(0, nl));
                }
                cv_.notify_all();
                pending.erase(0, nl + 1);
            }
        }
        ::close(fd);
        {
            // Set under the lock so that a waiter between its check and its sleep can't miss the
            // change.
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int in_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool done_ = false;
};

}  // namespace sxtest
