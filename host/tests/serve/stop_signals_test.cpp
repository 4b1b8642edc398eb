// StopSignals in a child process whose stop never finishes (the slow stop):
// the first signal reaches the callback and the process lives on; the
// second ends it with that signal. Once the object is gone both signals
// have their default action again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/runtime.hpp"
#include "util/stop_signals.hpp"

namespace {

using strevalix_host::Runtime;
using strevalix_host::StopSignals;

// Reads one byte, or 0 at end of file.
char read_byte(int fd) {
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : 0;
}

struct Child {
    pid_t pid = -1;
    int from_child = -1;
    ~Child() {
        if (from_child >= 0) ::close(from_child);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

// The child reports 'R' once the signals are taken and the signal's number
// (as a byte) from the first-signal callback; then it never stops by
// itself. With `drop`, it lets the signals go at once and reports 'D'.
Child start_child(bool drop) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::close(fds[0]);
        const int out = fds[1];
        Runtime rt({"sig-worker", 2, "sig-blocking", 1});
        {
            StopSignals signals(rt.executor(), [out](int signal_number) {
                const char b = static_cast<char>(signal_number);
                (void)!::write(out, &b, 1);
            });
            (void)!::write(out, "R", 1);
            if (!drop) {
                for (;;) ::pause();  // a stop that never finishes
            }
        }
        (void)!::write(out, "D", 1);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    c.from_child = fds[0];
    return c;
}

TEST(StopSignals, ASecondSignalEndsAProcessWhoseStopHangs) {
    struct Case {
        int first;
        int second;
    };
    for (const Case k : {Case{SIGTERM, SIGTERM}, Case{SIGINT, SIGINT}, Case{SIGINT, SIGTERM}}) {
        SCOPED_TRACE(std::to_string(k.first) + " then " + std::to_string(k.second));
        Child c = start_child(false);
        ASSERT_EQ(read_byte(c.from_child), 'R');
        ::kill(c.pid, k.first);
        ASSERT_EQ(read_byte(c.from_child), static_cast<char>(k.first));
        // The callback ran and the process lives: the first signal's default
        // action did not end it.
        int status = 0;
        EXPECT_EQ(::waitpid(c.pid, &status, WNOHANG), 0);
        ::kill(c.pid, k.second);
        status = c.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), k.second);
    }
}

TEST(StopSignals, DroppingThemGivesTheDefaultActionBack) {
    for (int sig : {SIGINT, SIGTERM}) {
        Child c = start_child(true);
        ASSERT_EQ(read_byte(c.from_child), 'R');
        ASSERT_EQ(read_byte(c.from_child), 'D');
        // Taken, this signal would only reach the callback.
        ::kill(c.pid, sig);
        const int status = c.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
    }
}

}  // namespace
