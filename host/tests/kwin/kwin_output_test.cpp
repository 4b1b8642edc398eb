// The KWin virtual output over a real Wayland socket, against a stand-in
// compositor that plays KWin's answers.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_kwin.hpp"
#include "full_listener.hpp"
#include "kscreen_stub.hpp"
#include "output_workers_end.hpp"
#include "vdisplay/compositor.hpp"
#include "vdisplay/linux/kwin.hpp"

// Scripts name only the fields that matter for each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::vdisplay;
using namespace std::chrono_literals;
using kwintest::Answer;
using kwintest::FakeKwin;
using kwintest::Script;
using kwintest::Seen;
namespace fs = std::filesystem;

// Runs the KWin back-end as a real Wayland client against a scripted server living in the same
// process. The fixture's environment variables lead the client to that server's socket and to the
// stub kscreen-doctor, so a script must be served before an output is created. Creating an output
// starts a worker that requests the stream, waits for the node and runs any refresh and primary
// steps; dropping the returned guard makes it restore outputs and close the stream. That end
// happens on another thread, so tests wait for the server's count of destroyed streams instead of
// reading it at once.
const std::string kConnect = "connect to KWin Wayland (is WAYLAND_DISPLAY set to the KWin socket?)";

// Accepts a match anywhere in a line and any number of matching lines, so it proves presence, not
// that a message came once.
bool has_line(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

class KwinOutputTest : public ::testing::Test {
  protected:
    // Clears what the surrounding session may have set: an inherited WAYLAND_SOCKET would win over
    // WAYLAND_DISPLAY, and an inherited primary switch would add commands that the call lists do
    // not expect.
    void SetUp() override {
        vars_.unset("WAYLAND_SOCKET");
        vars_.unset("STREVALIX_KWIN_VIRTUAL_PRIMARY");
        vars_.set("XDG_RUNTIME_DIR", dir_.path().string());
        vars_.set("WAYLAND_DISPLAY", "wayland-kwin");  // relative to the runtime dir
    }
    // Serves SCRIPT on the session's display for the rest of the test.
    FakeKwin& serve(Script script) {
        // The new server is built before the assignment destroys the old one, and both use the
        // same socket path. A test that serves a second script therefore resets kwin_ first.
        kwin_ = std::make_unique<FakeKwin>(dir_.path(), std::move(script));
        return *kwin_;
    }
    // Shortens only the wait for the worker's report and keeps the rest of the production
    // settings, so timeout tests need not sit through the normal limit.
    WorkerSpec quick_spec(std::chrono::milliseconds timeout) {
        WorkerSpec spec = kwin_worker_spec();
        spec.report_timeout = timeout;
        return spec;
    }

    // Declared first so that it is destroyed last: the server, which has its socket in this
    // directory, stops before the directory object goes.
    sxtest::TempDir dir_;
    vdtest::SessionVars vars_;
    kwintest::KscreenStub tool_{vars_};
    std::unique_ptr<FakeKwin> kwin_;
};

TEST_F(KwinOutputTest, CreatedNodeBecomesTheOutputAndDroppingTheGuardClosesTheStream) {
    // Offers version 6 so that the binding at 5 checked below shows the client's own cap rather
    // than the server's limit.
    FakeKwin& kwin = serve({.global_version = 6, .answer = Answer::Created, .node = 4711});
    vdtest::LogCapture logs;
    KwinDisplay display;
    EXPECT_EQ(display.name(), "kwin");
    auto out = display.create({1920, 1080, 60});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->node_id, 4711u);
    EXPECT_EQ(out->mode, (strevalix::Mode{1920, 1080, 60}));
    EXPECT_FALSE(out->remote_fd);
    EXPECT_FALSE(out->keepalive.empty());

    const Seen seen = kwin.seen();
    EXPECT_EQ(seen.bound_versions, std::vector<int>{5});
    ASSERT_EQ(seen.requests.size(), 1u);
    // The requested name has no prefix, while the kscreen-doctor commands in the other tests
    // address the same output as Virtual-strevalix.
    EXPECT_EQ(seen.requests[0].name, "strevalix");
    EXPECT_EQ(seen.requests[0].width, 1920);
    EXPECT_EQ(seen.requests[0].height, 1080);
    EXPECT_EQ(seen.requests[0].scale, 256);  // 1.0 in 24.8 fixed point
    EXPECT_EQ(seen.requests[0].pointer, 2u);
    EXPECT_EQ(seen.requests[0].stream_version, 5);
    EXPECT_TRUE(has_line(logs.lines(),
                         " INFO strevalix_host::vdisplay::kwin: KWin: requested "
                         "virtual output; awaiting PipeWire node width=1920 "
                         "height=1080"));
    EXPECT_TRUE(has_line(logs.lines(),
                         " INFO strevalix_host::vdisplay::kwin: KWin virtual output "
                         "ready node_id=4711 width=1920 height=1080"));
    // 60 Hz needs no custom mode, and the primary switch is off.
    EXPECT_TRUE(tool_.calls().empty());

    // The output lives while the guard does.
    std::this_thread::sleep_for(300ms);
    // The pause gives an unwanted early close time to reach the server; a check right after
    // creation could pass before it arrived.
    EXPECT_EQ(kwin.seen().streams_gone, 0);

    // Resetting only signals the worker, which closes the stream on its own thread, hence the wait
    // instead of a direct check.
    out->keepalive.reset();
    EXPECT_TRUE(kwin.wait_for([](const Seen& s) { return s.streams_gone == 1; }, 2s));
    EXPECT_TRUE(tool_.calls().empty());
}

