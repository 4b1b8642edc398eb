// GamescopeDisplay: attach, the box relaunch and the host's own headless
// gamescope, against stand-ins.
#include <gtest/gtest.h>

#include <future>

#include "library/library.hpp"
#include "standins.hpp"
#include "vdisplay/linux/gamescope.hpp"

namespace {

using namespace gstest;
using namespace std::chrono_literals;
using strevalix::Mode;
using strevalix_host::vdisplay::GamescopeDisplay;

// Shared fixture for the tests that drive GamescopeDisplay end to end. The gamescope run by a test
// records its arguments, environment and pid in files; the helpers read those back and rebuild the
// per-session paths under run, so a test can compare what was started with what should have been.
class Display : public System {
  protected:
    // Arguments are split at NUL, so one that holds blanks or quotes, such as the wrapper script,
    // stays a single entry. Entry 0 is the program itself.
    std::vector<std::string> recorded_argv() const { return split(get("gamescope.argv"), '\0'); }
    std::optional<std::string> recorded_env(const std::string& name) const {
        for (const auto& e : split(get("gamescope.env"), '\0')) {
            // The "=" is part of the match, so asking for PATH cannot hit PATH_X. For "PATH=/bin"
            // the value starts at 4 + 1 = 5. An unset variable gives nullopt, a variable set to
            // nothing gives an empty string.
            if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
        }
        return std::nullopt;
    }
    // std::stoi throws when the file holds no number, so call this after a create that has started
    // the process.
    pid_t pid_from(const std::string& file) const { return std::stoi(get(file)); }
    // The path shared by all sessions of this runtime directory, without a tag. own_relay() is the
    // per-session twin.
    std::string relay() const { return (run / "strevalix-gamescope-ei").string(); }
    // The session tag of the last started gamescope, from its own relay
    // file's name.
    std::string session_tag() const {
        // Entry 16 is the program plus 15 fixed arguments further on: the first path handed to the
        // wrapper script. With too few arguments or another prefix the result is "?", which makes
        // later path comparisons fail instead of reading past the end.
        const auto argv = recorded_argv();
        const std::string prefix = (run / "strevalix-gamescope-ei-").string();
        if (argv.size() < 17 || !argv[16].starts_with(prefix)) return "?";
        return argv[16].substr(prefix.size());
    }
    fs::path own_log(const std::string& tag) const {
        return run / ("strevalix-gamescope-" + tag + ".log");
    }
    fs::path app_log(const std::string& tag) const {
        return run / ("strevalix-gamescope-" + tag + "-app.log");
    }
    fs::path own_relay(const std::string& tag) const {
        return run / ("strevalix-gamescope-ei-" + tag);
    }
    // The arguments after the program name, 19 in all. The tag comes from the recorded own relay
    // path, so a comparison also proves that the app log carries the same tag. In the script the
    // second "sh" is $0, the own relay $1, the shared relay $2, the app log $3 and the app $4.
    std::vector<std::string> expected_argv(const std::string& w, const std::string& h,
                                           const std::string& r, const std::string& app) const {
        const std::string tag = session_tag();
        return {"--backend",
                "headless",
                "-W",
                w,
                "-H",
                h,
                "-r",
                r,
                "--xwayland-count",
                "1",
                "--",
                "sh",
                "-c",
                "printf %s \"$LIBEI_SOCKET\" > \"$1\"; printf %s \"$LIBEI_SOCKET\" > \"$2\"; "
                "exec sh -c \"$4\" > \"$3\" 2>&1",
                "sh",
                own_relay(tag).string(),
                relay(),
                app_log(tag).string(),
                app};
    }
    // One object serves all create calls of a test, so a launch command set once also applies to
    // the later calls.
    GamescopeDisplay display;
};

TEST_F(Display, NameAndManagedSessionWinsOverNode) {
    EXPECT_EQ(display.name(), "gamescope");
    vars.set("STREVALIX_GAMESCOPE_SESSION", "steam");
    vars.set("STREVALIX_GAMESCOPE_NODE", "42");
    // Without this program the managed session must fail with its own message, which shows the
    // path taken; node 42 alone would have attached successfully.
    fs::remove(bin / "gamescope-session-plus");
    auto out = display.create({1280, 720, 60});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "STREVALIX_GAMESCOPE_SESSION is set but " +
                  (bin / "gamescope-session-plus").string() +
                  " is missing — the host-managed session needs gamescope-session-plus (a Bazzite "
                  "/ SteamOS-like host)");
}

