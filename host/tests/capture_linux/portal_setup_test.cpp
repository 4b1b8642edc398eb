// Portal and virtual-output set-up against a private PipeWire graph: the
// scripted portal stand-in (tests/support/portal_standin.py) hands out a real PipeWire
// remote, GStreamer's videotestsrc is the captured node.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/linux/portal_setup.hpp"
#include "env_guard.hpp"
#include "log_capture.hpp"
#include "pipewire_graph.hpp"

using namespace std::chrono_literals;
using namespace strevalix_host;
using namespace strevalix_host::capture;
using nlohmann::json;

namespace {

// The portal thread runs detached and can still be logging when the next case
// starts, so the filter is set once, before any thread exists, rather than
// swapped by a case while that thread may read it.
const bool debug_logs = [] {
    strevalix::log::install(strevalix::log::Filter(strevalix::log::Level::Debug), false);
    return true;
}();

// Command line for a live 64×48 BGRx source. The colour 0xff204060 is ARGB, so its blue part 0x60
// is the first byte of each pixel in memory, which the frame test checks. The node.name at the end
// is what graph.node_id() looks up.
std::vector<std::string> gst_source(const std::string& name) {
    return {"gst-launch-1.0",
            "-q",
            "videotestsrc",
            "is-live=true",
            "pattern=solid-color",
            "foreground-color=0xff204060",
            "!",
            "video/x-raw,format=BGRx,width=64,height=48,framerate=30/1",
            "!",
            "pipewiresink",
            "mode=provide",
            "stream-properties=props,media.class=Video/Source,node.name=" + name};
}

class Setup : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!graph.ok()) GTEST_SKIP() << graph.why();
        if (!strevalix_host::proc::find_program("gst-launch-1.0", {"PATH=/usr/bin:/bin"})) {
            GTEST_SKIP() << "gst-launch-1.0 is not installed";
        }
        graph.start_producer(gst_source("sx-portal-video"));
        auto id = graph.node_id("sx-portal-video");
        ASSERT_TRUE(id.has_value());
        node = *id;
    }
    void start_standin(const std::string& scenario) {
        // The process id keeps test processes running side by side from sharing a log.
        call_log = std::string(::testing::TempDir()) + "sx-portal-calls-" +
                   std::to_string(::getpid()) + ".jsonl";
        std::remove(call_log.c_str());
        graph.start_producer({"/usr/bin/python3", PORTAL_STANDIN, "front", scenario, call_log,
                              "--node", std::to_string(node)});
        ASSERT_TRUE(wait_for_call("ready", 10s)) << "the stand-in portal did not start";
    }
    std::vector<json> calls() {
        std::vector<json> out;
        std::ifstream in(call_log);
        for (std::string line; std::getline(in, line);) {
            auto j = json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(j);
        }
        return out;
    }
    std::vector<std::string> call_names() {
        std::vector<std::string> out;
        for (const auto& c : calls()) {
            const std::string name = c["call"];
            // Property reads are told apart by name, giving entries such as "Get
            // org.freedesktop.portal.ScreenCast.version".
            out.push_back(name == "Get" ? "Get " + c["property"].get<std::string>() : name);
        }
        return out;
    }
    // Gives the options of the first matching call, or a null value if there was none; a null has
    // size 0, so a size check of 0 alone does not prove the call happened.
    json options_of(const std::string& call) {
        for (const auto& c : calls()) {
            if (c["call"] == call) return c["options"];
        }
        return json();
    }
    // Polls the log every 50 ms until the call shows up or the limit passes. Tests also use it the
    // other way round, expecting false to show that a call has not been made yet.
    bool wait_for_call(const std::string& call, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& c : calls()) {
                if (c["call"] == call) return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void TearDown() override {
        if (!call_log.empty()) std::remove(call_log.c_str());
    }

    sxtest::PipeWireGraph graph;
    std::uint32_t node = 0;
    std::string call_log;
};

void expect_select_sources(const json& o) {
    EXPECT_EQ(o.value("types", ""), "u:1");
    EXPECT_EQ(o.value("multiple", ""), "b:false");
    EXPECT_EQ(o.value("cursor_mode", ""), "u:2");
    EXPECT_EQ(o.value("persist_mode", ""), "u:0");
    EXPECT_TRUE(o.contains("handle_token"));
    EXPECT_EQ(o.size(), 5u) << o.dump();  // never a restore_token
}

}  // namespace

