// The sway side of the wlroots back-end: the get_outputs parser, the pick of
// the new output, the texts of every failing step, and the unplug on a
// failure after the output exists. Sway is played by fake_swaymsg, which
// keeps an output list and fails the step it is told to.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "support.hpp"
#include "util/unique_fd.hpp"
#include "vdisplay/linux/wlroots.hpp"

namespace {

namespace fs = std::filesystem;
namespace wlr = strevalix_host::vdisplay::wlr;
using strevalix_host::vdisplay::WorkerSpec;

// Entries without a string name are skipped without an error: of the six in the first row only two
// names remain. An empty array is a valid answer with no names, while an object or text that is
// not JSON is an error.
TEST(WlrootsParse, OutputNamesKeepOnlyObjectsWithAStringName) {
    struct Case {
        const char* json;
        std::vector<std::string> names;
        const char* error;  // prefix of the error, or null
    } cases[] = {
        {R"([{"name":"DP-1"},{"id":3},{"name":5},"x",null,{"name":"HEADLESS-2","x":1}])",
         {"DP-1", "HEADLESS-2"},
         nullptr},
        {"[]", {}, nullptr},
        {R"({"name":"DP-1"})", {}, "get_outputs: not an array"},
        {"Error: no sway", {}, "parse get_outputs: "},
        {"", {}, "parse get_outputs: "},
    };
    for (const auto& c : cases) {
        auto r = wlr::parse_output_names(c.json);
        if (c.error) {
            ASSERT_FALSE(r) << c.json;
            // Only the start is compared, because the JSON parser's own words follow "parse
            // get_outputs: ".
            EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
        } else {
            ASSERT_TRUE(r) << c.json << ": " << r.error().message();
            EXPECT_EQ(*r, c.names) << c.json;
        }
    }
}

TEST(WlrootsParse, NewOutputIsTheNameNotListedBefore) {
    // The lists are compared by name, not by position: HEADLESS-7 is found in the middle. With
    // nothing new the answer is empty, and with two new names the first in the later list wins.
    EXPECT_EQ(wlr::new_output({"DP-1", "HEADLESS-1"}, {"DP-1", "HEADLESS-7", "HEADLESS-1"}),
              "HEADLESS-7");
    EXPECT_EQ(wlr::new_output({"DP-1", "HEADLESS-1"}, {"HEADLESS-1", "DP-1"}), "");
    EXPECT_EQ(wlr::new_output({}, {"HEADLESS-3", "HEADLESS-4"}), "HEADLESS-3");
}

TEST(WlrootsParse, ModeTextAndDebugList) {
    EXPECT_EQ(wlr::mode_text({1280, 720, 60}), "1280x720@60Hz");
    // A refresh of 0 is written as 1 Hz; the other values go through unchanged.
    EXPECT_EQ(wlr::mode_text({1920, 1080, 0}), "1920x1080@1Hz");
    EXPECT_EQ(wlr::debug_list({"output", "HEADLESS-1", "unplug"}),
              R"(["output", "HEADLESS-1", "unplug"])");
    // Quotes, backslashes and newlines are escaped. The expected text is a raw string, so its \n
    // is a backslash and a letter.
    EXPECT_EQ(wlr::debug_list({"a\"b\\c\n"}), R"(["a\"b\\c\n"])");
    EXPECT_EQ(wlr::debug_list({}), "[]");
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the newline and gives no extra empty entry after the last one, so "a\nb\n"
    // yields two lines and an empty text none.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Every test gets its own directory, which holds the fake's state as plain files: the outputs, the
// calls it received, the step to fail and the next output's name. The tests steer sway by writing
// these files and judge the back-end by reading them.
class FakeSway : public ::testing::Test {
  protected:
    void SetUp() override {
        bin_ = tmp_.path() / "bin";
        fs::create_directories(bin_);
        // The link carries the name swaymsg, so a search of PATH finds the fake.
        fs::create_symlink(fs::path(FAKE_SWAYMSG), bin_ / "swaymsg");
        // A systemctl that does nothing and succeeds, so no service of the machine running the
        // tests is touched.
        vdtest::write_file((bin_ / "systemctl").string(), "#!/bin/sh\nexit 0\n", 0755);
        std::ofstream(tmp_.path() / "outputs") << "HEADLESS-1\n";
        fs::create_directories(tmp_.path() / "config");
        // The fake directory comes first and so hides a real swaymsg or systemctl; the system
        // directories behind it keep other programs within reach.
        vars_.set("PATH", bin_.string() + ":/usr/bin:/bin");
        vars_.set("FAKE_SWAY_DIR", tmp_.path().string());
        vars_.set("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
        // The chooser file is written under the runtime directory, which is why tests look for
        // strevalix-xdpw-output in the temporary one.
        vars_.set("XDG_RUNTIME_DIR", tmp_.path().string());
        // Nothing listens at this path, so a connection fails at once. Tests that need a bus set
        // their own address afterwards.
        vars_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_.path() / "no-bus").string());
    }
    // Opening the file truncates it, so one step is set to fail at a time and a new call replaces
    // the old one.
    void fail(const std::string& step) { std::ofstream(tmp_.path() / "fail") << step; }
    std::string outputs() { return vdtest::read_file((tmp_.path() / "outputs").string()); }
    std::string calls() { return vdtest::read_file((tmp_.path() / "calls").string()); }

