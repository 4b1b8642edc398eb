// Managed gaming sessions (gamescope-session-plus and SteamOS) and the
// TV-session restore, against stand-ins for systemd and the launchers.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "standins.hpp"
#include "vdisplay/linux/gamescope.hpp"

namespace {

using namespace gstest;
using namespace std::chrono_literals;
using strevalix::Mode;

// The recorded calls join their arguments with tabs, so an argument that holds a blank still reads
// as one argument.
const std::string kListUnits =
    "systemctl\t--user\tlist-units\t--type=service\t--state=running\t--no-legend\t--plain\t"
    "gamescope-session-plus@*.service";

// Sets up what a successful create needs: a running autologin unit, a PipeWire node with id 64 and
// a listening EIS socket. The getters copy the shared state under its mutex, so a test must not
// call one while it holds that same mutex itself.
class Managed : public System {
  protected:
    void SetUp() override {
        System::SetUp();
        if (IsSkipped()) return;
        put("units", "gamescope-session-plus@steam.service loaded active running Steam\n");
        put("pw-session.json", pw_node_json(64, "gamescope", "Video/Source"));
        live = bound_socket(run / "gamescope-0-ei");
    }
    // The refresh rate is passed apart from the mode because the two can differ: a mode with 0 Hz
    // is launched with 1, while 90 Hz stays 90. The mode itself keeps its 0.
    std::string systemd_run_call(const Mode& m, std::uint32_t r) const {
        return "systemd-run\t--user\t--collect\t--unit=strevalix-gamescope\t--setenv=BACKEND="
               "headless\t--setenv=SCREEN_WIDTH=" +
               std::to_string(m.width) + "\t--setenv=SCREEN_HEIGHT=" + std::to_string(m.height) +
               "\t--setenv=SX_HZ=" + std::to_string(r) +
               "\t--setenv=GAMESCOPE_BIN=" + (run / "strevalix-gamescope-bin").string() +
               "\t--setenv=DRM_MODE=cvt\t--setenv=CUSTOM_REFRESH_RATES=" + std::to_string(r) +
               "\t--\t" + (bin / "gamescope-session-plus").string() + "\tsteam";
    }
    // The returned copy is made before the guard lets go, so the caller can compare it without the
    // lock.
    std::vector<std::string> stopped() {
        std::lock_guard l(gs::STOPPED_AUTOLOGIN.mutex);
        return gs::STOPPED_AUTOLOGIN.value;
    }
    std::optional<gs::SessionState> managed() {
        std::lock_guard l(gs::MANAGED_SESSION.mutex);
        return gs::MANAGED_SESSION.value;
    }
    bool took_over() {
        std::lock_guard l(gs::STEAMOS_TOOK_OVER.mutex);
        return gs::STEAMOS_TOOK_OVER.value;
    }
    bool pending() {
        std::lock_guard l(gs::PENDING_RESTORE.mutex);
        return gs::PENDING_RESTORE.value.has_value();
    }
    // Kept as a member so that the socket goes on listening for the whole test; once closed, its
    // file alone would not count as a live socket.
    strevalix_host::UniqueFd live;
};

TEST_F(Managed, SessionPlusLaunchesThenReusesThenRelaunches) {
    {
        // An hour ahead, so the deadline cannot run out during the test and only the create can
        // have cleared it.
        std::lock_guard l(gs::PENDING_RESTORE.mutex);
        gs::PENDING_RESTORE.value = std::chrono::steady_clock::now() + 1h;
    }
    vdtest::LogCapture logs;
    const Mode first{1920, 1080, 0};
    auto out = gs::create_managed_session("steam", first);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->node_id, 64u);
    // The output reports the mode as asked for, with its 0 Hz, although the launcher is given 1.
    EXPECT_EQ(out->mode, first);
    // No keepalive: the session is ended by stopping its unit by name, from a later create or from
    // the restore, and not by dropping the output.
    EXPECT_TRUE(out->keepalive.empty());
    EXPECT_FALSE(pending()) << "a create cancels the pending restore";
    // The order matters. The TV's unit is looked up and stopped first, then the host's own unit,
    // even though none is managed yet: systemd-run cannot start a unit whose name is still in use.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{
                  kListUnits, "systemctl\t--user\tstop\tgamescope-session-plus@steam.service",
                  "systemctl\t--user\tstop\tstrevalix-gamescope", systemd_run_call(first, 1)}));
    EXPECT_EQ(stopped(), std::vector<std::string>{"gamescope-session-plus@steam.service"});
    EXPECT_EQ(managed(), gs::SessionState{first});

    // The wrapper, byte for byte, executable.
    const std::string wrapper = vdtest::read_file((run / "strevalix-gamescope-bin").string());
    EXPECT_EQ(wrapper,
              "#!/bin/sh\nexec /usr/bin/gamescope --nested-refresh \"${SX_HZ:-60}\" \"$@\"\n");
    EXPECT_EQ(wrapper.size(), 71u);
    struct stat st {};
    ASSERT_EQ(::stat((run / "strevalix-gamescope-bin").c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The launcher ran with the unit's environment.
    const std::string launcher_env = get("launcher.env");
    for (const std::string kv : {"BACKEND=headless", "SCREEN_WIDTH=1920", "SCREEN_HEIGHT=1080",
                                 "SX_HZ=1", "DRM_MODE=cvt", "CUSTOM_REFRESH_RATES=1"}) {
        // The line break closes the match, so "SX_HZ=1" does not pass for a value such as 144.
        EXPECT_NE(launcher_env.find(kv + "\n"), std::string::npos) << kv;
    }
    EXPECT_EQ(get("launcher.args"), "steam\n");
    // A successful create also points the input relay at the session's socket; no separate call is
    // needed.
    EXPECT_EQ(vdtest::read_file((run / "strevalix-gamescope-ei").string()),
              (run / "gamescope-0-ei").string());

    // Same mode, node still live: reused; the autologin unit is still stopped.
    clear_calls();
    auto again = gs::create_managed_session("steam", first);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->node_id, 64u);
    // The "units" file still lists the autologin unit, so it is stopped again. What is missing
    // from the list is the point: no stop of the host's unit and no systemd-run.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{
                  kListUnits, "systemctl\t--user\tstop\tgamescope-session-plus@steam.service"}));
    bool reused = false;
    // The capture has been open since the first create, so the reuse message is looked for among
    // all the lines and not at a fixed position.
    for (const auto& line : logs.lines()) {
        reused |= line.find(
                      "gamescope session: reusing the running session (same mode — no Steam "
                      "restart) node_id=64 w=1920 h=1080 hz=0") != std::string::npos;
    }
    EXPECT_TRUE(reused);

    // Another mode: the host's unit is stopped and launched again. No
    // autologin unit runs now, so the earlier list stays.
    fs::remove(state / "units");
    clear_calls();
    const Mode second{1280, 800, 90};
    auto third = gs::create_managed_session("steam", second);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(calls(),
              (std::vector<std::string>{kListUnits, "systemctl\t--user\tstop\tstrevalix-gamescope",
                                        systemd_run_call(second, 90)}));
    EXPECT_EQ(stopped(), std::vector<std::string>{"gamescope-session-plus@steam.service"});
    EXPECT_EQ(managed(), gs::SessionState{second});

    // Same mode but the node is gone: relaunched.
    fs::remove(state / "pw.json");
    // Both node files have to go so that no gamescope node can be found, neither for the reuse
    // check nor after the relaunch. The recorded mode still matches, which shows that an equal
    // mode is not enough for reuse.
    fs::remove(state / "pw-session.json");
    clear_calls();
    auto fourth = gs::create_managed_session("steam", second);
    ASSERT_FALSE(fourth);
    EXPECT_EQ(
        fourth.error().message(),
        "gamescope-session-plus 'steam' did not publish a Video/Source node within 45s (Steam "
        "failed to start? — `journalctl --user -u strevalix-gamescope`)");
    // The second stop is the cleanup after the wait for the node failed. Without it the unit would
    // go on running with no session recorded for it.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{kListUnits, "systemctl\t--user\tstop\tstrevalix-gamescope",
                                        systemd_run_call(second, 90),
                                        "systemctl\t--user\tstop\tstrevalix-gamescope"}));
    // The failed create leaves no recorded mode, so the next one with the same mode launches again
    // instead of trying to reuse.
    EXPECT_EQ(managed(), std::nullopt);
    EXPECT_FALSE(fs::exists(run / "strevalix-gamescope-ei")) << "stopping the unit drops the relay";
}