TEST_F(Display, NodeVariable) {
    struct Case {
        std::string value;
        std::optional<std::uint32_t> node;  // attached node, or an error
        std::string error_prefix;
    };
    // A sign is accepted in a number but a leading blank is not, while "auto" tolerates both
    // blanks and mixed case. 4294967296 is 2^32, one more than a 32-bit node id can hold.
    const std::vector<Case> cases{
        {"+42", 42, ""},
        {"7", 7, ""},
        {"", std::nullopt, "STREVALIX_GAMESCOPE_NODE must be a node id or 'auto': "},
        {" 42", std::nullopt, "STREVALIX_GAMESCOPE_NODE must be a node id or 'auto': "},
        {"4294967296", std::nullopt, "STREVALIX_GAMESCOPE_NODE must be a node id or 'auto': "},
        // "auto" in any case with blanks: no session unit and no node here.
        {"  AuTo \t", std::nullopt,
         "no running gamescope Video/Source node — is the headless game mode up? (put the box "
         "into Steam Game Mode)"},
    };
    for (const auto& c : cases) {
        vars.set("STREVALIX_GAMESCOPE_NODE", c.value);
        // A refresh rate of 0 must come back unchanged in the mode, since attaching does not start
        // anything at a rate.
        auto out = display.create({1920, 1080, 0});
        if (c.node) {
            ASSERT_TRUE(out) << c.value << ": " << out.error().message();
            EXPECT_EQ(out->node_id, *c.node);
            EXPECT_EQ(out->mode, (Mode{1920, 1080, 0}));
            // An attached session belongs to someone else, so there is no guard whose release
            // could end it.
            EXPECT_TRUE(out->keepalive.empty());
            EXPECT_FALSE(out->remote_fd);
        } else {
            ASSERT_FALSE(out) << c.value;
            // Just the start is compared: for a bad number, details of the value follow the colon.
            EXPECT_TRUE(out.error().message().starts_with(c.error_prefix))
                << c.value << ": " << out.error().message();
        }
    }
    EXPECT_FALSE(has("gamescope.argv")) << "attach never starts gamescope";
}

TEST_F(Display, AttachPointsTheInjectorAndLeavesGamescopeRunning) {
    put("pw.json", pw_node_json(55, "gamescope", "Video/Source"));
    // The handle stays in scope for the whole test, so the socket remains bound while create looks
    // for it and writes its path into the relay file.
    auto eis = bound_socket(run / "gamescope-0-ei");
    vars.set("STREVALIX_GAMESCOPE_NODE", "auto");
    // No gaming-session unit but a live node: attach without a relaunch.
    auto out = display.create({1280, 800, 60});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->node_id, 55u);
    EXPECT_EQ(vdtest::read_file(relay()), (run / "gamescope-0-ei").string());
    // Letting go of the output first means the check below covers the release as well as the
    // attach.
    out->keepalive.reset();
    for (const auto& call : calls()) EXPECT_EQ(call.find("restart"), std::string::npos) << call;
}