    // Has the same signature as wlr_worker_spec, so create_output can take either. Texts and
    // thread name stay those of the real back-end; only the time allowed for a report is changed.
    static WorkerSpec five_second_spec(std::string_view output) {
        auto spec = strevalix_host::vdisplay::wlr_worker_spec(output);
        spec.report_timeout = std::chrono::seconds(5);
        return spec;
    }
    static WorkerSpec quick_spec(std::string_view output) {
        auto spec = strevalix_host::vdisplay::wlr_worker_spec(output);
        spec.report_timeout = std::chrono::milliseconds(500);
        return spec;
    }

    // Declared before vars_ and so destroyed after it: the directory exists for as long as the
    // variables object that points into it.
    sxtest::TempDir tmp_;
    fs::path bin_;
    vdtest::SessionVars vars_;
};

// The rows follow the order of the steps. A failure up to create_output leaves nothing to undo;
// from the mode step on, HEADLESS-2 exists and must be unplugged before the error is returned.
TEST_F(FakeSway, FailingStepsCarryTheirContextsAndUnplugOnceTheOutputExists) {
    struct Case {
        const char* step;
        strevalix::Mode mode;
        std::string error;
        bool unplugged;  // the output was made and must be gone again
    } cases[] = {
        {"get_outputs",
         {1280, 720, 60},
         "swaymsg get_outputs (is the host inside the sway session env — SWAYSOCK?): swaymsg -t "
         "get_outputs failed: socket gone",
         false},
        {"garbage",
         {1280, 720, 60},
         "swaymsg get_outputs (is the host inside the sway session env — SWAYSOCK?): "
         "parse get_outputs: ",
         false},
        {"create_output",
         {1280, 720, 60},
         "swaymsg create_output (sway needs the headless backend loaded): swaymsg "
         "[\"create_output\"] failed: "
         "Error: no headless backend",
         false},
        {"mode",
         {1280, 720, 60},
         "swaymsg output HEADLESS-2 mode --custom 1280x720@60Hz: swaymsg [\"output\", "
         "\"HEADLESS-2\", \"mode\", "
         "\"--custom\", \"1280x720@60Hz\"] failed: Invalid mode",
         true},
        {"enable",
         {1920, 1080, 0},
         "swaymsg output HEADLESS-2 enable: swaymsg [\"output\", \"HEADLESS-2\", \"enable\"] "
         "failed: "
         "[{\"success\": false}]Error: cannot enable",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        std::ofstream(tmp_.path() / "outputs", std::ios::trunc) << "HEADLESS-1\n";
        // All rows share one directory. Without this, the unplug recorded by the mode row would
        // also satisfy the search in the enable row. The last row's calls stay for the check after
        // the loop.
        fs::remove(tmp_.path() / "calls");
        fail(c.step);
        vdtest::LogCapture log;
        auto r = wlr::create_output(c.mode, &quick_spec);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
        const bool unplug_called = calls().find("-- output HEADLESS-2 unplug") != std::string::npos;
        EXPECT_EQ(unplug_called, c.unplugged) << calls();
        if (c.unplugged) {
            // The log and the recorded call could both be there without an effect; the fake's list
            // shows that the output is really gone.
            EXPECT_EQ(outputs(), "HEADLESS-1\n");
            EXPECT_TRUE(std::ranges::any_of(log.lines(), [](const std::string& l) {
                return l.find("sway headless output unplugged output=HEADLESS-2") !=
                       std::string::npos;
            }));
        }
    }
    // The enable case asked for a refresh of 0 Hz: sway was given 1 Hz.
    EXPECT_NE(calls().find("-- output HEADLESS-2 mode --custom 1920x1080@1Hz"), std::string::npos)
        << calls();
}

TEST_F(FakeSway, OutputNamesThatSwayWouldSplitAreRefused) {
    // Sway joins swaymsg's arguments and splits commands at ',' and ';'.
    for (const std::string_view hostile :
         {"HEADLESS-2, exec touch pwned", "HEADLESS-2;exec touch pwned", "HEAD LESS"}) {
        SCOPED_TRACE(hostile);
        std::ofstream(tmp_.path() / "outputs", std::ios::trunc) << "HEADLESS-1\n";
        // This file gives the name that the fake uses for the next output it creates.
        std::ofstream(tmp_.path() / "next", std::ios::trunc) << hostile << "\n";
        fs::remove(tmp_.path() / "calls");
        auto r = wlr::create_output({1280, 720, 60}, &quick_spec);
        ASSERT_FALSE(r);
        // The name appears in its escaped form, so the message shows exactly which characters were
        // refused.
        EXPECT_NE(r.error().message().find(wlr::debug_text(hostile)), std::string::npos)
            << r.error().message();
        EXPECT_NE(r.error().message().find("refusing to pass it to swaymsg"), std::string::npos);
        // Nothing but listing and creating reached swaymsg.
        for (const auto& line : split_lines(calls())) {
            // Whole lines are compared, so no mode, enable or even unplug command carrying the
            // refused name can slip through.
            EXPECT_TRUE(line == "-t get_outputs --raw" || line == "-- create_output") << line;
        }
    }
    for (const char* ok : {"HEADLESS-12", "DP-1", "eDP-1", "HDMI-A-1", "Virtual.1", "a_b"}) {
        EXPECT_TRUE(wlr::is_safe_output_name(ok)) << ok;
    }
    for (const char* bad : {"", "A\nB", "A\tB", "A'B", "A\"B"}) {
        EXPECT_FALSE(wlr::is_safe_output_name(bad)) << bad;
    }
}

TEST_F(FakeSway, NoSwaymsgOnThePath) {
    // This directory is never created, so the search for swaymsg finds nothing and the run itself
    // fails, which gives a different text from a swaymsg that ran and reported an error.
    vars_.set("PATH", (tmp_.path() / "empty").string());
    auto r = wlr::create_output({1280, 720, 60}, &quick_spec);
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().message().starts_with("swaymsg get_outputs (is the host inside the sway session "
                                        "env — SWAYSOCK?): run swaymsg (is sway "
                                        "installed?): "))
        << r.error().message();
}

