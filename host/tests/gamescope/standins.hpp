// A private little system for the gamescope back-end tests: a runtime
// directory, a HOME, and stand-ins on PATH for the programs the back-end
// drives (gamescope, systemctl, systemd-run, pw-dump, the
// gamescope-session-plus launcher). The stand-ins record how they were
// called into the state directory and answer from files there, so a test
// sets up a situation by writing files and reads back exact argv and
// environment.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../vdisplay/support.hpp"
#include "env_guard.hpp"
#include "util/unique_fd.hpp"
#include "vdisplay/linux/gamescope_paths.hpp"
#include "vdisplay/linux/gamescope_session.hpp"

namespace gstest {

namespace fs = std::filesystem;
using strevalix_host::vdisplay::SessionKind;
namespace gs = strevalix_host::vdisplay::gamescope;

// Every call of systemctl and systemd-run, one line each, arguments joined
// by tabs. systemctl answers `list-units` from state/units, or, when
// state/track-units exists, keeps the user manager's running units in
// state/running (one a line: `start` adds, `stop` removes, a successful
// systemd-run adds its --unit) and answers from there; restarting a
// gaming-session unit runs a process that looks like gamescope at the size
// given by set-environment and publishes state/pw-relaunched.json; restarting
// the SteamOS target publishes state/pw-steamos.json.
inline constexpr const char* kSystemctl = R"SH(#!/bin/bash
S="$(dirname "$0")/../state"
(IFS=$'\t'; printf '%s\n' "systemctl	$*") >> "$S/calls"
[ "$1" = --user ] || exit 0
R="$S/running"
tracked() { [ -f "$S/track-units" ]; }
tracked && { exec 9>>"$S/units.lock"; flock 9; }
case "$2" in
  list-units)
    if tracked; then
      grep '^gamescope-session-plus@' "$R" 2>/dev/null | sed 's/$/ loaded active running Steam/'
    else
      [ -f "$S/units" ] && cat "$S/units"
    fi ;;
  start) tracked && { grep -qxF "$3" "$R" 2>/dev/null || echo "$3" >> "$R"; } ;;
  stop) tracked && { grep -vxF "$3" "$R" > "$R.new"; mv "$R.new" "$R"; } ;;
  set-environment) shift 2; for kv in "$@"; do echo "$kv" >> "$S/userenv"; done ;;
  restart)
    if [ "$3" = gamescope-session.target ]; then
      [ -f "$S/pw-steamos.json" ] && cp "$S/pw-steamos.json" "$S/pw.json"
    elif [[ "$3" == gamescope-session-plus@* ]]; then
      [ -f "$S/box.pid" ] && kill -9 "$(cat "$S/box.pid")" 2>/dev/null
      W=$(grep '^SCREEN_WIDTH=' "$S/userenv" | tail -1 | cut -d= -f2)
      H=$(grep '^SCREEN_HEIGHT=' "$S/userenv" | tail -1 | cut -d= -f2)
      bash -c 'exec -a /usr/bin/gamescope /usr/bin/python3 -c "import time; time.sleep(120)" -W "$1" -H "$2"' \
        sh "$W" "$H" </dev/null >/dev/null 2>&1 &
      echo $! > "$S/box.pid"
      [ -f "$S/pw-relaunched.json" ] && cp "$S/pw-relaunched.json" "$S/pw.json"
    fi ;;
esac
exit 0
)SH";

// Records its call and environment; exits with state/systemd-run.exit (0
// when absent); on success runs the command after "--" with the --setenv
// values, as the user manager would, in the background.
inline constexpr const char* kSystemdRun = R"SH(#!/bin/bash
S="$(dirname "$0")/../state"
(IFS=$'\t'; printf '%s\n' "systemd-run	$*") >> "$S/calls"
env > "$S/systemd-run.env"
code=0; [ -f "$S/systemd-run.exit" ] && code=$(cat "$S/systemd-run.exit")
[ "$code" = 0 ] || exit "$code"
envs=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  case "$1" in
    --setenv=*) envs+=("${1#--setenv=}") ;;
    --unit=*)
      u="${1#--unit=}"
      [ -f "$S/track-units" ] &&
        (flock 9; grep -qxF "$u" "$S/running" 2>/dev/null || echo "$u" >> "$S/running") 9>>"$S/units.lock" ;;
  esac
  shift
done
shift
env -i "${envs[@]}" "$@" </dev/null >/dev/null 2>&1
exit 0
)SH";

// The launcher: records its arguments and environment, publishes
// state/pw-session.json as the PipeWire graph.
inline constexpr const char* kLauncher = R"SH(#!/bin/bash
S="$(dirname "$0")/../state"
printf '%s\n' "$@" > "$S/launcher.args"
env | sort > "$S/launcher.env"
[ -f "$S/pw-session.json" ] && cp "$S/pw-session.json" "$S/pw.json"
exit 0
)SH";

