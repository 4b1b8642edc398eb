// Child processes with explicit argv and environment.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "util/child_process.hpp"
#include "util/unique_fd.hpp"

namespace {

using namespace strevalix_host;
using proc::Command;

// The temporary stream is destroyed at the end of its statement, so the script is flushed and
// closed before the mode changes and before anyone runs it. Linux refuses to execute a file that
// is still open for writing (ETXTBSY).
void script(const std::filesystem::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms(0755));
}

TEST(ChildProcess, ProgramsAreFoundOnTheChildsPathNotTheHosts) {
    sxtest::TempDir a, b;
    script(a.path() / "tool", "echo from-a");
    script(b.path() / "tool", "echo from-b");
    // It gets no execute bit, so a lookup that checked only for existence would wrongly accept it.
    std::ofstream(b.path() / "plain") << "not executable";
    sxtest::EnvGuard host_env;
    host_env.set("PATH", a.path().string());

    // The first entry does not exist, so the lookup has to go on to the second. The host's own
    // PATH names only the other directory, so "from-a" would show that the wrong PATH was
    // searched.
    const proc::EnvBlock env{"PATH=/nonexistent:" + b.path().string()};
    auto found = proc::find_program("tool", env);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, b.path() / "tool");
    auto out = proc::run_capture(Command{{"tool"}, env});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->out, "from-b\n");

    // The file lies in a directory on the child's PATH but cannot be executed, and is reported
    // just like a name that is not there at all.
    auto missing = proc::run(Command{{"plain"}, env});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "start plain: plain: not found on PATH");
}