TEST_F(KwinOutputTest, BindsTheScreencastGlobalAtMostAtVersionFive) {
    for (const auto& [offered, bound] :
         std::vector<std::pair<std::uint32_t, int>>{{6, 5}, {5, 5}, {4, 4}, {3, 3}, {2, 2}}) {
        // The node id equals the offered version, so each round has its own value and an answer
        // left over from an earlier round would be noticed.
        FakeKwin& kwin = serve({.global_version = offered, .node = offered});
        EXPECT_TRUE(kwin::probe()) << offered;
        auto out = kwin::create_output({800, 600, 30}, kwin_worker_spec());
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->node_id, offered);
        EXPECT_EQ(out->mode, (strevalix::Mode{800, 600, 30}));
        const Seen seen = kwin.seen();
        // The probe's own binding may never reach the server: it hangs up
        // right after the round trip.
        ASSERT_FALSE(seen.bound_versions.empty());
        // Looks at the last binding because the probe may or may not have left one before it; the
        // output's own binding comes after.
        EXPECT_EQ(seen.bound_versions.back(), bound) << offered;
        ASSERT_EQ(seen.requests.size(), 1u);
        EXPECT_EQ(seen.requests[0].stream_version, bound);
        out->keepalive.reset();
        EXPECT_TRUE(kwin.wait_for([](const Seen& s) { return s.streams_gone == 1; }, 2s));
        // Frees the socket path before the next round serves on it again.
        kwin_.reset();
    }
}

TEST_F(KwinOutputTest, EveryFailedAnswerBecomesTheCreateErrorAndEndsTheConnection) {
    const std::string unexposed =
        "KWin does not expose zkde_screencast_unstable_v1 to this client — install the host's "
        ".desktop (io.strevalix.Host.desktop, X-KDE-Wayland-Interfaces) and re-login so KWin "
        "authorizes it, or run KWin with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 (headless test)";
    struct Case {
        Script script;
        std::string error;
    };
    // The server's text is appended unchanged, so an empty one leaves the message ending in a
    // colon and a space. A close before creation and an absent global each have a message of their
    // own.
    const std::vector<Case> cases{
        {{.answer = Answer::Failed, .failed_text = "Could not find output"},
         "KWin virtual output failed: stream_virtual_output failed: Could not find output"},
        {{.answer = Answer::Failed, .failed_text = ""},
         "KWin virtual output failed: stream_virtual_output failed: "},
        {{.answer = Answer::Closed},
         "KWin virtual output failed: KWin closed the stream before it was created"},
        {{.global_version = std::nullopt}, "KWin virtual output failed: " + unexposed},
    };
    for (const auto& c : cases) {
        FakeKwin& kwin = serve(c.script);
        KwinDisplay display;
        // Asks for 144 Hz on purpose: a successful output at that rate would run the refresh
        // commands, so the empty call list at the end means something.
        auto out = display.create({1280, 720, 144});
        ASSERT_FALSE(out) << c.error;
        EXPECT_EQ(out.error().message(), c.error);
        // Without the global no stream is ever requested, so there is nothing to be destroyed and
        // the wait would run into its limit.
        if (c.script.global_version) {
            // The worker ended and took its stream with it.
            EXPECT_TRUE(kwin.wait_for([](const Seen& s) { return s.streams_gone == 1; }, 2s))
                << c.error;
        }
        kwin_.reset();
    }
    // No kscreen-doctor step runs for an output that never came.
    EXPECT_TRUE(tool_.calls().empty());
}

