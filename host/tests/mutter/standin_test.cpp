// The Mutter back-end against a scripted stand-in of Mutter's D-Bus services
// (standin.py) on a private bus, for what a real Mutter never does: refuse
// Start, never announce the stream, hide the new monitor, refuse a layout.
// The stand-in records every call, so the exact arguments are checked too.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "output_workers_end.hpp"
#include "vdisplay/linux/mutter.hpp"

namespace {

using namespace mtest;
using nlohmann::json;
using strevalix_host::vdisplay::MutterDisplay;

class StandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"dbus-daemon", "busctl"}) {
            if (!which(tool)) GTEST_SKIP() << "skipped: " << tool << " is not installed";
        }
        auto probe = sxtest::run({"/usr/bin/python3", "-c", "import dbus, dbus.service, gi"},
                                 sxtest::current_env(), 20s);
        if (probe.status != 0) {
            GTEST_SKIP() << "skipped: /usr/bin/python3 with python3-dbus and python3-gi is "
                            "needed for the D-Bus stand-in";
        }
        char tmpl[] = "/tmp/sx-mutter-standin-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        bus_.emplace(dir_);
        ASSERT_TRUE(bus_->ready()) << "private dbus-daemon did not start";
        vars_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        vars_.set("XDG_RUNTIME_DIR", bus_->runtime_dir().string());
        // Both switches start unset; a test that needs one sets it before create().
        vars_.set("STREVALIX_MUTTER_VIRTUAL_PRIMARY", std::nullopt);
        vars_.set("STREVALIX_MUTTER_VIRTUAL_REFRESH", std::nullopt);
    }

    void TearDown() override {
        standin_.stop();
        bus_.reset();
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    }

    // The log file is named after the scenario, for example calls-ok.jsonl, so tests that run
    // several scenarios count each one from zero. Readiness is judged by the DisplayConfig name
    // because even the scenario without a remote-desktop service has to offer that one.
    void start_standin(const std::string& scenario) {
        call_log_ = (dir_ / ("calls-" + scenario + ".jsonl")).string();
        standin_.start({"/usr/bin/python3", MUTTER_STANDIN, scenario, call_log_}, bus_->env(),
                       (dir_ / ("standin-" + scenario + ".log")).string());
        ASSERT_TRUE(
            eventually([&] { return bus_->has_owner("org.gnome.Mutter.DisplayConfig"); }, 20s))
            << "the stand-in did not come up";
    }

    // Parses the whole file afresh on each request, so polling callers see calls added since. A
    // log that does not exist yet gives an empty list, and thus a count of 0.
    std::vector<json> calls() const {
        std::vector<json> out;
        std::ifstream in(call_log_);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    std::vector<std::string> call_names() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) out.push_back(c["call"].get<std::string>());
        return out;
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& c : call_names()) n += c == name;
        return n;
    }
    // Later matches overwrite earlier ones, so the newest call wins. If the name was never called
    // the result is a null json.
    const json last(const std::string& name) const {
        json found;
        for (const auto& c : calls())
            if (c["call"] == name) found = c;
        return found;
    }
    // Asks for exactly one Stop in the current log, so it suits only scenarios that open a single
    // session. RecordVirtualProperties opens several on one log and compares with an earlier count
    // instead.
    bool stopped_soon() const {
        return eventually([&] { return count("RemoteDesktop.Session.Stop") == 1; }, 2s, 20ms);
    }

    fs::path dir_;
    // Optional because the bus needs dir_, which exists only once SetUp has made it.
    std::optional<PrivateBus> bus_;
    Background standin_;
    std::string call_log_;
    SessionVars vars_;
};