TEST(ChildProcess, ChildSeesExactlyTheGivenEnvironmentAndArguments) {
    // The word after the script becomes $0, so "$@" holds the last three arguments. printf repeats
    // its format for each of them, giving <a b><><*>; splitting at the blank, dropping the empty
    // one or expanding the star would all change that text.
    auto out = proc::run_capture(
        Command{{"/bin/sh", "-c", "env | sort; printf '<%s>' \"$@\"; echo err >&2; exit 7", "sh",
                 "a b", "", "*"},
                {"ONLY=1", "ALSO=two words"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code, 7);
    EXPECT_FALSE(out->status.success());
    EXPECT_EQ(out->err, "err\n");
    // sh adds PWD (and maybe SHLVL) itself; nothing of the host leaks.
    EXPECT_NE(out->out.find("ALSO=two words\nONLY=1\n"), std::string::npos) << out->out;
    EXPECT_EQ(out->out.find("HOME="), std::string::npos) << out->out;
    EXPECT_NE(out->out.find("<a b><><*>"), std::string::npos);
}

TEST(ChildProcess, SignalsAreReportedAndDroppedChildrenAreKilled) {
    // $$ is the shell's own pid, so the shell itself dies. Death by a signal is a result with its
    // signal set, not an error of run.
    auto sig = proc::run(Command{{"/bin/sh", "-c", "kill -TERM $$"}, {}});
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->signal, SIGTERM);

    // Declared outside the block because it is probed after the child object has been destroyed.
    pid_t pid;
    {
        auto child = proc::spawn(Command{{"/bin/sleep", "600"}, {}});
        ASSERT_TRUE(child);
        pid = child->pid();
        // An empty result means still running, which proves that the end of the block, and not the
        // sleep itself, ends the process.
        EXPECT_FALSE(child->try_wait());
    }
    // Killed and reaped: the pid no longer exists as our child.
    EXPECT_NE(::kill(pid, 0), 0);
}

// The descriptors of the shell the child runs, as `ls` lists them.
const Command kListOwnFds{{"/bin/sh", "-c", "ls /proc/$$/fd"}, {}};

TEST(ChildProcess, ChildrenGetOnlyTheStandardStreams) {
    // A plain dup() drops close-on-exec, as some libraries hand descriptors
    // over; the child must not see it all the same.
    UniqueFd open_one(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(open_one);
    UniqueFd leaky(::dup(open_one.get()));
    ASSERT_TRUE(leaky);
    // Checks the setup: if the copy were close-on-exec, the listing below would pass without
    // testing anything.
    ASSERT_EQ(::fcntl(leaky.get(), F_GETFD) & FD_CLOEXEC, 0);

    auto listed = proc::run_capture(kListOwnFds);
    ASSERT_TRUE(listed) << listed.error().message();
    // ls writes one name to a line when its output is not a terminal, so an inherited descriptor
    // would appear as an extra line.
    EXPECT_EQ(listed->out, "0\n1\n2\n");

    // Also with streams handed over from the host's own descriptors.
    sxtest::TempDir dir;
    const auto file = dir.path() / "out";
    UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    Command to_file = kListOwnFds;
    to_file.out = proc::Stdio::Fd;
    // The descriptor is only lent here: out still owns it and has to stay open across the run. The
    // child may see it as 1, but not under its original number as well.
    to_file.out_fd = out.get();
    auto status = proc::run(to_file);
    ASSERT_TRUE(status && status->success());
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0\n1\n2\n");
}

// A zombie counts as gone: it has ended but keeps its pid until its parent reaps it, so a test
// with kill(pid, 0) would still find it.
bool gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    // The line reads "pid (name) state ...", and the name may itself hold blanks and parentheses,
    // so the last ')' is the one that counts. In "42 (a) b) Z 1" it is at index 8 and the state at
    // 10.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls because a killed process does not vanish at once; false means it was still running after
// about ten seconds.
bool wait_gone(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gone(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(ChildProcess, AHelperThatNeverEndsIsKilledWithItsGroupAtTheLimit) {
    sxtest::TempDir dir;
    const auto pid_file = dir.path() / "grandchild";
    using namespace std::chrono_literals;
    for (const bool capture : {false, true}) {
        // Otherwise the second round could read the first round's pid. With no file the pid stays
        // 0 and the assertion below fails.
        std::filesystem::remove(pid_file);
        // The wait keeps the shell alive past the limit, while the sleep is a separate process
        // that would survive if only the shell were killed.
        Command cmd{
            {"/bin/sh", "-c", "sleep 600 & echo $! > \"$1\"; wait", "sh", pid_file.string()}, {}};
        cmd.timeout = 300ms;
        std::string text;
        if (capture) {
            auto r = proc::run_capture(cmd);
            if (!r) text = r.error().message();
        } else {
            auto r = proc::run(cmd);
            if (!r) text = r.error().message();
        }
        // The text stays empty when the run succeeds, so this catches a missing error as well as a
        // wrong one.
        EXPECT_EQ(text, "/bin/sh did not finish within 300ms") << capture;
        pid_t grandchild = 0;
        std::ifstream(pid_file) >> grandchild;
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(wait_gone(grandchild)) << "the helper's own child was left running";
    }
    // Whole seconds are written in s, while 1500ms is not a whole number of them and stays in ms.
    EXPECT_EQ(proc::limit_text(10s), "10s");
    EXPECT_EQ(proc::limit_text(1500ms), "1500ms");
}

TEST(ChildProcess, CaptureEndsWithTheChildEvenWhenItsChildHoldsTheStreams) {
    using namespace std::chrono_literals;
    // The background sleep keeps stdout and stderr open after the shell
    // exits; the capture must not wait for it (the limit is far away).
    Command cmd{{"/bin/sh", "-c", "sleep 600 & echo $!; echo done; echo oops >&2; exit 3"}, {}};
    // Shorter than the sleep, so a capture that waited for the streams to close would reach the
    // limit and fail the next assertion instead of passing late.
    cmd.timeout = 120s;
    auto out = proc::run_capture(cmd);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, 3);
    EXPECT_EQ(out->err, "oops\n");
    // The first line is the sleep's pid, which differs on each run. For "4242\ndone\n" the newline
    // is at 4 and the rest from 5 is compared.
    const auto nl = out->out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(out->out.substr(nl + 1), "done\n");
    const pid_t grandchild = std::stoi(out->out.substr(0, nl));
    ::kill(grandchild, SIGKILL);
}

}  // namespace