TEST_F(Managed, SessionPlusFailures) {
    // The launch gets broken in three places, working backwards: systemd-run exits with 3, then it
    // cannot be run at all, then the wrapper it would use cannot be written.
    put("systemd-run.exit", "3");
    auto out = gs::create_managed_session("steam", {1280, 720, 60});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "`systemd-run --user` failed to start the gamescope session (exit exit status: 3)");
    EXPECT_EQ(managed(), std::nullopt);

    fs::remove(bin / "systemd-run");
    vars.set("PATH", bin.string());
    out = gs::create_managed_session("steam", {1280, 720, 60});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with(
        "launch gamescope-session-plus via `systemd-run --user` (is the user systemd manager up "
        "with XDG_RUNTIME_DIR + DBUS_SESSION_BUS_ADDRESS set?): "))
        << out.error().message();

    // A directory in the wrapper's place cannot be overwritten by a file, whoever runs the test.
    // systemd-run is still missing here, yet the wrapper's error is the one reported: the wrapper
    // is written before the launch is tried.
    fs::remove(run / "strevalix-gamescope-bin");
    fs::create_directory(run / "strevalix-gamescope-bin");
    out = gs::create_managed_session("steam", {1280, 720, 60});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with(
        "write GAMESCOPE_BIN wrapper " + (run / "strevalix-gamescope-bin").string() + ": "))
        << out.error().message();
}