TEST_F(FakeSway, UnplugFailureIsOnlyLogged) {
    fail("unplug");
    // The capture must exist before the guard's scope ends, since the destructor is what writes
    // the line. A destructor has no result to return, so the log is the only place where the
    // failure shows.
    vdtest::LogCapture log;
    { wlr::OutputGuard guard("HEADLESS-9"); }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("WARN"), std::string::npos);
    EXPECT_NE(log.lines()[0].find(
                  "unplug failed output=HEADLESS-9 error=swaymsg [\"output\", \"HEADLESS-9\", "
                  "\"unplug\"] failed: Unknown/invalid command 'unplug'"),
              std::string::npos)
        << log.lines()[0];
}

TEST_F(FakeSway, PortalFailureUnplugsTheNewOutput) {
    // No bus at all: the worker fails to connect.
    auto r = wlr::create_output({1280, 720, 60}, &quick_spec);
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().message().starts_with("ScreenCast portal on HEADLESS-2 failed: connect "
                                        "ScreenCast portal (is xdg-desktop-portal running "
                                        "with the wlr backend?): "))
        << r.error().message();
    // The output was already created and enabled when the worker failed, so this list shows that
    // the cleanup also covers the portal step.
    EXPECT_EQ(outputs(), "HEADLESS-1\n");
    // The chooser was pointed at the new output before the portal was asked.
    const std::string chooser = vdtest::read_file((tmp_.path() / "strevalix-xdpw-output").string());
    EXPECT_NE(chooser.find("HEADLESS-2"), std::string::npos) << chooser;
}

TEST_F(FakeSway, PortalThatNeverAnswersTimesOutAndUnplugs) {
    // A socket that accepts connections and never says a word.
    const fs::path sock = tmp_.path() / "silent-bus";
    strevalix_host::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to fit into sun_path with its terminator; snprintf cuts off anything longer.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into the backlog without an accept(), so the client
    // connects and then waits for a reply that never comes.
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    vars_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sock.string());

    auto r = wlr::create_output({1280, 720, 60}, &quick_spec);
    ASSERT_FALSE(r);
    // The whole text is compared: a timeout has its own message and does not carry the "ScreenCast
    // portal on ... failed" prefix.
    EXPECT_EQ(r.error().message(), "timed out waiting for the ScreenCast portal on HEADLESS-2");
    EXPECT_EQ(outputs(), "HEADLESS-1\n");
}

}  // namespace

