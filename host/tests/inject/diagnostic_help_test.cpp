// The program's diagnostic commands asked for help, run as subprocesses with
// a stand-in compositor offering the wlroots virtual pointer and keyboard:
// each prints the usage and does nothing else, and the stand-in sees no
// client at all.
#include <cctype>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "process.hpp"
#include "stand_in.hpp"

namespace {

using namespace std::chrono_literals;
using injecttest::Script;
using injecttest::StandIn;

class DiagnosticHelp : public ::testing::Test {
  protected:
    DiagnosticHelp() {
        Script s;
        s.pointer_manager = 2;
        s.keyboard_manager = 1;
        s.outputs = {{1920, 1080, 0, 0, 1920, 1080}};
        stand_in_.emplace(dir_.path(), std::move(s));
        env_ = sxtest::current_env();
        env_.erase("WAYLAND_SOCKET");
        env_["XDG_RUNTIME_DIR"] = dir_.path().string();
        env_["WAYLAND_DISPLAY"] = stand_in_->socket_path();
        env_["STREVALIX_INPUT_BACKEND"] = "wlroots";
        env_["STREVALIX_CONFIG_DIR"] = (dir_.path() / "cfg").string();
        env_["HOME"] = (dir_.path() / "home").string();
        env_["NO_COLOR"] = "1";
    }

    sxtest::TempDir dir_;
    std::optional<StandIn> stand_in_;
    std::map<std::string, std::string> env_;
};

TEST_F(DiagnosticHelp, PrintsTheUsageAndTouchesNothing) {
    const std::vector<std::vector<std::string>> commands = {
        {"library"},        {"input-test"},    {"dualsense-test", "--seconds", "5"},
        {"zerocopy-probe"}, {"nv12-selftest"},
    };
    // Each word for help, asked for first or after the command's own
    // arguments.
    struct Ask {
        const char* word;
        bool first;
    };
    for (const auto& command : commands) {
        for (const Ask ask : {Ask{"-h", true}, Ask{"--help", false}}) {
            std::vector<std::string> argv{STREVALIX_HOST_BIN, command[0]};
            if (ask.first) argv.emplace_back(ask.word);
            argv.insert(argv.end(), command.begin() + 1, command.end());
            if (!ask.first) argv.emplace_back(ask.word);
            std::string line;
            for (std::size_t i = 1; i < argv.size(); ++i) line += argv[i] + " ";
            SCOPED_TRACE(line);
            const auto r = sxtest::run(argv, env_, 30s);
            ASSERT_FALSE(r.timed_out) << r.err;
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("USAGE:"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            for (const char* ran : {" WARN ", " ERROR "}) {
                EXPECT_EQ(r.err.find(ran), std::string::npos) << ran << "\n" << r.err;
            }
            // The usage names every command; only a log line (one that
            // starts with its time stamp) naming it would say it ran.
            std::istringstream lines(r.err);
            for (std::string l; std::getline(lines, l);) {
                if (l.empty() || !std::isdigit(static_cast<unsigned char>(l[0]))) continue;
                EXPECT_EQ(l.find(command[0]), std::string::npos) << l << "\n" << r.err;
            }
        }
    }
    EXPECT_EQ(stand_in_->count(), 0u);
}

// The same stand-in does see input-test when it runs, so the silence above
// is the command's.
TEST_F(DiagnosticHelp, TheStandInSeesInputTestWhenItRuns) {
    // It runs about 12 s once started; a loaded machine may take long to
    // start the sanitized program, so only the request is waited for.
    const auto r = sxtest::run({STREVALIX_HOST_BIN, "input-test"}, env_, 90s);
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_FALSE(stand_in_->requests_from(0, "zwlr_virtual_pointer_manager_v1.create").empty())
        << r.err;
}

}  // namespace