TEST_F(Managed, BothMarkersTakeTheSessionPlusPath) {
    fs::create_directories(root / "sys");
    // The fixture already has the gamescope-session-plus launcher in its bin directory; this adds
    // the SteamOS marker beside it.
    vdtest::write_file((root / "sys/steamos-marker").string(), "");
    auto out = gs::create_managed_session("steam", {1280, 720, 60});
    ASSERT_TRUE(out) << out.error().message();
    // That systemd-run left its environment behind proves which path ran. The two checks after it
    // make sure the SteamOS path was not started as well, since its flag would steer a later
    // restore into the wrong branch.
    EXPECT_TRUE(has("systemd-run.env"));
    EXPECT_FALSE(took_over());
    EXPECT_FALSE(fs::exists(gs::steamos_dropin_path()));
}

// Turns the managed setup into a SteamOS one. The marker alone is not enough: with the
// session-plus launcher present that path wins, so the launcher is removed. The node has id 88
// here, so a test can tell it from the session-plus node 64.
class SteamOs : public Managed {
  protected:
    void SetUp() override {
        Managed::SetUp();
        fs::create_directories(root / "sys");
        vdtest::write_file((root / "sys/steamos-marker").string(), "");
        fs::remove(bin / "gamescope-session-plus");
        put("pw-steamos.json", pw_node_json(88, "gamescope", "Video/Source"));
    }
    // Spelled out from the home directory rather than taken from steamos_dropin_path(), so the
    // tests check the place as well as the content.
    fs::path dropin() const {
        return home / ".config/systemd/user/gamescope-session.service.d/zz-strevalix-headless.conf";
    }
};