TEST_F(KwinOutputTest, NoCompositorSocketNamesTheConnectStepAndTheCause) {
    const std::string missing = dir_.path().string() + "/wayland-kwin";
    const std::string cause = kConnect + ": " + missing + ": No such file or directory";
    // Creation puts its own prefix before the cause, whereas the probe below returns the bare
    // cause.
    auto out = KwinDisplay().create({1280, 720, 60});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "KWin virtual output failed: " + cause);

    auto probed = kwin::probe();
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message(), cause);

    // An absolute name is used as it stands. It leads to the same path as the relative name did,
    // so the message must be identical.
    vars_.set("WAYLAND_DISPLAY", missing);  // absolute form
    EXPECT_EQ(kwin::probe().error().message(), cause);
    // A relative name cannot be resolved without the runtime directory, and the error names that
    // variable instead of a socket path.
    vars_.unset("XDG_RUNTIME_DIR");
    vars_.set("WAYLAND_DISPLAY", "wayland-kwin");
    EXPECT_EQ(kwin::probe().error().message(), kConnect + ": XDG_RUNTIME_DIR is not set");
}

TEST_F(KwinOutputTest, HandedOverSocketIsUsedOnce) {
    serve({.global_version = 5});
    // Nothing listens under this name, so the first probe can succeed only through the descriptor
    // handed over.
    vars_.set("WAYLAND_DISPLAY", "wayland-elsewhere");
    // A connected socket handed over the way a parent compositor does it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-filled, and the copy below stops one byte short of the array, so the path stays
    // terminated.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kwin_->socket_path().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    vars_.set("WAYLAND_SOCKET", std::to_string(fd));
    EXPECT_TRUE(kwin::probe());
    // The variable has to be gone after one use; otherwise the next connection would pick up a
    // descriptor number that has already been consumed.
    EXPECT_FALSE(session_var_present("WAYLAND_SOCKET"));
    // The next connection goes to WAYLAND_DISPLAY again, which is not there.
    EXPECT_TRUE(
        kwin::probe().error().message().ends_with("wayland-elsewhere: No such file or directory"));
}

TEST_F(KwinOutputTest, ProbeNamesTheDesktopFileWhenTheProtocolIsNotGranted) {
    // The server accepts the connection but does not announce the global, which separates a
    // protocol that is not granted from a compositor that cannot be reached.
    serve({.global_version = std::nullopt});
    auto probed = kwin::probe();
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message(),
              "KWin is up but does not expose zkde_screencast_unstable_v1 to this client — KWin "
              "gates it on the host's .desktop X-KDE-Wayland-Interfaces (install "
              "io.strevalix.Host.desktop with Exec=/usr/bin/strevalix-host, then re-login so "
              "KWin re-reads it — the grant is cached per-exe on first connect), or set "
              "KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 for the headless test; needs KWin ≥ 6.5.6");
}