// Follows one session from opening to drop: a real frame must arrive, the session must stay open
// while the capturer lives, and dropping the capturer must close it. The log then has to match the
// full call sequence, so an extra or reordered portal call fails the test.
TEST_F(Setup, ScreenCastSessionDeliversFramesAndClosesOnDrop) {
    start_standin("ok");
    auto c = open_portal_monitor(false);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    (*c)->set_active(true);
    auto f = (*c)->next_frame();
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->width, 64u);
    EXPECT_EQ(f->height, 48u);
    EXPECT_EQ(f->format, PixelFormat::Bgrx);
    EXPECT_EQ(f->cpu()->data()[0], 0x60);
    EXPECT_FALSE(wait_for_call("Session.Close", 300ms));  // held while capturing
    // Destroys the capturer itself, which is what triggers the close; the expected object c stays
    // in scope.
    c->reset();
    ASSERT_TRUE(wait_for_call("Session.Close", 5s));
    EXPECT_EQ(call_names(),
              (std::vector<std::string>{"ready", "Get org.freedesktop.portal.ScreenCast.version",
                                        "ScreenCast.CreateSession", "ScreenCast.SelectSources",
                                        "ScreenCast.Start", "ScreenCast.OpenPipeWireRemote",
                                        "Session.Close"}));
    const json create = options_of("ScreenCast.CreateSession");
    EXPECT_EQ(create.size(), 2u);
    // Only the type prefix of the tokens is compared, so their values are free to differ from run
    // to run.
    EXPECT_EQ(create.value("handle_token", "").substr(0, 2), "s:");
    EXPECT_EQ(create.value("session_handle_token", "").substr(0, 2), "s:");
    expect_select_sources(options_of("ScreenCast.SelectSources"));
    EXPECT_EQ(options_of("ScreenCast.Start").size(), 1u);
    EXPECT_EQ(options_of("ScreenCast.OpenPipeWireRemote").size(), 0u);
    for (const auto& call : calls()) {
        if (call["call"] == "ScreenCast.Start") {
            EXPECT_EQ(call["parent"], "");
        }
    }
}

TEST_F(Setup, CombinedSessionCapturesTheFirstOfTwoStreams) {
    start_standin("two-streams");
    sxtest::LogCapture logs;
    auto c = open_portal_monitor(true);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_TRUE(logs.saw("ScreenCast portal session started; connecting PipeWire"));
    // The logged id must be that of the real video node, which shows that the first stream was
    // taken; the frame below then proves that it delivers.
    EXPECT_TRUE(logs.saw("node_id=" + std::to_string(node)));
    (*c)->set_active(true);
    auto f = (*c)->next_frame();
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->width, 64u);
    c->reset();
    ASSERT_TRUE(wait_for_call("Session.Close", 5s));
    // The combined session is created and started through RemoteDesktop, while the sources and the
    // PipeWire remote still come from ScreenCast. Both interface versions are read before the
    // session is created.
    EXPECT_EQ(call_names(),
              (std::vector<std::string>{
                  "ready", "Get org.freedesktop.portal.RemoteDesktop.version",
                  "Get org.freedesktop.portal.ScreenCast.version", "RemoteDesktop.CreateSession",
                  "RemoteDesktop.SelectDevices", "ScreenCast.SelectSources", "RemoteDesktop.Start",
                  "ScreenCast.OpenPipeWireRemote", "Session.Close"}));
    const json devices = options_of("RemoteDesktop.SelectDevices");
    EXPECT_EQ(devices.value("types", ""), "u:3");
    EXPECT_EQ(devices.value("persist_mode", ""), "u:0");
    EXPECT_EQ(devices.size(), 3u) << devices.dump();
    expect_select_sources(options_of("ScreenCast.SelectSources"));
}

TEST_F(Setup, RefusalsAreWordedPerSessionKind) {
    struct Case {
        const char* scenario;
        bool remote_desktop;
        std::string error;
    };
    // Each scenario runs for both session kinds, because the same refusal is worded differently: a
    // plain session hints at a cancelled chooser, a combined one at a missing grant.
    const Case cases[] = {
        {"refuse-start", false,
         "ScreenCast portal setup failed: start response (chooser cancelled? portal "
         "misconfigured?): the portal answered 1 (cancelled)"},
        {"no-streams", false, "ScreenCast portal setup failed: portal returned no streams"},
        {"refuse-start", true,
         "ScreenCast portal setup failed: start response (grant not pre-authorized / headless "
         "dialog?): the portal answered 1 (cancelled)"},
        {"no-streams", true,
         "ScreenCast portal setup failed: portal returned no screencast streams"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.scenario) + (k.remote_desktop ? " combined" : " screencast"));
        start_standin(k.scenario);
        auto c = open_portal_monitor(k.remote_desktop);
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error().message(), k.error);
        graph.stop_producers();
        graph.start_producer(gst_source("sx-portal-video"));  // the stand-in went with it
    }
}