// Answers with state/pw.json; while stand-in gamescopes run, their clients
// and nodes (state/pw-live/<pid>.json) are added to the listing.
inline constexpr const char* kPwDump = R"SH(#!/bin/bash
S="$(dirname "$0")/../state"
echo x >> "$S/pw-dump.calls"
if ! compgen -G "$S/pw-live/*.json" >/dev/null; then
  if [ -f "$S/pw.json" ]; then cat "$S/pw.json"; else echo '[]'; fi
  exit 0
fi
exec python3 - "$S" <<'PY'
import glob, json, os, sys
S = sys.argv[1]
try:
    graph = json.load(open(os.path.join(S, "pw.json")))
except (OSError, ValueError):
    graph = []
for f in sorted(glob.glob(os.path.join(S, "pw-live", "*.json"))):
    pid = os.path.basename(f)[:-5]
    try:
        stat = open("/proc/%s/stat" % pid).read()
    except OSError:
        continue
    if stat[stat.rindex(")") + 2] != "Z":
        graph += json.load(open(f))
print(json.dumps(graph))
PY
)SH";

// gamescope: "--version" prints state/version; otherwise records argv (NUL
// separated) and environment, listens on the first free
// $XDG_RUNTIME_DIR/gamescope-<n>-ei (a socket nobody answers on is
// reused), publishes its PipeWire client and
// node 77 + n (state/pw-live/<pid>.json, client 500 + n), runs its client
// (the words after "--") with LIBEI_SOCKET set, prints the node
// announcement (after state/announce-delay-<n> seconds when that exists;
// no node and no announcement when state/no-node exists) and waits. Instance n also records its
// pid in state/gamescope-<n>.pid.
inline constexpr const char* kGamescope = R"PY(#!/usr/bin/python3
import json, os, socket, subprocess, sys, time
S = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "state")
if sys.argv[1:] == ["--version"]:
    try:
        sys.stdout.write(open(os.path.join(S, "version")).read())
    except OSError:
        pass
    sys.exit(0)
open(os.path.join(S, "gamescope.argv"), "wb").write(b"\0".join(a.encode() for a in sys.argv))
open(os.path.join(S, "gamescope.env"), "wb").write(
    b"\0".join((k + "=" + v).encode() for k, v in os.environ.items()))
open(os.path.join(S, "gamescope.pid"), "w").write(str(os.getpid()))
srv = socket.socket(socket.AF_UNIX)
n = 0
while True:
    path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "gamescope-%d-ei" % n)
    try:
        srv.bind(path)
        break
    except OSError:
        probe = socket.socket(socket.AF_UNIX)
        try:
            probe.connect(path)
            n += 1
        except OSError:
            os.unlink(path)  # left by a gamescope that has gone
        probe.close()
srv.listen(8)
open(os.path.join(S, "gamescope-%d.pid" % n), "w").write(str(os.getpid()))
node = 77 + n
no_node = os.path.exists(os.path.join(S, "no-node"))
os.makedirs(os.path.join(S, "pw-live"), exist_ok=True)
if not no_node:
  json.dump([{"id": 500 + n, "type": "PipeWire:Interface:Client",
            "info": {"props": {"pipewire.sec.pid": os.getpid(),
                               "application.process.id": os.getpid()}}},
           {"id": node, "type": "PipeWire:Interface:Node",
            "info": {"props": {"node.name": "gamescope", "media.class": "Video/Source",
                               "client.id": 500 + n}}}],
          open(os.path.join(S, "pw-live", "%d.json" % os.getpid()), "w"))
client = sys.argv[sys.argv.index("--") + 1:]
app = subprocess.Popen(client, env=dict(os.environ, LIBEI_SOCKET=path))
open(os.path.join(S, "app.pid"), "w").write(str(app.pid))
sys.stderr.write("wlserver: [backend/headless] creating headless backend\n")
sys.stderr.flush()
try:
    time.sleep(float(open(os.path.join(S, "announce-delay-%d" % n)).read()))
except OSError:
    pass
if not no_node:
    print("[gamescope] [Info]  pipewire: stream available on node ID: %d" % node, flush=True)
time.sleep(120)
)PY";