TEST_F(KwinOutputTest, AvailableAndTheProbeSeamUseTheProtocolProbe) {
    // With no replacement probe installed, the results below must follow the served script, which
    // shows that the real protocol probe is being run.
    install_kwin_probe(nullptr);
    // Both variables describe the desktop the tests run under; they are removed so that it cannot
    // influence the listing.
    vars_.unset("SWAYSOCK");
    vars_.unset("XDG_CURRENT_DESKTOP");
    EXPECT_FALSE(run_kwin_probe());
    // Asks anew on each call, so the same check can follow the server as it appears, changes and
    // goes.
    auto listed = [] {
        auto all = available();
        return std::find(all.begin(), all.end(), Compositor::Kwin) != all.end();
    };
    EXPECT_FALSE(listed());
    serve({.global_version = 3});
    EXPECT_TRUE(run_kwin_probe());
    EXPECT_TRUE(listed());
    kwin_.reset();
    serve({.global_version = std::nullopt});
    EXPECT_FALSE(run_kwin_probe());
    EXPECT_FALSE(listed());
}

TEST_F(KwinOutputTest, NoReportInTimeFailsAndTheWorkerWithdrawsTheOutput) {
    struct Case {
        Script script;
        const char* label;
    };
    // In the second case the request is made at about 0 ms, the caller gives up at 300 ms and the
    // node would be announced at 700 ms, when nobody wants it any more.
    const std::vector<Case> cases{
        {{.answer = Answer::Silent}, "KWin never answers"},
        {{.answer = Answer::Created, .node = 9, .answer_delay = 700ms}, "the node comes late"},
    };
    for (const auto& c : cases) {
        FakeKwin& kwin = serve(c.script);
        vdtest::LogCapture logs;
        auto out = kwin::create_output({1280, 720, 144}, quick_spec(300ms));
        ASSERT_FALSE(out) << c.label;
        EXPECT_EQ(out.error().message(), "timed out creating the KWin virtual output") << c.label;
        EXPECT_FALSE(has_line(logs.lines(), "KWin virtual output ready")) << c.label;
        // The worker gives up its connection within a poll interval or two.
        EXPECT_TRUE(kwin.wait_for([](const Seen& s) { return s.streams_gone == 1; }, 2s))
            << c.label;
        // Still exactly one destroyed stream after this pause: the late node neither revives the
        // output nor ends it a second time.
        std::this_thread::sleep_for(700ms);  // past the late answer
        EXPECT_EQ(kwin.seen().streams_gone, 1) << c.label;
        kwin_.reset();
    }
    EXPECT_TRUE(tool_.calls().empty());
}

TEST_F(KwinOutputTest, KwinClosingAStreamingOutputEndsTheWorkerWithAWarning) {
    // The close comes 400 ms after the node, by which time creation has normally returned, so it
    // hits a running stream rather than the creation step.
    FakeKwin& kwin = serve({.answer = Answer::Created, .node = 77, .closed_after_created = 400ms});
    vdtest::LogCapture logs;
    auto out = KwinDisplay().create({1024, 768, 60});
    ASSERT_TRUE(out) << out.error().message();
    // The guard is still held here, so the stream's end comes from the worker reacting to KWin and
    // not from a drop.
    EXPECT_TRUE(kwin.wait_for([](const Seen& s) { return s.streams_gone == 1; }, 3s));
    std::this_thread::sleep_for(200ms);  // the worker has ended; read its log lines
    EXPECT_TRUE(has_line(logs.lines(),
                         " WARN strevalix_host::vdisplay::kwin: KWin closed the "
                         "virtual-output stream"));
    out->keepalive.reset();  // the worker is gone already; nothing more happens
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(kwin.seen().streams_gone, 1);
}