TEST_F(Setup, ALateAnswerFindsTheOpenerGoneAndItsRemoteIsClosed) {
    start_standin("late");
    PortalSetupOptions opts;
    // The opener gives up after one second, well before the scripted answer; the 3 s bound below
    // leaves room for a slow machine while still proving that it did not wait for the portal.
    opts.handover_wait = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto c = open_portal_monitor(false, opts);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "timed out waiting for the ScreenCast portal");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The opener has already returned, so this clean-up can only come from the portal thread that
    // was left running. Both the session and the remote it received late must be closed.
    EXPECT_TRUE(wait_for_call("Session.Close", 10s));
    EXPECT_TRUE(wait_for_call("remote closed", 10s));
}

TEST_F(Setup, NoPortalOnTheBus) {
    auto c = open_portal_monitor(false);
    ASSERT_FALSE(c.has_value());
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // bus's own wording after it open.
    EXPECT_EQ(
        c.error().message().rfind("ScreenCast portal setup failed: connect ScreenCast portal: ", 0),
        0u)
        << c.error().message();
}

// Without a session bus the error says so, where it looked and what to
// check, whichever variable named the bus.
TEST(PortalSetupWithoutBus, NoSessionBusIsNamed) {
    struct Case {
        const char* name;
        std::optional<std::string> address, runtime;
        std::string where;
    };
    // The first case sets both variables and expects the address to win over the runtime
    // directory. The second has only the directory, so "/bus" is appended to it. The third has
    // neither and must name both variables.
    const Case cases[] = {
        {"address", "unix:path=/nonexistent-sx/bus", "/nonexistent-sx",
         "unix:path=/nonexistent-sx/bus"},
        {"runtime directory", std::nullopt, "/nonexistent-sx-run",
         "unix:path=/nonexistent-sx-run/bus"},
        {"neither", std::nullopt, std::nullopt,
         "the default address (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sxtest::EnvGuard env;
        // Both variables are cleared before a case sets its own, so a real session bus in the
        // caller's environment cannot be reached.
        env.unset("DBUS_SESSION_BUS_ADDRESS");
        env.unset("XDG_RUNTIME_DIR");
        if (c.address) env.set("DBUS_SESSION_BUS_ADDRESS", *c.address);
        if (c.runtime) env.set("XDG_RUNTIME_DIR", *c.runtime);
        auto opened = open_portal_monitor(false);
        ASSERT_FALSE(opened.has_value());
        const std::string m = opened.error().message();
        EXPECT_EQ(m.rfind("ScreenCast portal setup failed: connect ScreenCast portal: no D-Bus "
                          "session bus at " +
                              c.where +
                              ": is a desktop session running, and DBUS_SESSION_BUS_ADDRESS or "
                              "XDG_RUNTIME_DIR set to its values? (",
                          0),
                  0u)
            << m;
    }
}

namespace {

// Sets the shared flag when the last holder goes. Moving empties the source pointer, so a
// moved-from guard does not report a release too early.
struct Guard {
    std::shared_ptr<std::atomic<bool>> released;
    explicit Guard(std::shared_ptr<std::atomic<bool>> r) : released(std::move(r)) {}
    Guard(Guard&& o) noexcept : released(std::move(o.released)) {}
    ~Guard() {
        if (released) released->store(true);
    }
};

}  // namespace

TEST_F(Setup, VirtualOutputIsCapturedAndTornDownAfterTheStream) {
    ASSERT_TRUE(debug_logs);
    sxtest::LogCapture logs;
    // The test keeps its own share of the flag, so it can still be read after the output and its
    // guard are gone.
    auto released = std::make_shared<std::atomic<bool>>(false);
    vdisplay::VirtualOutput out;
    out.mode = strevalix::Mode{64, 48, 30};
    out.node_id = node;
    out.keepalive = vdisplay::KeepAlive(Guard(released));
    auto c = capture_virtual_output(std::move(out), false);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_TRUE(logs.saw("connecting PipeWire to virtual output"));
    (*c)->set_active(true);
    auto f = (*c)->next_frame();
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->width, 64u);
    EXPECT_EQ(f->height, 48u);
    EXPECT_FALSE(released->load());
    // The flag is read right after the reset without waiting, so the output must be released
    // before the capturer's destructor returns, not later on some other thread.
    c->reset();
    EXPECT_TRUE(released->load());
    EXPECT_TRUE(logs.saw("pipewire: quit signal received — stopping capture loop"));
}

// Needs no PipeWire graph, since the option makes the stream start fail and node 5 need not exist.
// The flag is checked while the error is still held, so the output must already be down when the
// call returns.
TEST(VirtualOutputStart, AFailedStreamTearsTheOutputDownFirst) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    vdisplay::VirtualOutput out;
    out.node_id = 5;
    out.keepalive = vdisplay::KeepAlive(Guard(released));
    PortalSetupOptions opts;
    opts.fail_stream_start = true;
    auto c = capture_virtual_output(std::move(out), true, opts);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(released->load());
    EXPECT_EQ(c.error().chain().front(), "spawn pipewire thread");
}
