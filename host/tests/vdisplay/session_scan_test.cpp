// The live-session scan against real processes: copies of a sleeping
// program named like compositors, run under throw-away user ids, and a
// private runtime directory holding wayland-* sockets.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "process.hpp"
#include "support.hpp"
#include "util/child_process.hpp"
#include "vdisplay/session_scan.hpp"

namespace {

namespace fs = std::filesystem;
using strevalix_host::proc::Child;
using strevalix_host::proc::Command;
using strevalix_host::vdisplay::SocketEntry;
using strevalix_host::vdisplay::sort_sockets_newest_first;

// Checks which session the scan reports when it runs as an ordinary user among real processes and
// sockets. ScanWorld makes up two user ids, starts renamed copies of sleep under them and fills a
// private runtime directory. It then runs the helper program as the first user and turns its
// key=value output into a map. Each table case starts its processes first, then creates its
// sockets, then scans, and only the keys it lists are compared. Those cases need root; the socket
// ordering test at the end works on plain data.
enum Owner { kUser, kOther };

struct Proc {
    std::string name;
    Owner owner = kUser;
};

// The time is in whole seconds since the epoch and decides which socket is newest. With plain_file
// set, an ordinary file is created instead of a socket.
struct Sock {
    std::string name;
    Owner owner = kUser;
    long mtime = 0;
    bool plain_file = false;
};

// A private world: two unused uids (unique per test process), a directory of
// renamed sleep binaries and a runtime directory owned by the first uid.
class ScanWorld {
  public:
    ScanWorld() {
        // Doubling the pid leaves room for two ids per test process: pid 1234 gets 1002468 and
        // 1002469, and pid 1235 starts at 1002470, so tests running side by side do not see each
        // other's processes.
        user_ = 1000000 + static_cast<uid_t>(::getpid()) * 2;
        other_ = user_ + 1;
        // The helper's user must be able to pass through this directory to reach the binaries and
        // the runtime directory.
        fs::permissions(dir_.path(), fs::perms(0755));
        fs::create_directory(bin());
        fs::create_directory(run());
        ::chown(run().c_str(), user_, user_);
        // Private to its owner, as a runtime directory should be. The test still creates sockets
        // inside because it runs as root.
        fs::permissions(run(), fs::perms(0700));
    }

    uid_t uid(Owner o) const { return o == kUser ? user_ : other_; }
    std::string bin() const { return (dir_.path() / "bin").string(); }
    std::string run() const { return (dir_.path() / "run").string(); }