TEST_F(KwinOutputTest, HighRefreshAndPrimarySwitchShapeTheOutputAndTheGuardRestores) {
    const std::string m60 = R"([{"id":"1","refreshRate":60.0}])";
    // The document is fixed, so both listings below read the same state: the streamed output at
    // 143.856 Hz, two other outputs on and eDP-1 off.
    tool_.json(
        "{\"outputs\":[" + kwintest::output_json("DP-1", true, "\"1\"", m60) + "," +
        kwintest::output_json("eDP-1", false, "\"1\"", m60) + "," +
        kwintest::output_json("Virtual-strevalix", true, "\"3\"",
                              R"([{"id":"1","refreshRate":60},{"id":"3","refreshRate":143.856}])") +
        "," + kwintest::output_json("HDMI-A-1", true, "\"1\"", m60) + "]}");
    // The padding and the capital letter are deliberate: the switch is trimmed and compared
    // without regard to case.
    vars_.set("STREVALIX_KWIN_VIRTUAL_PRIMARY", "  Yes ");
    FakeKwin& kwin = serve({.answer = Answer::Created, .node = 31});
    auto out = KwinDisplay().create({2560, 1440, 144});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->mode, (strevalix::Mode{2560, 1440, 144}));
    // The refresh steps finish before the primary switch starts, and each of the two takes its own
    // listing, so -j appears twice.
    EXPECT_EQ(tool_.calls(), (std::vector<std::string>{
                                 "output.Virtual-strevalix.addCustomMode.2560.1440.144000.full|",
                                 "output.Virtual-strevalix.mode.2560x1440@144|", "-j|",
                                 "output.Virtual-strevalix.primary|", "-j|",
                                 "output.DP-1.disable|output.HDMI-A-1.disable|"}));

    // The guard can be dropped on another thread; the worker restores the
    // outputs before it closes the stream.
    std::thread([keep = std::move(out->keepalive)]() mutable { keep.reset(); }).join();
    EXPECT_TRUE(kwin.wait_for([](const Seen& s) { return s.streams_gone == 1; }, 10s));
    ASSERT_EQ(tool_.calls().size(), 7u);
    // Only the outputs this session disabled come back; eDP-1 was off beforehand and stays off.
    EXPECT_EQ(tool_.calls()[6], "output.DP-1.enable|output.HDMI-A-1.enable|");
}

// A kscreen-doctor that takes its time re-enabling the outputs does not hold
// up the thread that drops the output: the worker does it, then closes.
TEST_F(KwinOutputTest, DroppingTheGuardNeverWaitsForTheRestore) {
    const fs::path tool = fs::path(tool_.dir());
    // Replaces the stub's script under the same name. An enable command now waits for the file
    // "go", for at most 100 rounds of 0.05 s, about five seconds, and then creates "enabled", so
    // the test can see when the restore has finished.
    vdtest::write_file((tool / "kscreen-doctor").string(),
                       "#!/bin/sh\n"
                       "d=$(dirname \"$0\")\n"
                       "printf '%s|' \"$@\" >> \"$d/argv.log\"; echo >> \"$d/argv.log\"\n"
                       "[ \"$1\" = -j ] && cat \"$d/outputs.json\"\n"
                       "case \"$1\" in *.enable)\n"
                       "  i=0; while [ ! -f \"$d/go\" ] && [ $i -lt 100 ]; do sleep 0.05; "
                       "i=$((i+1)); done\n"
                       "  touch \"$d/enabled\";;\n"
                       "esac\n"
                       "exit 0\n",
                       0755);
    const std::string m60 = R"([{"id":"1","refreshRate":60.0}])";
    tool_.json("{\"outputs\":[" + kwintest::output_json("DP-1", true, "\"1\"", m60) + "," +
               kwintest::output_json("Virtual-strevalix", true, "\"1\"", m60) + "]}");
    vars_.set("STREVALIX_KWIN_VIRTUAL_PRIMARY", "1");
    FakeKwin& kwin = serve({.answer = Answer::Created, .node = 12});
    auto out = KwinDisplay().create({1280, 720, 60});
    ASSERT_TRUE(out) << out.error().message();
    // If DP-1 had not been disabled there would be nothing to restore, and the checks below would
    // say nothing about waiting.
    ASSERT_EQ(tool_.calls().back(), "output.DP-1.disable|");

    out->keepalive.reset();
    // A drop that waited for the tool would return only after the script had used up its rounds
    // and created this file.
    EXPECT_FALSE(fs::exists(tool / "enabled")) << "the drop waited for kscreen-doctor";
    vdtest::write_file((tool / "go").string(), "");
    EXPECT_TRUE(kwin.wait_for([](const Seen& s) { return s.streams_gone == 1; }, 30s));
    // The server has seen the stream end by now, so the file proves the order: restore first,
    // close second.
    EXPECT_TRUE(fs::exists(tool / "enabled")) << "the stream closed before the restore";
    EXPECT_EQ(tool_.calls().back(), "output.DP-1.enable|");
}