TEST_F(Display, AutoRelaunchesTheBoxSessionAtTheClientsSize) {
    // Two units are running; the expected restart below names the first one listed.
    put("units",
        "gamescope-session-plus@steam.service loaded active running Gaming session\n"
        "gamescope-session-plus@other.service loaded active running Second\n");
    // Node 30 belongs to the session before the restart and 31 to the one after it. Getting 31
    // proves that create did not settle for the node that was already there.
    put("pw.json", pw_node_json(30, "gamescope", "Video/Source"));
    put("pw-relaunched.json", pw_node_json(31, "gamescope", "Video/Source"));
    vars.set("STREVALIX_GAMESCOPE_NODE", "auto");
    vdtest::LogCapture logs;
    // With a refresh rate of 0 the session is given a rate of 1, while the returned mode and the
    // log line keep the client's 0.
    auto out = display.create({1280, 800, 0});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->node_id, 31u);
    EXPECT_EQ(out->mode, (Mode{1280, 800, 0}));
    EXPECT_TRUE(out->keepalive.empty());
    // The order matters: the size has to be in the user manager's environment before the restart,
    // or the unit would start again with the old values.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "systemctl\t--user\tlist-units\t--type=service\t--state=running\t--no-"
                           "legend\t--plain\tgamescope-session-plus@*.service",
                           "systemctl\t--user\tset-environment\tSCREEN_WIDTH=1280\tSCREEN_HEIGHT="
                           "800\tCUSTOM_REFRESH_RATES=1",
                           "systemctl\t--user\trestart\tgamescope-session-plus@steam.service"}));
    bool relaunch_logged = false;
    for (const auto& line : logs.lines()) {
        // "from=none" says that no output size of a running gamescope was known before the
        // relaunch, which counts as a different size.
        if (line.find("gamescope: relaunching the box game-mode session at the client's "
                      "resolution from=none to_w=1280 to_h=800 hz=0 "
                      "unit=gamescope-session-plus@steam.service") != std::string::npos) {
            relaunch_logged = true;
        }
    }
    EXPECT_TRUE(relaunch_logged);

    // Already at the size with a live node: reused, nothing restarted.
    clear_calls();
    // The rate is now 60 instead of 0, yet the session is reused: width and height decide. Not
    // even the unit list is asked for.
    auto again = display.create({1280, 800, 60});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->node_id, 31u);
    EXPECT_TRUE(calls().empty()) << joined(calls());

    // The right size but no node: relaunched.
    fs::remove(state / "pw.json");
    auto third = display.create({1280, 800, 60});
    ASSERT_TRUE(third) << third.error().message();
    // The last call is enough here, because the sequence leading to a restart is checked in full
    // above.
    EXPECT_EQ(calls().back(), "systemctl\t--user\trestart\tgamescope-session-plus@steam.service");
}

TEST_F(Display, AutoRelaunchGivesUpAfterItsDeadline) {
    // Shortens the wait to 1.5 seconds. No node is ever put in place, so the wait runs out; the
    // 45s in the message is fixed text and does not follow this setting.
    gs::settings().timings.relaunch_wait = std::chrono::milliseconds(1500);
    put("units", "gamescope-session-plus@steam.service loaded active running Gaming session\n");
    vars.set("STREVALIX_GAMESCOPE_NODE", "auto");
    auto out = display.create({1280, 800, 60});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "box game-mode session did not come up at 1280x800 within 45s after relaunch (Steam "
              "may still be booting)");
}