// The whole conversation: the before state is read first, the sessions are
// linked by the remote-desktop SessionId, the layout request carries the
// serial of the read that showed the monitor and lists only that monitor,
// and Stop comes only when the guard is dropped.
TEST_F(StandIn, ConversationAndLayoutRequest) {
    start_standin("ok");
    vars_.set("STREVALIX_MUTTER_VIRTUAL_PRIMARY", "1");
    Logs logs;
    MutterDisplay display;
    const strevalix::Mode mode{1600, 900, 60};
    auto out = display.create(mode);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->node_id, 77u);
    EXPECT_EQ(out->mode, mode);

    // create() returns before the primary step is done, so the log line is awaited first;
    // otherwise the list of calls below could be compared while still incomplete.
    ASSERT_TRUE(logs.wait_for("mutter: virtual output set as the primary monitor", 5s));
    const std::vector<std::string> want{
        "DisplayConfig.GetCurrentState",  // the before state (serial 11)
        "RemoteDesktop.CreateSession",       "RemoteDesktop.Session.Get",
        "ScreenCast.CreateSession",          "ScreenCast.Session.RecordVirtual",
        "RemoteDesktop.Session.Start",
        "DisplayConfig.GetCurrentState",  // 12: no new monitor yet
        "DisplayConfig.GetCurrentState",  // 13
        "DisplayConfig.GetCurrentState",  // 14: Meta-0 is there
        "DisplayConfig.ApplyMonitorsConfig",
    };
    // Compares the full list in order, so an extra state read or an early Stop fails as surely as
    // a missing call.
    EXPECT_EQ(call_names(), want);
    EXPECT_EQ(last("RemoteDesktop.Session.Get")["args"],
              json::parse(R"(["s:org.gnome.Mutter.RemoteDesktop.Session", "s:SessionId"])"));
    EXPECT_EQ(last("ScreenCast.CreateSession")["args"],
              json::parse(R"([{"remote-desktop-session-id": "s:rd-session-7"}])"));
    EXPECT_EQ(last("ScreenCast.Session.RecordVirtual")["args"],
              json::parse(R"([{"cursor-mode": "u:1"}])"));
    // Mode: the first of the requested size, whatever its refresh rate.
    EXPECT_EQ(last("DisplayConfig.ApplyMonitorsConfig")["args"], json::parse(R"([
        "u:14", "u:1",
        [["i:0", "i:0", "d:1.0", "u:0", "b:true", [["s:Meta-0", "s:1600x900@120", {}]]]],
        {}])"));

    // Gives an unwanted Stop half a second to show up before the count is taken.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count("RemoteDesktop.Session.Stop"), 0u) << "stopped while still held";
    out->keepalive.reset();
    EXPECT_TRUE(stopped_soon()) << "no Stop after the guard was dropped";
}

// The RecordVirtual properties follow STREVALIX_MUTTER_VIRTUAL_REFRESH and
// the rate; with the primary switch off no DisplayConfig call is made.
TEST_F(StandIn, RecordVirtualProperties) {
    start_standin("ok");
    struct Case {
        std::optional<std::string> refresh;
        std::uint32_t hz;
        bool modes;
    };
    // The first three rows show that case and surrounding blanks do not matter and that the rate
    // must exceed 60: 61 sends modes, 60 does not. The others, at 120, show that "2", an unset
    // variable and a byte that is not valid UTF-8 do not switch it on.
    const std::vector<Case> cases{
        {" YES ", 120, true}, {"On", 61, true},           {" yes ", 60, false},
        {"2", 120, false},    {std::nullopt, 120, false}, {"\xff", 120, false},
    };
    for (const auto& c : cases) {
        const std::string label = c.refresh.value_or("<unset>") + " @" + std::to_string(c.hz);
        vars_.set("STREVALIX_MUTTER_VIRTUAL_REFRESH", c.refresh);
        MutterDisplay display;
        auto out = display.create({1920, 1080, c.hz});
        ASSERT_TRUE(out) << label << ": " << out.error().message();
        json want = json::parse(R"({"cursor-mode": "u:1"})");
        if (c.modes) {
            want["modes"] = json::parse(R"([{"size": ["u:1920", "u:1080"],
                "refresh-rate": "d:)" + std::to_string(c.hz) +
                                        R"(.0", "is-preferred": "b:true"}])");
        }
        EXPECT_EQ(last("ScreenCast.Session.RecordVirtual")["args"], json::array({want})) << label;
        // Taken while the guard is still held, so the one Stop that follows belongs to this case.
        const auto before = count("RemoteDesktop.Session.Stop");
        out->keepalive.reset();
        EXPECT_TRUE(
            eventually([&] { return count("RemoteDesktop.Session.Stop") == before + 1; }, 2s, 20ms))
            << label;
    }
    // Covers all six cases together: the primary switch was left unset by SetUp, so not even the
    // before state is read.
    EXPECT_EQ(count("DisplayConfig.GetCurrentState"), 0u);
}