TEST_F(SteamOs, TakesOverTheStockSessionHeadless) {
    vdtest::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    auto out = gs::create_managed_session("steam", {2560, 1440, 0});
    ASSERT_TRUE(out) << out.error().message();
    // No log of our own gamescope: the node comes from PipeWire at the deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(out->node_id, 88u);
    EXPECT_TRUE(out->keepalive.empty());
    // The reload has to come before the restart: systemd reads a new drop-in only when it reloads,
    // and the restarted session would otherwise come up with its old environment. No autologin
    // unit is listed or stopped on this path.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"systemctl\t--user\tdaemon-reload",
                                        "systemctl\t--user\trestart\tgamescope-session.target"}));
    // The takeover is noted in its own flag while the autologin list stays empty. The restore
    // chooses its branch by this flag.
    EXPECT_TRUE(took_over());
    EXPECT_EQ(managed(), (gs::SessionState{{2560, 1440, 0}}));
    EXPECT_TRUE(stopped().empty());

    const fs::path shim = run / "strevalix-gsbin" / "gamescope";
    const std::string shim_text = vdtest::read_file(shim.string());
    // The shim drops the options that would set size or output, each together with its value
    // (shift 2), and keeps the rest in an array so that arguments with blanks survive. Its own
    // options go in front of the kept ones.
    EXPECT_EQ(shim_text,
              "#!/bin/bash\n"
              "W=\"${SX_W:-1920}\"; H=\"${SX_H:-1080}\"; HZ=\"${SX_HZ:-60}\"\n"
              "keep=()\n"
              "while [ $# -gt 0 ]; do\n"
              "  case \"$1\" in\n"
              "    --generate-drm-mode|-w|-h|-W|-H|-O|--prefer-output) shift 2;;\n"
              "    *) keep+=(\"$1\"); shift;;\n"
              "  esac\n"
              "done\n"
              "exec /usr/bin/gamescope --backend headless -W \"$W\" -H \"$H\" -w \"$W\" -h \"$H\" "
              "-r \"$HZ\" \"${keep[@]}\"\n");
    EXPECT_EQ(shim_text.size(), 318u);
    struct stat st {};
    ASSERT_EQ(::stat(shim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The shim directory comes first in PATH, so the session finds the shim under the name
    // gamescope before the real one in /usr/bin. The requested 0 Hz becomes SX_HZ=1 here, while
    // the recorded mode above keeps the 0.
    EXPECT_EQ(vdtest::read_file(dropin().string()),
              "[Service]\nEnvironment=\"PATH=" + (run / "strevalix-gsbin").string() +
                  ":/usr/bin:/bin:/usr/local/bin\"\nEnvironment=\"SX_W=2560\"\n"
                  "Environment=\"SX_H=1440\"\nEnvironment=\"SX_HZ=1\"\n");

    // Same mode with a live node: reused, nothing restarted.
    clear_calls();
    auto again = gs::create_managed_session("steam", {2560, 1440, 0});
    ASSERT_TRUE(again) << again.error().message();
    // Not even a daemon-reload: reuse is decided before the drop-in is touched.
    EXPECT_TRUE(calls().empty()) << joined(calls());
}

// systemd expands '%' specifiers, splits Environment= at blanks and reads
// one setting a line: the runtime directory reaches the drop-in as one
// quoted assignment, and a line break in it is refused.
TEST_F(SteamOs, DropInQuotesTheRuntimeDirAndRefusesLineBreaks) {
    // One directory name with each troublesome character: a percent sign, blanks, double quotes
    // and a backslash.
    const fs::path odd = root / "run %h \"q\" \\b";
    fs::create_directories(odd);
    vars.set("XDG_RUNTIME_DIR", odd.string());
    auto out = gs::create_managed_session("steam", {1280, 720, 60});
    ASSERT_TRUE(out) << out.error().message();
    // Traced through the escaping: %h becomes %%h, each double quote gets a backslash before it,
    // and the single backslash before the b is doubled. The blanks stay as they are, because the
    // whole assignment is quoted.
    const std::string shim_dir = root.string() + "/run %%h \\\"q\\\" \\\\b/strevalix-gsbin";
    EXPECT_EQ(vdtest::read_file(dropin().string()),
              "[Service]\nEnvironment=\"PATH=" + shim_dir +
                  ":/usr/bin:/bin:/usr/local/bin\"\nEnvironment=\"SX_W=1280\"\n"
                  "Environment=\"SX_H=720\"\nEnvironment=\"SX_HZ=60\"\n");

    // Written out as it is, this name would end the Environment line and add a section header and
    // a setting of its own. The slashes in it make several directory levels, which
    // create_directories makes in one go.
    const fs::path broken = root / "run\n[Service]\nExecStartPre=/bin/touch pwned";
    fs::create_directories(broken);
    vars.set("XDG_RUNTIME_DIR", broken.string());
    // The first create left its drop-in here. It has to go, or the check below could not tell an
    // old file from a newly written one.
    fs::remove(dropin());
    clear_calls();
    // The size differs from the running session's 1280x720, so the create cannot answer by reuse
    // and has to reach the drop-in.
    auto refused = gs::create_managed_session("steam", {1920, 1080, 60});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("write drop-in " + dropin().string() +
                                                      ": the shim directory \""))
        << refused.error().message();
    EXPECT_NE(refused.error().message().find("holds a control character"), std::string::npos);
    EXPECT_FALSE(fs::exists(dropin()));
    // The refusal comes before any systemctl call, so the running session is left undisturbed.
    EXPECT_TRUE(calls().empty()) << joined(calls());
}

TEST_F(SteamOs, TheShimRunsGamescopeHeadlessAtTheClientsSize) {
    auto out = gs::create_managed_session("steam", {1280, 800, 40});
    ASSERT_TRUE(out) << out.error().message();
    // Run the shim as the session would, with a recorder in place of the
    // real gamescope.
    const std::string shim = vdtest::read_file((run / "strevalix-gsbin/gamescope").string());
    std::string patched = shim;
    const std::string real = "exec /usr/bin/gamescope ";
    // The exec of the real program becomes a printf that prints each argument on a line of its
    // own. If the shim's text no longer held that exec, find would return npos and replace would
    // throw, so the test cannot pass unnoticed.
    patched.replace(patched.find(real), real.size(), "printf '%s\\n' ");
    vdtest::write_file((root / "shim-check").string(), patched, 0755);
    strevalix_host::proc::Command cmd;
    // A mix of options to drop and to keep. Seven go together with their values, such as -W 3840
    // and --prefer-output HDMI-A-1; what must survive in order is -e, --steam and -R /run/sock.
    // The -e directly before --steam shows that a kept option does not swallow its neighbour.
    cmd.argv = {(root / "shim-check").string(),
                "-w",
                "1280",
                "-W",
                "3840",
                "--prefer-output",
                "HDMI-A-1",
                "--generate-drm-mode",
                "fixed",
                "-O",
                "x",
                "-e",
                "--steam",
                "-h",
                "800",
                "-H",
                "2160",
                "-R",
                "/run/sock"};
    // These are the values the drop-in gives the session for a client at 1280x800 and 40 Hz.
    cmd.env = {"PATH=/usr/bin:/bin", "SX_W=1280", "SX_H=800", "SX_HZ=40"};
    auto r = strevalix_host::proc::run_capture(cmd);
    ASSERT_TRUE(r && r->status.success());
    // The client's size appears as both the output size (-W, -H) and the inner size (-w, -h). The
    // 3840 and 2160 from the command line are gone.
    EXPECT_EQ(
        r->out,
        "--backend\nheadless\n-W\n1280\n-H\n800\n-w\n1280\n-h\n800\n-r\n40\n-e\n--steam\n-R\n/"
        "run/sock\n");
}