TEST_F(Display, HeadlessSpawnRunsTheAppAndTearsDownTheWholeGroup) {
    // The app has to outlive the checks below, so that its end can be put down to the teardown and
    // not to its own exit.
    display.set_launch_command("sleep 600");
    vdtest::LogCapture logs;
    // Rate 0 again: gamescope is started with "-r 1", but the mode handed back stays at 0.
    auto out = display.create({1280, 720, 0});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->node_id, 77u);
    EXPECT_EQ(out->mode, (Mode{1280, 720, 0}));
    EXPECT_FALSE(out->keepalive.empty());

    const auto argv = recorded_argv();
    ASSERT_FALSE(argv.empty());
    EXPECT_TRUE(argv[0].ends_with("/gamescope")) << argv[0];
    // The program path is compared by its ending above and left out here, since expected_argv
    // starts at the first real argument.
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              expected_argv("1280", "720", "1", "sleep 600"));
    EXPECT_EQ(recorded_env("__GLX_VENDOR_LIBRARY_NAME"), std::nullopt) << "no NVIDIA GPU here";
    EXPECT_EQ(recorded_env("XDG_RUNTIME_DIR"), run.string());

    // The wrapper wrote gamescope's socket, without a line feed, then became
    // the launch command's shell ("sh -c" with the command, as every launch
    // command is run).
    const pid_t gamescope = pid_from("gamescope.pid");
    const pid_t app = pid_from("app.pid");
    const std::string tag = session_tag();
    // The wrapper writes the relay on its own time, possibly after create has returned, so allow
    // up to 100 x 20 ms = 2 seconds.
    for (int i = 0; i < 100 && !fs::exists(relay()); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(vdtest::read_file(relay()), (run / "gamescope-0-ei").string());
    EXPECT_EQ(vdtest::read_file(own_relay(tag).string()), (run / "gamescope-0-ei").string());
    const std::string app_cmdline = "/proc/" + std::to_string(app) + "/cmdline";
    // The length is given because the text contains NUL bytes: 3 for "sh", 3 for "-c" and 10 for
    // "sleep 600", each with its terminator, make 16. Without it the string would end after "sh".
    const std::string want_cmdline("sh\0-c\0sleep 600\0", 16);
    // The pid is the wrapper's at first; each exec keeps the pid and replaces the command line, so
    // poll until the last shell shows up.
    for (int i = 0; i < 100 && vdtest::read_file(app_cmdline) != want_cmdline; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(vdtest::read_file(app_cmdline), want_cmdline);
    // The app shares the group whose leader is gamescope, so a signal to that group reaches both.
    EXPECT_EQ(::getpgid(app), gamescope) << "gamescope leads its own process group";

    // Both streams of gamescope go to its own private log.
    const std::string log = vdtest::read_file(own_log(tag).string());
    EXPECT_NE(log.find("creating headless backend"), std::string::npos) << log;
    EXPECT_NE(log.find("stream available on node ID: 77"), std::string::npos) << log;
    bool spawn_logged = false, ready_logged = false;
    for (const auto& line : logs.lines()) {
        // The two lines differ in rate on purpose: the spawn line shows the 1 passed to gamescope,
        // the ready line the client's 0. Using |= keeps a match found on an earlier line.
        spawn_logged |=
            line.find("spawning gamescope (headless) w=1280 h=720 hz=1 app=sleep 600") !=
            std::string::npos;
        ready_logged |= line.find("gamescope virtual output ready node_id=77 w=1280 h=720 hz=0") !=
                        std::string::npos;
    }
    EXPECT_TRUE(spawn_logged);
    EXPECT_TRUE(ready_logged);

    // Releasing the guard ends the session. Gamescope is the host's own child and must be reaped
    // when this returns; the app is a child of gamescope, so its end may take a moment longer and
    // is waited for.
    out->keepalive.reset();
    EXPECT_TRUE(process_gone(gamescope)) << "gamescope is reaped by the guard";
    EXPECT_TRUE(wait_gone(app)) << "the game inside goes with gamescope";
    EXPECT_FALSE(fs::exists(relay()));
    EXPECT_FALSE(fs::exists(own_relay(tag)));
    // After a normal end both logs go too, unlike after a failed start, where the error message
    // refers to the log.
    EXPECT_FALSE(fs::exists(own_log(tag)));
    EXPECT_FALSE(fs::exists(app_log(tag)));
}

// Polls a condition every 20 ms until it holds or the limit has passed. The condition is tried
// before the clock is read, so one that already holds succeeds at once, and it gets another try
// after the last sleep. The steady clock keeps wall clock changes out of the limit.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Whatever the game prints cannot pick the stream: its output goes to a file
// of its own, and an announced node counts only when PipeWire shows that
// gamescope process owning it.
TEST_F(Display, AGameThatPrintsANodeAnnouncementDoesNotPickTheStream) {
    // Another video source of the machine, such as a camera.
    put("pw.json",
        R"([{"id":600,"type":"PipeWire:Interface:Client","info":{"props":{"pipewire.sec.pid":1}}},)"
        R"({"id":99,"type":"PipeWire:Interface:Node","info":{"props":{"node.name":)"
        R"("v4l2_input.camera","media.class":"Video/Source","client.id":600}}}])");
    // Holds back the first gamescope's own announcement, so the game's lines for node 99 are there
    // before the real one.
    put("announce-delay-0", "1");
    // The game prints gamescope's line for that node, and writes it into
    // every log of the host's it can find as well.
    display.set_launch_command(
        "line='[gamescope] [Info]  pipewire: stream available on node ID: 99'; while :; do "
        "echo \"$line\"; for f in \"$XDG_RUNTIME_DIR\"/strevalix-gamescope*.log; do "
        "echo \"$line\" >> \"$f\"; done; sleep 0.1; done");
    // Node 99 exists and is a video source, but its client 600 belongs to pid 1. Ownership is
    // therefore what must rule it out, not a missing node.
    auto out = display.create({1280, 720, 60});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->node_id, 77u);
    const std::string tag = session_tag();
    // Makes sure the game really printed its line; otherwise the test could pass without having
    // tried anything.
    EXPECT_NE(vdtest::read_file(app_log(tag).string()).find("node ID: 99"), std::string::npos);
    EXPECT_NE(vdtest::read_file(own_log(tag).string()).find("node ID: 77"), std::string::npos);
}