    // Starts a process whose command name is NAME as the given user and
    // waits until it carries that name.
    void start(const Proc& p) {
        const std::string exe = bin() + "/" + p.name;
        // Linux takes the command name from the file that is executed, so a renamed copy is enough
        // to look like a compositor. The check lets two processes share one name.
        if (!fs::exists(exe)) fs::copy_file("/usr/bin/sleep", exe);
        fs::permissions(exe, fs::perms(0755));
        const std::string id = std::to_string(uid(p.owner));
        // setpriv changes the ids and then executes the copy in the same process, so the pid
        // returned here stays valid while the command name changes from setpriv to the wanted one.
        auto child = strevalix_host::proc::spawn(Command{
            {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", exe, "600"},
            {"PATH=/usr/bin:/bin"}});
        ASSERT_TRUE(child) << child.error().message();
        const std::string comm_path = "/proc/" + std::to_string(child->pid()) + "/comm";
        // Waits up to 500 times 10 ms, about five seconds. Linux cuts command names to 15
        // characters, so a longer name in a case would never match.
        for (int i = 0; i < 500; ++i) {
            if (vdtest::read_file(comm_path) == p.name + "\n") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Checked again because the loop also ends when time runs out.
        ASSERT_EQ(vdtest::read_file(comm_path), p.name + "\n");
        procs_.push_back(std::move(*child));
    }

    // Start order is the same as pid order unless the numbers wrapped. With fewer than two
    // processes the answer is true.
    bool started_in_pid_order() const {
        for (std::size_t i = 1; i < procs_.size(); ++i)
            if (procs_[i].pid() < procs_[i - 1].pid()) return false;
        return true;
    }

    void socket(const Sock& s) {
        const std::string path = run() + "/" + s.name;
        if (s.plain_file) {
            vdtest::write_file(path, "");
        } else {
            // Binding creates the socket file, and it stays after the descriptor is closed, so no
            // listening server is needed.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // Strictly less, because the copy below includes the terminating NUL.
            ASSERT_LT(path.size(), sizeof addr.sun_path);
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(fd);
        }
        // Root creates the entry, so the owner has to be set afterwards for the scan to tell the
        // user's sockets from another's.
        ASSERT_EQ(::lchown(path.c_str(), uid(s.owner), uid(s.owner)), 0);
        // Setting the times explicitly makes "newest" depend on the case's numbers and not on the
        // order of creation.
        const timespec times[2] = {{s.mtime, 0}, {s.mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Each key is replaced until none is left, so a replacement must not contain its own key or
    // the loop would not end. With a run directory of /tmp/x/run, "unix:path={run}/bus" becomes
    // "unix:path=/tmp/x/run/bus". {uid} stands for the first user, not the other one.
    std::string expand(std::string v) const {
        for (auto [key, value] : {std::pair<std::string, std::string>{"{run}", run()},
                                  {"{uid}", std::to_string(user_)}}) {
            for (auto pos = v.find(key); pos != std::string::npos; pos = v.find(key)) {
                v.replace(pos, key.size(), value);
            }
        }
        return v;
    }

    // Runs the scan as the user with exactly ENV (values may use {run}).
    std::map<std::string, std::string> scan(const std::map<std::string, std::string>& env) {
        // Built from scratch, so the session variables of the machine running the test cannot
        // influence the scan.
        std::map<std::string, std::string> child_env{{"PATH", "/usr/bin:/bin"}};
        for (const auto& [k, v] : env) child_env[k] = expand(v);
        const std::string id = std::to_string(user_);
        auto r = sxtest::run(
            {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", SCAN_HELPER},
            child_env);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> out;
        for (const auto& line : sxtest::lines(r.out)) {
            // Splits at the first "=" only, since bus values contain one themselves:
            // "bus=unix:path=/x/b" gives the key bus and the value "unix:path=/x/b".
            const auto eq = line.find('=');
            if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return out;
    }

  private:
    sxtest::TempDir dir_;
    uid_t user_ = 0;
    uid_t other_ = 0;
    std::vector<Child> procs_;
};

// Keys left out of expect are not checked, so a case can name only what it is about.
struct ScanCase {
    std::string label;
    std::vector<Proc> procs;  // started in this order, so listed in this order
    std::vector<Sock> sockets;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> expect;  // values may use {run} and {uid}
};

// GoogleTest finds this overload by its name and prints the label for a failed case instead of the
// raw bytes of the struct.
void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.label;
}

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, FindsTheUsersSession) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    const ScanCase& c = GetParam();
    ScanWorld world;
    // A fatal assertion inside a helper only leaves that helper; the wrapper makes it end the test
    // as well.
    for (const auto& p : c.procs) ASSERT_NO_FATAL_FAILURE(world.start(p));
    // /proc lists processes by pid; a pid wrap-around would swap the order.
    if (!world.started_in_pid_order()) GTEST_SKIP() << "pid numbers wrapped around";
    for (const auto& s : c.sockets) ASSERT_NO_FATAL_FAILURE(world.socket(s));
    const auto got = world.scan(c.env);
    for (const auto& [key, value] : c.expect) {
        auto it = got.find(key);
        // Fatal, because the iterator is dereferenced on the next line.
        ASSERT_NE(it, got.end()) << key;
        EXPECT_EQ(it->second, world.expand(value)) << key;
    }
}

// The placeholder is filled in at scan time, because each case gets a new directory.
const std::map<std::string, std::string> kRunEnv{{"XDG_RUNTIME_DIR", "{run}"}};

// KWin wins over gamescope in either start order, while between sway and gnome-shell the lower pid
// wins. GNOME and gamescope report no display even with a live socket. In the stale case wayland-9
// has no socket; wayland-1.lock is a plain file, wayland-2 belongs to the other user and "wayland"
// has no dash, which leaves wayland-0 at 1000 and wayland-1 at 2000, so wayland-1 is chosen.
// Labels become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Sessions, ScanTest,
    ::testing::Values(
        ScanCase{
            "KdeBeatsGamescopeStartedBefore",
            {{"gamescope"}, {"kwin_wayland"}},
            {{"wayland-0", kUser, 1000}},
            kRunEnv,
            {{"kind", "Kde"}, {"desktop", "KDE"}, {"wayland", "wayland-0"}, {"detect", "Kwin"}}},
        ScanCase{"KdeBeatsNestedGamescopeStartedAfter",
                 {{"kwin_wayland"}, {"gamescope-wl"}},
                 {},
                 kRunEnv,
                 {{"kind", "Kde"}, {"wayland", "-"}, {"detect", "Kwin"}}},
        ScanCase{"FirstListedDesktopWinsSway",
                 {{"sway"}, {"gnome-shell"}},
                 {{"wayland-1", kUser, 1000}},
                 kRunEnv,
                 {{"kind", "Wlroots"},
                  {"desktop", "sway"},
                  {"wayland", "wayland-1"},
                  {"detect", "Wlroots"}}},
        ScanCase{"FirstListedDesktopWinsGnomeWithoutDisplay",
                 {{"gnome-shell"}, {"sway"}},
                 {{"wayland-0", kUser, 1000}},
                 {{"XDG_RUNTIME_DIR", "{run}"}, {"WAYLAND_DISPLAY", "wayland-0"}},
                 {{"kind", "Gnome"}, {"desktop", "GNOME"}, {"wayland", "-"}, {"detect", "Mutter"}}},
        ScanCase{"OtherUsersCompositorAndWrongCaseIgnored",
                 {{"gnome-shell", kOther}, {"Sway"}, {"kwin"}},
                 {{"wayland-0", kUser, 1000}},
                 kRunEnv,
                 {{"kind", "-"},
                  {"runtime_dir", "{run}"},
                  {"bus", "unix:path={run}/bus"},
                  {"wayland", "-"},
                  {"desktop", "-"},
                  {"detect_error",
                   "could not detect compositor: no live graphical session for this uid and "
                   "XDG_CURRENT_DESKTOP=''; set STREVALIX_COMPOSITOR"}}},
        ScanCase{"NoSessionFallsBackToDesktopVariable",
                 {},
                 {},
                 {{"XDG_RUNTIME_DIR", "{run}"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}},
                 {{"kind", "-"}, {"desktop", "-"}, {"detect", "Mutter"}}},
        ScanCase{
            "RiverIsWlroots", {{"river"}}, {}, kRunEnv, {{"kind", "Wlroots"}, {"desktop", "sway"}}},
        ScanCase{"HyprlandIsWlroots", {{"Hyprland"}}, {}, kRunEnv, {{"kind", "Wlroots"}}},
        ScanCase{"GamescopeAlone",
                 {{"gamescope"}},
                 {{"wayland-0", kUser, 1000}},
                 kRunEnv,
                 {{"kind", "Gamescope"},
                  {"desktop", "gamescope"},
                  {"wayland", "-"},
                  {"detect", "Gamescope"}}},
        ScanCase{"DefaultsWithoutRuntimeDir",
                 {},
                 {},
                 {},
                 {{"runtime_dir", "/run/user/{uid}"}, {"bus", "unix:path=/run/user/{uid}/bus"}}},
        ScanCase{"BusAddressFromEnvironment",
                 {},
                 {},
                 {{"XDG_RUNTIME_DIR", "{run}"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x/b"}},
                 {{"bus", "unix:path=/x/b"}}},
        ScanCase{"StaleDisplayScansForNewestOwnSocket",
                 {{"sway"}},
                 {{"wayland-0", kUser, 1000},
                  {"wayland-1", kUser, 2000},
                  {"wayland-1.lock", kUser, 3000, true},
                  {"wayland-2", kOther, 4000},
                  {"wayland", kUser, 5000}},
                 {{"XDG_RUNTIME_DIR", "{run}"}, {"WAYLAND_DISPLAY", "wayland-9"}},
                 {{"wayland", "wayland-1"}}},
        ScanCase{"LiveDisplayKeptAsGiven",
                 {{"kwin_wayland"}},
                 {{"wayland-0", kUser, 1000}, {"wayland-1", kUser, 2000}},
                 {{"XDG_RUNTIME_DIR", "{run}"}, {"WAYLAND_DISPLAY", "wayland-0"}},
                 {{"wayland", "wayland-0"}}},
        ScanCase{"LiveAbsoluteDisplayKeptAsGiven",
                 {{"kwin_wayland"}},
                 {{"wayland-0", kUser, 1000}, {"wayland-1", kUser, 2000}},
                 {{"XDG_RUNTIME_DIR", "{run}"}, {"WAYLAND_DISPLAY", "{run}/wayland-0"}},
                 {{"wayland", "{run}/wayland-0"}}}),
    [](const auto& info) { return info.param.label; });

// The seconds put b and e (200) first. Within 100, c with fraction 7 comes before a and d with 5,
// and f at 0 is last. The pairs b, e and a, d are exact ties and keep their input order.
TEST(SocketOrder, NewestFirstBySecondsThenFractionStableOnTies) {
    std::vector<SocketEntry> v{{{100, 5}, "a"}, {{200, 0}, "b"}, {{100, 7}, "c"},
                               {{100, 5}, "d"}, {{200, 0}, "e"}, {{0, 0}, "f"}};
    sort_sockets_newest_first(v);
    std::vector<std::string> names;
    for (const auto& e : v) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "e", "c", "a", "d", "f"}));

    // The same rule beyond the insertion-sort size.
    std::vector<SocketEntry> many;
    // Fifty entries share five times, ten to each: time 4 holds 4, 9, 14 and so on up to 49. The
    // name is the original position, so order among ties can be checked afterwards.
    for (int i = 0; i < 50; ++i) many.push_back({{i % 5, 0}, std::to_string(i)});
    sort_sockets_newest_first(many);
    for (std::size_t i = 1; i < many.size(); ++i) {
        const auto& a = many[i - 1];
        const auto& b = many[i];
        ASSERT_GE(a.mtime.tv_sec, b.mtime.tv_sec);
        // Equal times must keep rising positions, which fails if the sort is not stable.
        if (a.mtime.tv_sec == b.mtime.tv_sec) {
            ASSERT_LT(std::stoi(a.name), std::stoi(b.name));
        }
    }
}

}  // namespace