// Failures of the set-up reach create()'s caller as one error with the
// failing step's context; a failed set-up makes no Stop call.
TEST_F(StandIn, SetUpFailures) {
    // exact asks for the complete message; otherwise only its beginning is compared, as the rest
    // is further detail that the test leaves open.
    struct Case {
        std::string scenario;
        std::string error_prefix;
        bool exact;
    };
    const std::vector<Case> cases{
        {"start-fails",
         "Mutter virtual monitor failed: RemoteDesktop.Session.Start: "
         "org.gnome.Mutter.Error.Failed: could not start the session",
         true},
        {"bad-signal", "Mutter virtual monitor failed: PipeWireStreamAdded body: ", false},
        {"no-remote-desktop",
         "Mutter virtual monitor failed: RemoteDesktop.CreateSession: "
         "org.freedesktop.DBus.Error.ServiceUnknown",
         false},
        {"no-signal",
         "Mutter virtual monitor failed: PipeWireStreamAdded did not arrive within 10s", true},
    };
    for (const auto& c : cases) {
        start_standin(c.scenario);
        vars_.set("STREVALIX_MUTTER_VIRTUAL_PRIMARY", "1");
        MutterDisplay display;
        const auto t0 = std::chrono::steady_clock::now();
        auto out = display.create({1280, 720, 60});
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(out) << c.scenario;
        const std::string text = out.error().message();
        if (c.exact) {
            EXPECT_EQ(text, c.error_prefix) << c.scenario;
        } else {
            EXPECT_TRUE(text.starts_with(c.error_prefix)) << c.scenario << ": " << text;
        }
        // The lower bound shows that the full 10 s were waited. The upper one stays below the 20 s
        // after which create() itself gives up, so the error comes from the worker and not from
        // that limit.
        if (c.scenario == "no-signal") {
            EXPECT_GE(took, 10s);
            EXPECT_LT(took, 15s);
        }
        // Leaves time for a Stop sent after create() returned, which would otherwise be missed.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(count("RemoteDesktop.Session.Stop"), 0u) << c.scenario;
        // The old owner must be off the bus before the next round. Otherwise start_standin() would
        // see its name, take the new process for ready and let the test run too early.
        standin_.stop();
        ASSERT_TRUE(
            eventually([&] { return !bus_->has_owner("org.gnome.Mutter.DisplayConfig"); }, 5s));
    }
}

// The bus going away while the worker waits for the stream ends the wait at
// once.
TEST_F(StandIn, BusLostWhileWaitingForTheStream) {
    start_standin("no-signal");
    MutterDisplay display;
    const auto t0 = std::chrono::steady_clock::now();
    // create() blocks until the stream is announced or fails, so it runs on a second thread while
    // this one takes the bus away. display is declared before pending and so outlives the call.
    auto pending = std::async(std::launch::async, [&] { return display.create({1280, 720, 60}); });
    // Waiting for Start to be recorded places the loss of the bus in the wait for the stream
    // rather than in an earlier step.
    ASSERT_TRUE(eventually([&] { return count("RemoteDesktop.Session.Start") == 1; }, 5s, 20ms));
    bus_->daemon().stop();
    auto out = pending.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "Mutter virtual monitor failed: signal stream ended before PipeWireStreamAdded");
    // Below the 10 s stream timeout, so the wait must have ended through the lost bus and not by
    // running out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
}

// A worker that reports only after create() gave up stops its session at
// once instead of keeping a monitor nobody captures.
TEST_F(StandIn, LateWorkerStopsItsSessionAtOnce) {
    start_standin("slow-start");
    MutterDisplay display;
    const auto t0 = std::chrono::steady_clock::now();
    auto out = display.create({1280, 720, 60});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "timed out creating the Mutter virtual monitor");
    // create() gives up at 20 s; the narrow upper bound shows that it does not wait for the slow
    // worker to finish.
    EXPECT_GE(took, 20s);
    EXPECT_LT(took, 21s);
    // Checked right after the timeout, so the Stop awaited next is sent by the worker when it
    // reports. No guard exists here to cause it, since out holds only the error.
    EXPECT_EQ(count("RemoteDesktop.Session.Stop"), 0u);
    EXPECT_TRUE(eventually([&] { return count("RemoteDesktop.Session.Stop") == 1; }, 5s, 20ms))
        << "the late worker kept its session";
}