// Two headless gamescopes at once: each session finds its own node, and
// ending one leaves the other's input relay in place.
TEST_F(Display, TwoHeadlessSessionsEachGetTheirOwnNodeAndRelay) {
    // The delay keeps the first create waiting for its node while the second one starts, so the
    // two searches overlap.
    put("announce-delay-0", "2");
    auto first = std::async(std::launch::async, [&] { return display.create({1280, 720, 60}); });
    // The second session may start only after the first has its number and has written the shared
    // relay. Otherwise the numbers 0 and 1, and the order of the relay writes, would be left to
    // chance.
    ASSERT_TRUE(eventually([&] {
        return has("gamescope-0.pid") &&
               vdtest::read_file(relay()) == (run / "gamescope-0-ei").string();
    }));
    // A second object, because the first is still inside create on the other thread.
    GamescopeDisplay other;
    auto second = other.create({800, 600, 30});
    // Collected before any ASSERT can leave the test, so both results are in hand when they are
    // judged.
    auto r1 = first.get();
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_TRUE(r1) << r1.error().message();
    EXPECT_EQ(r1->node_id, 77u);
    EXPECT_EQ(second->node_id, 78u);

    // Both sessions write the shared relay and the later writer wins, so it ends up naming the
    // second socket. Wait for that state before ending the second session.
    ASSERT_TRUE(eventually(
        [&] { return vdtest::read_file(relay()) == (run / "gamescope-1-ei").string(); }));
    second->keepalive.reset();
    // Checked without polling: when the reset returns, the shared relay must already name the
    // first session's socket again.
    EXPECT_EQ(vdtest::read_file(relay()), (run / "gamescope-0-ei").string())
        << "the running session keeps its relay";
    // With the last session gone nobody needs the shared relay, so it is removed and not handed
    // on.
    r1->keepalive.reset();
    EXPECT_FALSE(fs::exists(relay()));
}

// A launch command means the same on both launch paths: the gamescope
// session runs it through "sh -c" like the GameStream launch does.
TEST_F(Display, AHeroicRecipeRunsWithTheSameArgumentsOnBothLaunchPaths) {
    // printf repeats its format for each argument, so the arguments a and b become the line
    // "a|b|". That makes the boundaries between arguments visible, and each launch adds one line.
    install("heroic",
            "#!/bin/sh\nline=$(printf '%s|' \"$@\")\necho \"$line\" >> "
            "\"$(dirname \"$0\")/../state/heroic.calls\"\n");
    // The resulting URL contains "&", which an unquoted shell command would treat as the end of
    // the command. The logged line shows whether the quoting survives.
    const auto command = strevalix_host::library::command_for({"heroic", "legendary:Sample"});
    ASSERT_TRUE(command);
    const auto launches = [&] { return split(get("heroic.calls"), '\n'); };

    ASSERT_TRUE(strevalix_host::library::launch_gamestream_command(*command));
    // The launch may return before heroic has written its line, so wait until the count is 1. That
    // also fixes which line belongs to which path.
    ASSERT_TRUE(eventually([&] { return launches().size() == 1; }));
    display.set_launch_command(*command);
    auto out = display.create({1280, 720, 60});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(eventually([&] { return launches().size() == 2; }));
    EXPECT_EQ(launches()[0], "--no-gui|heroic://launch?appName=Sample&runner=legendary|");
    // Equal lines mean both paths passed the same arguments with the same boundaries.
    EXPECT_EQ(launches()[1], launches()[0]);
}