TEST_F(SteamOs, NoNodeStillRecordsTheTakeover) {
    // The restart itself still works; only the node that should follow it is missing.
    fs::remove(state / "pw-steamos.json");
    auto out = gs::create_managed_session("steam", {1280, 720, 60});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "SteamOS headless gamescope node did not appear within 30s after restarting "
              "gamescope-session.target — check `journalctl --user -u gamescope-session.service`");
    // The drop-in is written and the session restarted by the time the wait fails, so the takeover
    // has to stay on record or no restore would undo it. The mode is not recorded, so a retry does
    // not mistake this for a running session.
    EXPECT_TRUE(took_over());
    EXPECT_EQ(managed(), std::nullopt);
    // The TV is not left headless until some later stream ends: the
    // debounced restore is armed.
    EXPECT_TRUE(pending());
}

// ---- The restore ----

class Restore : public Managed {
  protected:
    // This and the two setters below write the shared state directly, so a restore can be tested
    // on its own, even in combinations a single create would not leave behind.
    void take_over_autologin(std::vector<std::string> units) {
        std::lock_guard l(gs::STOPPED_AUTOLOGIN.mutex);
        gs::STOPPED_AUTOLOGIN.value = std::move(units);
    }
    void take_over_steamos() {
        std::lock_guard l(gs::STEAMOS_TOOK_OVER.mutex);
        gs::STEAMOS_TOOK_OVER.value = true;
    }
    void set_managed() {
        std::lock_guard l(gs::MANAGED_SESSION.mutex);
        gs::MANAGED_SESSION.value = gs::SessionState{{1920, 1080, 60}};
    }
    // Reads the recorded calls afresh each time, so it can be polled while the worker runs in
    // another thread.
    std::size_t count_calls(const std::string& call) {
        std::size_t n = 0;
        for (const auto& c : calls()) n += c == call;
        return n;
    }
    // From here on the stand-in user manager keeps its running units;
    // UNITS run now.
    void track_units(const std::string& units) {
        put("track-units", "");
        put("running", units);
    }
    std::vector<std::string> running_units() const { return split(get("running"), '\n'); }
    // After a client came back during a restore: the host's session runs
    // alone and the TV's unit is owed to it, so that the restore once the
    // client has gone brings back exactly the TV's session.
    void expect_only_the_managed_session_then_the_tv_session() {
        const std::vector<std::string> tv{"gamescope-session-plus@steam.service"};
        // Looked at before the restore below changes it. An extra unit here would mean that the
        // TV's session and the host's run side by side.
        EXPECT_EQ(running_units(), std::vector<std::string>{"strevalix-gamescope"})
            << joined(calls());
        EXPECT_EQ(stopped(), tv);
        // Called directly, without the worker and its debounce, so the result can be checked at
        // once.
        gs::do_restore_tv_session();
        EXPECT_EQ(running_units(), tv) << joined(calls());
        EXPECT_EQ(managed(), std::nullopt);
    }
};

TEST_F(Restore, NothingTakenOverSchedulesNothing) {
    vdtest::LogCapture logs;
    // With nothing owed to the TV there is no deadline and no log line, so a stream that took
    // nothing over leaves no trace here.
    gs::schedule_restore_tv_session();
    EXPECT_FALSE(pending());
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Restore, SessionPlusStartsTheStoppedUnitsAgain) {
    // No live session and a live gamescope one are treated alike: neither is a desktop that the TV
    // session would disturb.
    for (const auto& kind : {std::optional<SessionKind>(), std::optional(SessionKind::Gamescope)}) {
        live_kind = kind;
        take_over_autologin(
            {"gamescope-session-plus@steam.service", "gamescope-session-plus@b.service"});
        set_managed();
        // The relay file is made by hand so that its removal along with the unit can be seen.
        vdtest::write_file((run / "strevalix-gamescope-ei").string(), "/x");
        clear_calls();
        vdtest::LogCapture logs;
        gs::do_restore_tv_session();
        // The host's unit is stopped before any TV unit starts, so the two do not compete, and the
        // units come back in the order of the list.
        EXPECT_EQ(calls(), (std::vector<std::string>{
                               "systemctl\t--user\tstop\tstrevalix-gamescope",
                               "systemctl\t--user\tstart\tgamescope-session-plus@steam.service",
                               "systemctl\t--user\tstart\tgamescope-session-plus@b.service"}));
        // The list is emptied once its units are started; a second restore would otherwise start
        // them again.
        EXPECT_TRUE(stopped().empty());
        EXPECT_EQ(managed(), std::nullopt);
        EXPECT_FALSE(fs::exists(run / "strevalix-gamescope-ei"));
        // One line for each of the two units and nothing else.
        ASSERT_EQ(logs.lines().size(), 2u);
        EXPECT_TRUE(logs.lines()[0].ends_with(
            "restored the TV's autologin gaming session (debounce "
            "elapsed, no client) unit=gamescope-session-plus@steam.service\n"))
            << logs.lines()[0];
    }
    // An empty list: nothing at all, the host's unit keeps running.
    set_managed();
    clear_calls();
    gs::do_restore_tv_session();
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(managed().has_value());
}