// Whatever goes wrong in the primary step only warns: create() succeeds,
// the stream keeps running until the guard is dropped.
TEST_F(StandIn, PrimaryStepFailuresOnlyWarn) {
    // Each expected warning is built as could_not, the reason, then continues, so both the cause
    // and the promise that streaming goes on are checked.
    const std::string could_not = "mutter: could not set the virtual output primary (";
    const std::string continues =
        "); streaming continues — the desktop may render on the physical monitor";
    struct Case {
        std::string scenario;
        std::string warning;
        // 0 stands for "no exact number" and selects the range check in the loop, not for an
        // expectation of no reads.
        std::size_t state_reads;  // GetCurrentState calls in all
        bool applied;
    };
    // The read counts show where the step ended. With 4 it made the before read and three more, as
    // in the "ok" scenario; with 2 the first read after the before state failed; with 1 the before
    // state itself failed and nothing was tried after it.
    const std::vector<Case> cases{
        {"no-modes", could_not + "virtual monitor Meta-0 has no usable mode yet" + continues, 4,
         false},
        {"apply-refused",
         could_not +
             "DisplayConfig.ApplyMonitorsConfig (set virtual primary): "
             "org.gnome.Mutter.Error.Failed: Logical monitors not adjacent" +
             continues,
         4, true},
        {"state-fails-later",
         could_not +
             "DisplayConfig.GetCurrentState: org.gnome.Mutter.Error.Failed: display state "
             "unavailable" +
             continues,
         2, false},
        {"bad-state", "mutter: GetCurrentState (pre) failed (DisplayConfig.GetCurrentState: ", 1,
         false},
        {"never-appears",
         could_not + "the virtual monitor did not appear in DisplayConfig within 6s" + continues, 0,
         false},
    };
    for (const auto& c : cases) {
        start_standin(c.scenario);
        vars_.set("STREVALIX_MUTTER_VIRTUAL_PRIMARY", "true");
        Logs logs;
        MutterDisplay display;
        auto out = display.create({1280, 720, 60});
        ASSERT_TRUE(out) << c.scenario << ": " << out.error().message();
        // The 10 s limit has to exceed the 6 s for which the step looks for a monitor that never
        // appears.
        const auto line = logs.wait_for(c.warning, 10s);
        ASSERT_TRUE(line) << c.scenario << ": no warning " << c.warning;
        EXPECT_NE(line->find(" WARN "), std::string::npos) << *line;
        // The table holds only the start of this warning, up to the D-Bus error, so its ending is
        // checked here.
        if (c.scenario == "bad-state") {
            EXPECT_NE(line->find("); leaving displays as-is"), std::string::npos) << *line;
        }
        if (c.state_reads) {
            EXPECT_EQ(count("DisplayConfig.GetCurrentState"), c.state_reads) << c.scenario;
        } else {
            // About one read per 250 ms over 6 s.
            EXPECT_GE(count("DisplayConfig.GetCurrentState"), 15u) << c.scenario;
            // 6 s at 250 ms is 24 reads, and the before state makes 25. The bounds 15 and 27 leave
            // room for a slow machine but still catch a busy loop.
            EXPECT_LE(count("DisplayConfig.GetCurrentState"), 27u) << c.scenario;
        }
        EXPECT_EQ(count("DisplayConfig.ApplyMonitorsConfig"), c.applied ? 1u : 0u) << c.scenario;
        // The warning has been logged by now, so a count of 0 shows that the failed step left the
        // session running; the Stop must come from the reset that follows.
        EXPECT_EQ(count("RemoteDesktop.Session.Stop"), 0u) << c.scenario;
        out->keepalive.reset();
        EXPECT_TRUE(stopped_soon()) << c.scenario;
        // As in SetUpFailures, the name must be free again before the next scenario claims it.
        standin_.stop();
        ASSERT_TRUE(
            eventually([&] { return !bus_->has_owner("org.gnome.Mutter.DisplayConfig"); }, 5s));
    }
}

}  // namespace