TEST_F(Display, TheRelayPathReachesTheWrapperAsAnArgument) {
    // Quotes and blanks in the path are data, never script text.
    const fs::path odd = root / "it's a \"dir\" $(touch pwned)";
    fs::create_directories(odd);
    // A runtime directory is meant to be accessible to its owner alone, so the replacement gets
    // mode 0700.
    fs::permissions(odd, fs::perms::owner_all);
    vars.set("XDG_RUNTIME_DIR", odd.string());
    auto out = display.create({1280, 720, 60});
    ASSERT_TRUE(out) << out.error().message();
    const fs::path relay_file = odd / "strevalix-gamescope-ei";
    for (int i = 0; i < 100 && !fs::exists(relay_file); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(vdtest::read_file(relay_file.string()), (odd / "gamescope-0-ei").string());
    // Entry 17 is the shared relay and entry 16 the session's own; both must arrive byte for byte.
    EXPECT_EQ(recorded_argv()[17], relay_file.string());
    EXPECT_TRUE(recorded_argv()[16].starts_with((odd / "strevalix-gamescope-ei-").string()));
    // A relative touch lands in the working directory of the shell that ran it, so both likely
    // places are checked.
    EXPECT_FALSE(fs::exists(root / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    out->keepalive.reset();
    EXPECT_FALSE(fs::exists(relay_file));
}

TEST_F(Display, AppChoiceAndNvidiaVendor) {
    struct Case {
        std::optional<std::string> launch;
        // Unset and blank are separate cases: nullopt removes the variable, while " " sets it to a
        // blank.
        std::optional<std::string> app_var;
        bool nvidia_driver;
        std::optional<std::string> drm_vendor;
        std::string want_app;
        bool want_glx;
    };
    // A launch command beats the variable, which beats "sleep infinity". Blank values count as
    // none, but blanks inside a value stay, as in "steam  -gamepadui". The GLX vendor is set when
    // the driver directory exists or when a card reports NVIDIA's PCI vendor id, here in upper
    // case; 0x1002 does not set it.
    const std::vector<Case> cases{
        {"  \t", "steam  -gamepadui", false, std::nullopt, "steam  -gamepadui", false},
        {std::nullopt, " ", false, "0x1002", "sleep infinity", false},
        {std::nullopt, std::nullopt, true, std::nullopt, "sleep infinity", true},
        {"vkcube --wsi wayland", "ignored", false, "0x10DE", "vkcube --wsi wayland", true},
    };
    for (const auto& c : cases) {
        // Each case builds its own device tree. Without this the driver directory of the third
        // case would still be there in the fourth, and its vendor id would prove nothing.
        fs::remove_all(root / "sys");
        if (c.nvidia_driver) fs::create_directories(root / "sys/nvidia");
        if (c.drm_vendor) {
            fs::create_directories(root / "sys/drm/card0/device");
            // Ends with a line feed as a sysfs attribute does, so the reader has to cope with it.
            vdtest::write_file((root / "sys/drm/card0/device/vendor").string(),
                               *c.drm_vendor + "\n");
        }
        if (c.app_var) {
            vars.set("STREVALIX_GAMESCOPE_APP", *c.app_var);
        } else {
            vars.unset("STREVALIX_GAMESCOPE_APP");
        }
        display.set_launch_command(c.launch);
        // Only the command line matters here: make the app exit at once.
        install("vkcube", "#!/bin/sh\nexit 0\n");
        auto out = display.create({800, 600, 144});
        ASSERT_TRUE(out) << out.error().message();
        const auto argv = recorded_argv();
        // The program plus the 19 arguments of expected_argv. This must hold before begin() + 1 is
        // used below.
        ASSERT_EQ(argv.size(), 20u);
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
                  expected_argv("800", "600", "144", c.want_app));
        EXPECT_EQ(recorded_env("__GLX_VENDOR_LIBRARY_NAME"),
                  c.want_glx ? std::optional<std::string>("nvidia") : std::nullopt);
    }
}

TEST_F(Display, NoNodeKillsGamescope) {
    // One second is enough, since the node will not appear. The 15s in the message is fixed text.
    gs::settings().timings.spawn_node_wait = std::chrono::seconds(1);
    put("no-node", "");
    auto out = display.create({640, 480, 30});
    ASSERT_FALSE(out);
    // The arguments were recorded at the start, so the tag can still be read after the session is
    // gone.
    const std::string tag = session_tag();
    EXPECT_EQ(out.error().message(),
              "gamescope PipeWire node did not appear within 15s — gamescope may have failed to "
              "start or headless capture is unsupported on this GPU/driver (see " +
                  own_log(tag).string() + ")");
    // A failed create returns no guard, so create itself must have ended gamescope and the app
    // inside before or soon after reporting the error.
    EXPECT_TRUE(process_gone(pid_from("gamescope.pid")));
    EXPECT_TRUE(wait_gone(pid_from("app.pid")));
    EXPECT_FALSE(fs::exists(relay()));
    EXPECT_FALSE(fs::exists(own_relay(tag)));
    // The log the error points at stays.
    EXPECT_NE(vdtest::read_file(own_log(tag).string()).find("creating headless backend"),
              std::string::npos);
}

TEST_F(Display, MissingGamescope) {
    fs::remove(bin / "gamescope");
    // Limits the search to the test's own directory, so a gamescope installed on the machine is
    // not found instead.
    vars.set("PATH", bin.string());
    auto out = display.create({640, 480, 30});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with(
        "spawn gamescope (is it installed? `apt install gamescope`): "))
        << out.error().message();
}

TEST(GamescopeVersion, FirstThreePartNumber) {
    using V = std::optional<std::array<std::uint32_t, 3>>;
    // The first run of three numbers joined by dots wins. "3.14" has two parts and is passed over,
    // parts after the third are dropped, and a candidate with an empty part or a number beyond 32
    // bits is skipped as a whole before the search goes on, as the fifth case shows.
    const std::vector<std::pair<std::string, V>> cases{
        {"gamescope version 3.16.21 (gcc 13)", V({3, 16, 21})},
        {"[gamescope] version 3.14 build 3.16.22.4-1", V({3, 16, 22})},
        {"v3.17.0", V({3, 17, 0})},
        {"1.2 and 3.4 only", std::nullopt},
        {"3..16.2 then 99999999999.1.1 then 1.2.3", V({1, 2, 3})},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(strevalix_host::vdisplay::gamescope::parse_gamescope_version(text), want) << text;
    }
}

TEST_F(Display, OldVersionWarnsAndStillSpawns) {
    // The minimum is 3.16.22, so 3.16.21 is one step below it. "3.16" has no three-part number;
    // the version is then unknown and gives no warning.
    const std::vector<std::pair<std::string, bool>> cases{
        {"gamescope version 3.16.21\n", true},
        {"gamescope version 3.16.22\n", false},
        {"gamescope version 3.17.0\n", false},
        {"gamescope 3.16\n", false},
    };
    for (const auto& [version, warns] : cases) {
        put("version", version);
        // Created anew for each version, so the line counts below belong to a single check.
        vdtest::LogCapture logs;
        strevalix_host::vdisplay::gamescope::check_gamescope_version();
        if (warns) {
            ASSERT_EQ(logs.lines().size(), 1u) << version;
            EXPECT_NE(logs.lines()[0].find(" WARN "), std::string::npos);
            EXPECT_TRUE(logs.lines()[0].ends_with(
                "gamescope is older than the minimum for reliable headless capture — expect a "
                "capture deadlock against PipeWire ≥ 1.6 (a wedged link head-blocks the daemon); "
                "upgrade gamescope or use STREVALIX_COMPOSITOR=kwin|mutter found=3.16.21 "
                "min=3.16.22\n"))
                << logs.lines()[0];
        } else {
            EXPECT_TRUE(logs.lines().empty()) << version;
        }
    }
    // Well below the minimum: the check warns but does not stop create.
    put("version", "gamescope version 3.11.0\n");
    auto out = display.create({640, 480, 30});
    EXPECT_TRUE(out) << out.error().message();
}

}  // namespace