TEST_F(Restore, SessionPlusWithADesktopActiveForgetsTheUnits) {
    // Any of the three desktop kinds means that someone is using the machine itself, so starting
    // the gaming session would take the screen away.
    for (const auto kind : {SessionKind::Kde, SessionKind::Gnome, SessionKind::Wlroots}) {
        live_kind = kind;
        take_over_autologin({"gamescope-session-plus@steam.service"});
        clear_calls();
        vdtest::LogCapture logs;
        gs::do_restore_tv_session();
        // The host's unit is still stopped; only the starting of the TV's unit is left out.
        EXPECT_EQ(calls(),
                  std::vector<std::string>{"systemctl\t--user\tstop\tstrevalix-gamescope"});
        // The units are forgotten and not put off: a later restore does not bring them back once
        // the desktop has gone.
        EXPECT_TRUE(stopped().empty());
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_TRUE(logs.lines()[0].ends_with(
            "gamescope: a desktop session is active — not restoring the TV gaming session\n"));
    }
}

TEST_F(Restore, SteamOsRemovesTheDropInAndHandlesOnlyItsBranch) {
    for (const bool desktop : {false, true}) {
        live_kind = desktop ? std::optional(SessionKind::Gnome) : std::nullopt;
        fs::create_directories(gs::steamos_dropin_path().parent_path());
        vdtest::write_file(gs::steamos_dropin_path().string(), "[Service]\n");
        take_over_steamos();
        // Both takeovers are on record at once, to show that the SteamOS flag comes first and that
        // one restore handles one branch only.
        take_over_autologin({"gamescope-session-plus@steam.service"});
        set_managed();
        clear_calls();
        gs::do_restore_tv_session();
        // The reload is needed in both cases, because systemd keeps using the removed drop-in
        // until then. The restart would bring the gaming session up on the TV, so it is left out
        // while a desktop is active.
        std::vector<std::string> want{"systemctl\t--user\tdaemon-reload"};
        if (!desktop) want.push_back("systemctl\t--user\trestart\tgamescope-session.target");
        EXPECT_EQ(calls(), want) << desktop;
        EXPECT_FALSE(fs::exists(gs::steamos_dropin_path()));
        EXPECT_FALSE(took_over());
        EXPECT_EQ(managed(), std::nullopt);
        EXPECT_EQ(stopped(), std::vector<std::string>{"gamescope-session-plus@steam.service"})
            << "the autologin list waits for a later restore";
        // Cleared so that the restore after the loop has the SteamOS takeover alone to deal with.
        take_over_autologin({});
    }
    // Without a drop-in file the restore still goes on.
    take_over_steamos();
    // The last pass left a GNOME desktop in place, which would hold back the restart. Without it
    // two calls are expected, the reload and the restart, even though there is no drop-in to
    // remove.
    live_kind.reset();
    clear_calls();
    gs::do_restore_tv_session();
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(Restore, TheRestoreWaitsForACreateHoldingTheManagedSession) {
    take_over_steamos();
    // The test plays the create here by holding the mutex a create holds. A restore therefore has
    // to take this one first and STEAMOS_TOOK_OVER after it; the opposite order could leave the
    // two waiting for each other.
    std::unique_lock managed_lock(gs::MANAGED_SESSION.mutex);
    std::atomic<bool> done{false};
    std::thread restore([&] {
        gs::do_restore_tv_session();
        done = true;
    });
    // While the restore waits for the managed session it holds nothing a
    // create needs: a create holding MANAGED_SESSION can still take
    // STEAMOS_TOOK_OVER, and nothing was undone yet.
    std::this_thread::sleep_for(200ms);
    {
        // try_to_lock turns a mutex held by the restore into a failed check, where a plain lock
        // would hang the test. The flag must still be set, because the restore may clear it only
        // once it has the managed session.
        std::unique_lock l(gs::STEAMOS_TOOK_OVER.mutex, std::try_to_lock);
        EXPECT_TRUE(l.owns_lock());
        EXPECT_TRUE(gs::STEAMOS_TOOK_OVER.value);
    }
    EXPECT_FALSE(done) << "the restore waits for the managed session";
    EXPECT_TRUE(calls().empty());
    managed_lock.unlock();
    // After the join the calls and the flag can be read without racing the restore.
    restore.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(took_over());
    EXPECT_EQ(calls().front(), "systemctl\t--user\tdaemon-reload");
}

// A client reconnects just as the restore falls due: the worker has taken
// the deadline but not yet acted. Whatever the order from there on, the
// reconnected client keeps its session and the TV session is not started.
TEST_F(Restore, AReconnectAtTheDeadlineKeepsTheNewSession) {
    const Mode mode{1920, 1080, 60};
    // Tracking starts before the first create, so that its stop and launch already move units in
    // and out of the running list.
    track_units("gamescope-session-plus@steam.service\n");
    auto first = gs::create_managed_session("steam", mode);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(stopped(), std::vector<std::string>{"gamescope-session-plus@steam.service"});
    ASSERT_EQ(running_units(), std::vector<std::string>{"strevalix-gamescope"});

    // Declared before the lock below on purpose. Locals are destroyed in reverse order, so when an
    // ASSERT leaves the test early the mutex is free before the worker is ended; a worker stalled
    // on it could not finish otherwise.
    auto worker = gs::start_restore_worker();
    // Holding the managed session stalls any restore at its first step.
    std::unique_lock managed_lock(gs::MANAGED_SESSION.mutex);
    // Called with the managed session held, so scheduling must not take that mutex itself. For the
    // same reason managed() cannot be used until the unlock below.
    gs::schedule_restore_tv_session();
    const auto limit = std::chrono::steady_clock::now() + 60s;
    // The deadline disappears when the worker takes it, which is the moment this test is after.
    // The 60 s limit only keeps a worker that never does so from hanging the test.
    while (pending() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(pending()) << "the worker did not take the deadline";
    clear_calls();

    // Read before the thread starts; read later, the count might already include the reconnect,
    // and the wait for it to change would never end.
    const auto creates_before = gs::managed_create_count();
    // The outer optional is filled by the thread and read only after the join. The inner result
    // then tells a failed create from a successful one.
    std::optional<strevalix_host::Result<strevalix_host::vdisplay::VirtualOutput>> again;
    std::thread reconnect([&] { again = gs::create_managed_session("steam", mode); });
    // Let the create cancel the restore before the managed session is free.
    while (gs::managed_create_count() == creates_before) std::this_thread::sleep_for(1ms);
    // Gives the create time to queue for the mutex beside the worker. Which of them gets it first
    // is not fixed, and the checks below hold for both orders.
    std::this_thread::sleep_for(100ms);
    managed_lock.unlock();
    reconnect.join();
    ASSERT_TRUE(again && *again) << (again && !*again ? (*again).error().message() : "");
    // The worker is done with this deadline once it can take the lock.
    std::this_thread::sleep_for(300ms);
    { std::lock_guard settle(gs::MANAGED_SESSION.mutex); }

    // A stop of the TV's unit would be fine here, since a create may repeat it. What must not
    // appear is a stop of the host's unit or a start of any unit.
    for (const auto& call : calls()) {
        EXPECT_NE(call, "systemctl\t--user\tstop\tstrevalix-gamescope") << joined(calls());
        EXPECT_FALSE(call.starts_with("systemctl\t--user\tstart\t")) << joined(calls());
    }
    EXPECT_EQ(managed(), (gs::SessionState{mode}));
    EXPECT_EQ(stopped(), std::vector<std::string>{"gamescope-session-plus@steam.service"})
        << "the stopped session is still owed to the TV";
    expect_only_the_managed_session_then_the_tv_session();
}

// The restore has already begun when the client reconnects: it runs to its
// end, and the create then stops the TV session the restore started again
// and brings the host's session up again instead of handing out the one
// being torn down.
TEST_F(Restore, AReconnectDuringARestoreRelaunchesAfterIt) {
    const Mode mode{1920, 1080, 60};
    track_units("gamescope-session-plus@steam.service\n");
    auto first = gs::create_managed_session("steam", mode);
    ASSERT_TRUE(first) << first.error().message();

    auto worker = gs::start_restore_worker();
    gs::schedule_restore_tv_session();
    // Holding the autologin list stalls a running restore in its middle.
    std::unique_lock list_lock(gs::STOPPED_AUTOLOGIN.mutex);
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (pending() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(pending());
    std::this_thread::sleep_for(100ms);  // the restore reaches the list
    clear_calls();

    std::optional<strevalix_host::Result<strevalix_host::vdisplay::VirtualOutput>> again;
    std::thread reconnect([&] { again = gs::create_managed_session("steam", mode); });
    // Time for the create to run up against the restore, which is still stalled on the list and
    // has not finished.
    std::this_thread::sleep_for(300ms);
    list_lock.unlock();
    reconnect.join();
    ASSERT_TRUE(again && *again) << (again && !*again ? (*again).error().message() : "");
    // Anything the restore still had to do is done by now.
    std::this_thread::sleep_for(500ms);
    { std::lock_guard settle(gs::MANAGED_SESSION.mutex); }
    // One copy for both searches: the iterators compared below have to belong to the same vector.
    const auto all = calls();
    // The last thing done to the host's unit is starting it.
    const auto last_stop =
        std::find(all.rbegin(), all.rend(), "systemctl\t--user\tstop\tstrevalix-gamescope");
    const auto last_run = std::find_if(all.rbegin(), all.rend(), [](const std::string& c) {
        return c.starts_with("systemd-run\t");
    });
    // At least one launch must be there. A create that reused the session being torn down would
    // leave none.
    ASSERT_NE(last_run, all.rend()) << joined(all);
    // With reverse iterators the smaller one is the later call. For a stop followed by a launch,
    // the launch is at distance 0 from rbegin and the stop at 1, so 0 < 1 passes; the other way
    // round the session would have been stopped after its launch.
    EXPECT_TRUE(last_stop == all.rend() || last_run < last_stop) << joined(all);
    EXPECT_EQ(managed(), (gs::SessionState{mode}));
    expect_only_the_managed_session_then_the_tv_session();
}

TEST_F(Restore, WorkerRestoresOnceAfterTheLastSessionEnd) {
    take_over_autologin({"gamescope-session-plus@steam.service"});
    const std::string start_call = "systemctl\t--user\tstart\tgamescope-session-plus@steam.service";
    auto worker = gs::start_restore_worker();
    ASSERT_TRUE(worker.running());
    vdtest::LogCapture logs;
    gs::schedule_restore_tv_session();
    EXPECT_TRUE(pending());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.lines()[0].ends_with(
        "gamescope: scheduled debounced TV-session restore (cancelled if a "
        "client reconnects) secs=1\n"))
        << logs.lines()[0];
    // A second session ends 0.8 of the debounce later: the restore moves out.
    std::this_thread::sleep_for(800ms);
    // Scheduling again replaces the deadline and does not add a second one: the first was due at
    // 1.0 s, the new one is due at 1.8 s.
    gs::schedule_restore_tv_session();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(count_calls(start_call), 0u) << "1.4 s after the first end, 0.6 s after the second";
    // Due 0.4 s from here; a loaded machine may take longer to run it.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (count_calls(start_call) == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(count_calls(start_call), 1u);
    // The worker clears the deadline it has served, so it does not act on it again.
    EXPECT_FALSE(pending());
    // Longer than the 1 s debounce, so a leftover deadline from either session end would have
    // shown itself by now.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(count_calls(start_call), 1u) << "once";
}

TEST_F(Restore, AReconnectCancelsThePendingRestore) {
    auto first = gs::create_managed_session("steam", {1920, 1080, 60});
    ASSERT_TRUE(first) << first.error().message();
    auto worker = gs::start_restore_worker();
    gs::schedule_restore_tv_session();
    ASSERT_TRUE(pending());
    // Half of the 1 s debounce: the restore is pending but not yet due when the client returns.
    std::this_thread::sleep_for(500ms);
    auto again = gs::create_managed_session("steam", {1920, 1080, 60});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(pending());
    // Cleared after the second create, so its own systemctl calls do not count and any call from
    // here on would be the worker's.
    clear_calls();
    // The cancelled deadline would fall due about 0.5 s into this wait, which leaves a full second
    // for a late worker to give itself away.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(calls().empty()) << joined(calls());
    EXPECT_EQ(managed(), (gs::SessionState{{1920, 1080, 60}}));
}

TEST_F(Restore, DroppingTheTokenEndsTheWorker) {
    take_over_autologin({"gamescope-session-plus@steam.service"});
    auto& timings = gs::settings().timings;
    // Lengthened before the worker starts, so that a quick end, under 2.5 s, can be told from one
    // that waited out the 3 s debounce.
    timings.restore_debounce = 3s;
    // Held in an optional so that the token can be dropped in the middle of the test and not only
    // at its end.
    std::optional<gs::RestoreWorker> worker(gs::start_restore_worker());
    gs::schedule_restore_tv_session();
    const auto start = std::chrono::steady_clock::now();
    worker.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "ending waited for the restore";
    // Half a second past the time the restore was due, counted from the moment before the token
    // was dropped.
    std::this_thread::sleep_until(start + 3500ms);
    // Ending the worker neither runs the restore early nor clears its deadline; the debt to the TV
    // stays on record.
    EXPECT_TRUE(pending()) << "nobody restores after the worker ended";
    EXPECT_TRUE(calls().empty());
}

}  // namespace
