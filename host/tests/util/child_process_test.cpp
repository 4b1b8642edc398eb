// Child processes with explicit argv and environment.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "util/child_process.hpp"

namespace {

using namespace strevalix_host;
using proc::Command;

void script(const std::filesystem::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms(0755));
}

TEST(ChildProcess, ProgramsAreFoundOnTheChildsPathNotTheHosts) {
    sxtest::TempDir a, b;
    script(a.path() / "tool", "echo from-a");
    script(b.path() / "tool", "echo from-b");
    std::ofstream(b.path() / "plain") << "not executable";
    sxtest::EnvGuard host_env;
    host_env.set("PATH", a.path().string());

    const proc::EnvBlock env{"PATH=/nonexistent:" + b.path().string()};
    auto found = proc::find_program("tool", env);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, b.path() / "tool");
    auto out = proc::run_capture(Command{{"tool"}, env});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->out, "from-b\n");

    auto missing = proc::run(Command{{"plain"}, env});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "start plain: plain: not found on PATH");
}

TEST(ChildProcess, ChildSeesExactlyTheGivenEnvironmentAndArguments) {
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
    auto sig = proc::run(Command{{"/bin/sh", "-c", "kill -TERM $$"}, {}});
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->signal, SIGTERM);

    pid_t pid;
    {
        auto child = proc::spawn(Command{{"/bin/sleep", "600"}, {}});
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_FALSE(child->try_wait());
    }
    // Killed and reaped: the pid no longer exists as our child.
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