// Two sessions stream KWin outputs at once: each output has its own name,
// one session's primary switch leaves the other's output alone, and an
// output both want disabled comes back only when the last of them ends.
TEST_F(KwinOutputTest, ConcurrentOutputsKeepTheirOwnNamesAndShareTheDisabledOutputs) {
    const std::string m60 = R"([{"id":"1","refreshRate":60.0}])";
    tool_.json("{\"outputs\":[" + kwintest::output_json("DP-1", true, "\"1\"", m60) + "," +
               kwintest::output_json("Virtual-strevalix", true, "\"1\"", m60) + "]}");
    vars_.set("STREVALIX_KWIN_VIRTUAL_PRIMARY", "1");
    FakeKwin& kwin = serve({.answer = Answer::Created, .node = 40});
    auto a = KwinDisplay().create({1280, 720, 60});
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(tool_.calls(), (std::vector<std::string>{"output.Virtual-strevalix.primary|", "-j|",
                                                       "output.DP-1.disable|"}));

    // The stub does not act on disable commands, so the state after the first session is written
    // by hand: DP-1 off and both virtual outputs on.
    tool_.json("{\"outputs\":[" + kwintest::output_json("DP-1", false, "\"1\"", m60) + "," +
               kwintest::output_json("Virtual-strevalix", true, "\"1\"", m60) + "," +
               kwintest::output_json("Virtual-strevalix-2", true, "\"1\"", m60) + "]}");
    // The second session finds DP-1 already off and sends no disable command, yet it still has to
    // count as one of those that want it off.
    auto b = KwinDisplay().create({1920, 1080, 60});
    ASSERT_TRUE(b) << b.error().message();
    const Seen seen = kwin.seen();
    ASSERT_EQ(seen.requests.size(), 2u);
    EXPECT_EQ(seen.requests[0].name, "strevalix");
    // The name is taken while the first output lives, so the second one gets a numbered suffix,
    // and its commands address Virtual-strevalix-2.
    EXPECT_EQ(seen.requests[1].name, "strevalix-2");
    // The first session's output stays enabled.
    EXPECT_EQ(tool_.calls(), (std::vector<std::string>{
                                 "output.Virtual-strevalix.primary|", "-j|", "output.DP-1.disable|",
                                 "output.Virtual-strevalix-2.primary|", "-j|"}));

    a->keepalive.reset();
    // The worker restores before it closes, so once the stream is gone any enable command of the
    // first session would already be in the log.
    EXPECT_TRUE(kwin.wait_for([](const Seen& s) { return s.streams_gone == 1; }, 10s));
    EXPECT_EQ(tool_.calls().size(), 5u) << "DP-1 came back while the second session streams";

    b->keepalive.reset();
    EXPECT_TRUE(kwin.wait_for([](const Seen& s) { return s.streams_gone == 2; }, 10s));
    // The last holder ends, so DP-1 is enabled now, by the session that had not disabled it
    // itself.
    EXPECT_EQ(tool_.calls().back(), "output.DP-1.enable|");
}

// Counts this process's threads by the name Linux lists under /proc. The kernel keeps at most 15
// characters of a thread name, so the argument must be the cut form; "strevalix-kwin-" is exactly
// 15 long. A thread that ends during the walk leaves an unreadable file, hence an empty name that
// is not counted.
int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        n += comm == name;
    }
    return n;
}