namespace {

// A session bus that keeps its first caller waiting in silence and hangs up
// on every later one.
class SilentThenClosingBus {
  public:
    explicit SilentThenClosingBus(const fs::path& path) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_.get(), 8), 0);
        // Started last, when the socket is already listening. A client can therefore connect as
        // soon as the constructor has returned, even before the thread first runs.
        thread_ = std::thread([this] {
            while (!done_) {
                pollfd p{listener_.get(), POLLIN, 0};
                // The wait is limited to 50 ms so that the loop looks at done_ again even when
                // nobody connects.
                if (::poll(&p, 1, 50) <= 0) continue;
                strevalix_host::UniqueFd conn(
                    ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                // The first connection is moved to held_ and stays open. A later one is still
                // owned by conn, which closes it at the end of this pass; that is the hang-up.
                if (conn && !held_) held_ = std::move(conn);
            }
        });
    }
    ~SilentThenClosingBus() {
        // The flag must be set before the join, or the loop would not end. The descriptors are
        // members and close after the join, so the thread never polls a closed one.
        done_ = true;
        thread_.join();
    }

  private:
    strevalix_host::UniqueFd listener_, held_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The condition is tested before the clock, so it runs at least once whatever the limit.
template <class F>
bool wait_until(F done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The first create takes HEADLESS-2 and holds the portal step until its 5 s are over. The second
// must get HEADLESS-3 enabled in that time, then wait for its turn, rewrite the chooser and meet a
// bus that hangs up.
TEST_F(FakeSway, ConcurrentCreatesOverlapButTakeTurnsWithTheChooserFile) {
    SilentThenClosingBus bus(tmp_.path() / "bus");
    vars_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_.path() / "bus").string());
    const fs::path chooser = tmp_.path() / "strevalix-xdpw-output";

    // The first create waits (5 s) for a portal that never answers.
    auto first = std::async(std::launch::async, [] {
        return wlr::create_output({1280, 720, 60}, &five_second_spec);
    });
    // Once the chooser names HEADLESS-2, the first create has its output and its turn. Starting
    // the second one earlier would leave open which of them gets which output.
    ASSERT_TRUE(wait_until(
        [&] { return vdtest::read_file(chooser.string()).find("HEADLESS-2") != std::string::npos; },
        std::chrono::seconds(30)));

    // A second create gets sway's next output ready meanwhile, but leaves the
    // chooser file alone while the first one's portal request is open.
    auto second = std::async(std::launch::async, [] {
        // This one keeps the normal limit of the back-end, 20 s, so its failure comes from the
        // closed connection and not from a timeout.
        return wlr::create_output({800, 600, 30}, &strevalix_host::vdisplay::wlr_worker_spec);
    });
    // A wait of zero only looks at the state; the result stays in the future for get() below.
    const auto first_ended = [&] {
        return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            // Also ends when the first create does, so if the two ran one after the other the next
            // check fails without waiting out the 30 s.
            return first_ended() ||
                   calls().find("-- output HEADLESS-3 enable") != std::string::npos;
        },
        std::chrono::seconds(30)));
    EXPECT_FALSE(first_ended()) << "the second create waited for the first one's portal: "
                                << calls();
    // HEADLESS-3 is already enabled at this point, yet the file must still name the first create's
    // output.
    EXPECT_NE(vdtest::read_file(chooser.string()).find("HEADLESS-2"), std::string::npos);

    auto r1 = first.get();
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().message(), "timed out waiting for the ScreenCast portal on HEADLESS-2");
    auto r2 = second.get();
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().message().starts_with("ScreenCast portal on HEADLESS-3 failed: connect"))
        << r2.error().message();
    // Each create had an output of its own and pointed the chooser at it in turn.
    EXPECT_NE(calls().find("-- output HEADLESS-2 mode --custom 1280x720@60Hz"), std::string::npos);
    EXPECT_NE(calls().find("-- output HEADLESS-3 mode --custom 800x600@30Hz"), std::string::npos);
    // The file keeps the name written last, which shows that the second create did get its turn.
    EXPECT_NE(vdtest::read_file(chooser.string()).find("HEADLESS-3"), std::string::npos);
    EXPECT_EQ(outputs(), "HEADLESS-1\n");
}

}  // namespace