// A Unix socket bound at PATH; listening unless LISTEN is false (the file
// of a gamescope that has gone).
inline strevalix_host::UniqueFd bound_socket(const fs::path& path, bool listen = true) {
    strevalix_host::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    if (listen) {
        EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
    return fd;
}

inline std::string pw_node_json(unsigned id, const std::string& name, const std::string& cls) {
    return "[{\"id\":" + std::to_string(id) +
           ",\"type\":\"PipeWire:Interface:Node\",\"info\":{\"props\":{\"node.name\":\"" + name +
           "\",\"media.class\":\"" + cls + "\"}}}]";
}

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= s.size()) {
        std::size_t at = s.find(sep, pos);
        if (at == std::string::npos) at = s.size();
        if (!(at == s.size() && pos == s.size())) out.push_back(s.substr(pos, at - pos));
        pos = at + 1;
    }
    return out;
}

inline std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : "\t") + w;
    return out;
}

inline bool process_gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline bool wait_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Resets the four process-wide session values.
inline void reset_session_state() {
    {
        std::lock_guard l(gs::PENDING_RESTORE.mutex);
        gs::PENDING_RESTORE.value.reset();
    }
    {
        std::lock_guard l(gs::STEAMOS_TOOK_OVER.mutex);
        gs::STEAMOS_TOOK_OVER.value = false;
    }
    {
        std::lock_guard l(gs::MANAGED_SESSION.mutex);
        gs::MANAGED_SESSION.value.reset();
    }
    {
        std::lock_guard l(gs::STOPPED_AUTOLOGIN.mutex);
        gs::STOPPED_AUTOLOGIN.value.clear();
    }
}

// The private system of one test.
class System : public ::testing::Test {
  protected:
    void SetUp() override {
        root = tmp.path();
        run = root / "run";
        bin = root / "bin";
        state = root / "state";
        home = root / "home";
        for (const auto& d : {run, bin, state, home}) fs::create_directories(d);
        fs::permissions(run, fs::perms::owner_all);
        install("systemctl", kSystemctl);
        install("systemd-run", kSystemdRun);
        install("pw-dump", kPwDump);
        install("gamescope", kGamescope);
        install("gamescope-session-plus", kLauncher);
        vars.set("XDG_RUNTIME_DIR", run.string());
        vars.set("HOME", home.string());
        vars.set("PATH", bin.string() + ":/usr/bin:/bin");
        for (const char* v : {"STREVALIX_GAMESCOPE_SESSION", "STREVALIX_GAMESCOPE_NODE",
                              "STREVALIX_GAMESCOPE_APP", "__GLX_VENDOR_LIBRARY_NAME"}) {
            vars.unset(v);
        }
        saved = gs::settings();
        auto& s = gs::settings();
        s.paths.steamos_marker = root / "sys/steamos-marker";
        s.paths.session_plus_launcher = bin / "gamescope-session-plus";
        s.paths.nvidia_driver_dir = root / "sys/nvidia";
        s.paths.drm_class_dir = root / "sys/drm";
        s.paths.private_dir_base = root / "tmp";
        // Waits that end as soon as the stand-in is up get generous limits, so
        // a loaded machine is never mistaken for a failure; the tests of a
        // give-up shorten the limit they run into themselves.
        s.timings.spawn_node_wait = std::chrono::seconds(60);
        s.timings.relaunch_wait = std::chrono::seconds(60);
        s.timings.session_plus_wait = std::chrono::milliseconds(1000);
        s.timings.steamos_node_wait = std::chrono::seconds(1);
        s.timings.restore_debounce = std::chrono::milliseconds(1000);
        s.timings.restore_tick = std::chrono::milliseconds(100);
        s.live_session_kind = [this] { return live_kind; };
        reset_session_state();
    }
    void TearDown() override {
        for (const char* f : {"box.pid", "gamescope.pid", "app.pid"}) {
            std::ifstream in(state / f);
            pid_t pid = 0;
            if (in >> pid && pid > 0) {
                // Gone before the next test looks at the process list.
                ::kill(pid, SIGKILL);
                wait_gone(pid);
            }
        }
        gs::settings() = saved;
        reset_session_state();
    }

    void install(const std::string& name, const char* text) {
        vdtest::write_file((bin / name).string(), text, 0755);
    }
    void put(const std::string& name, const std::string& content) {
        vdtest::write_file((state / name).string(), content);
    }
    std::string get(const std::string& name) const {
        return vdtest::read_file((state / name).string());
    }
    bool has(const std::string& name) const { return fs::exists(state / name); }
    // The recorded calls, one per entry, arguments joined by tabs.
    std::vector<std::string> calls() const { return split(get("calls"), '\n'); }
    void clear_calls() { fs::remove(state / "calls"); }

    sxtest::TempDir tmp;
    fs::path root, run, bin, state, home;
    vdtest::SessionVars vars;
    gs::Settings saved;
    std::optional<SessionKind> live_kind;
};

}  // namespace gstest