// A compositor socket that accepts connections but never says a word.
TEST_F(KwinOutputTest, ASilentCompositorEndsProbeAndCreateWithNoThreadLeft) {
    const fs::path socket_path = dir_.path() / "wayland-silent";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The test never calls accept: the kernel completes connections into the queue, so the client
    // connects and then waits for a reply that does not come.
    ASSERT_EQ(::listen(fd, 8), 0);
    vars_.set("WAYLAND_DISPLAY", "wayland-silent");

    auto probed = kwin::probe();
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message(), "registry roundtrip: KWin did not answer within 5s");

    // The caller gives up after 300 ms while the worker may still be inside its registry round
    // trip, so the error is the creation timeout and not the round trip's message.
    auto out = kwin::create_output({1280, 720, 60}, quick_spec(300ms));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "timed out creating the KWin virtual output");
    // Ten seconds leave room for the worker's own five-second limit on the round trip; polling
    // ends as soon as the thread is gone.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (threads_named("strevalix-kwin-") > 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(threads_named("strevalix-kwin-"), 0) << "the worker still waits for KWin";
    ::close(fd);
}

// A hung compositor whose socket's queue is full: connecting ends within the
// caller's limit instead of waiting for a free place.
TEST_F(KwinOutputTest, AHungCompositorEndsTheConnectWithinTheLimit) {
    const std::string path = (dir_.path() / "wayland-hung").string();
    sxtest::FullListener hung(path);
    // The test depends on a queue with no free place; with one left, the connect would succeed and
    // a different wait would be measured.
    ASSERT_TRUE(hung.full());
    vars_.set("WAYLAND_DISPLAY", "wayland-hung");
    Result<void> probed;
    // The outer ten seconds only keep a hanging probe from blocking the test run; the limit being
    // tested is the 300 ms passed to the probe.
    ASSERT_TRUE(sxtest::returns_within(10s, hung, [&] { probed = kwin::probe(300ms); }))
        << "the probe waited for the hung compositor";
    ASSERT_FALSE(probed);
    // The connect gets what is left of the 300 ms when it starts.
    const std::string head =
        kConnect + ": " + path + ": the compositor accepted no connection within ";
    const std::string msg = probed.error().message();
    ASSERT_TRUE(msg.starts_with(head) && msg.ends_with(" ms")) << msg;
    // Parsing stops at the space before "ms". The figure is whatever remained of the limit when
    // the connect began, so a range is checked rather than exactly 300.
    const int ms = std::stoi(msg.substr(head.size()));
    EXPECT_GE(ms, 0) << msg;
    EXPECT_LE(ms, 300) << msg;
}

TEST_F(KwinOutputTest, SixtyOneHertzRunsTheRefreshSteps) {
    tool_.json("{\"outputs\":[" +
               kwintest::output_json("Virtual-strevalix", true, "0",
                                     R"([{"id":"0","refreshRate":59.5}])") +
               "]}");
    serve({.answer = Answer::Created, .node = 5});
    auto out = KwinDisplay().create({1280, 720, 61});
    ASSERT_TRUE(out) << out.error().message();
    // The output reports the achieved rate instead of the requested one, so the caller paces to
    // 60.
    EXPECT_EQ(out->mode, (strevalix::Mode{1280, 720, 60}));
    // Installing, selecting and reading back make three commands. The same creation at 60 Hz runs
    // none, so the threshold lies just above 60.
    EXPECT_EQ(tool_.calls().size(), 3u);
}

TEST(KwinPrimarySwitch, AcceptedWords) {
    vdtest::SessionVars vars;
    // Surrounding white space and letter case are ignored, as in the tab, "on" and newline row,
    // but the word must match as a whole: "y", "enabled" and "2" are off. A stray byte inside a
    // word is not skipped, so it spoils the match.
    const std::vector<std::pair<std::string, bool>> cases{
        {"1", true},      {"yes", true},      {"  Yes ", true},   {"TRUE", true},
        {"\ton\n", true}, {"2", false},       {"y", false},       {"", false},
        {"0", false},     {"enabled", false}, {"ye\xffs", false},
    };
    for (const auto& [value, on] : cases) {
        vars.set("STREVALIX_KWIN_VIRTUAL_PRIMARY", value);
        EXPECT_EQ(kwin::primary_switch_on(), on) << "'" << value << "'";
    }
    // An absent variable is tested apart from the empty string above; both leave the switch off.
    vars.unset("STREVALIX_KWIN_VIRTUAL_PRIMARY");
    EXPECT_FALSE(kwin::primary_switch_on());
}

}  // namespace
