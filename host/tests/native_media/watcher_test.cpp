// The session watcher over a scripted run of live-session scans and a clock
// that one poll advances by one second: which changes it signals, when, and
// when it ends; and the rules that switch watching on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "strevalix1/session_watch.hpp"

namespace {

using namespace std::chrono_literals;
namespace s1 = strevalix_host::strevalix1;
namespace vd = strevalix_host::vdisplay;
namespace chan = strevalix_host::chan;
using Kind = vd::SessionKind;
using Seen = std::optional<Kind>;

// Runs the watcher over SCANS: the first is the scan at start, then one
// per poll; the stop flag is set once they are used up. Each scanned
// session names its poll in its runtime directory ("poll-3").
struct Watched {
    std::vector<s1::SessionSwitch> switches;
    std::size_t scans = 0;
    std::vector<std::string> logs;
};

// The loop runs on this thread and has returned before the locals that its callbacks hold by
// reference go away. Scans take no time here; the sleep callback alone moves the clock, so with
// one-second sleeps poll n falls n seconds after the scan at start.
Watched watch(const std::vector<Seen>& scans, bool drop_receiver = false) {
    // Debug level, because the "staying put" message that one test counts is logged below INFO.
    sxtest::LogCapture logs(strevalix::log::Level::Debug);
    auto [tx, rx] = chan::unbounded<s1::SessionSwitch>();
    // With the receiving end gone before the loop starts, the first send already fails.
    if (drop_receiver) rx.reset();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto clock = std::chrono::steady_clock::time_point{};
    Watched run;
    s1::WatcherOps ops;
    ops.detect = [&] {
        vd::ActiveSession s;
        const std::size_t i = run.scans++;
        s.runtime_dir = "poll-" + std::to_string(i);
        // Past the end of the script the kind keeps the default of a fresh session.
        if (i < scans.size()) s.kind = scans[i];
        // The flag is raised inside the last scan, and the loop still judges that scan before it
        // ends. The table below relies on this: "started without a session" has six scans, the
        // flag goes up at i = 5, and the signal for poll-5 is still expected. A script of more
        // than 200 entries would be cut at its 201st scan.
        if (run.scans >= scans.size() || run.scans > 200) stop->store(true);
        return s;
    };
    ops.sleep = [&](std::chrono::milliseconds d) { clock += d; };
    ops.now = [&] { return clock; };
    s1::session_watcher_loop(std::move(tx), stop, ops);
    // Drained after the loop has returned, so the switches stand in the order they were sent.
    if (rx) {
        while (auto m = rx.try_recv()) run.switches.push_back(std::move(*m));
    }
    run.logs = logs.lines();
    return run;
}

// Counts matching lines, not matches: a line that holds the needle twice adds one.
std::size_t count(const std::vector<std::string>& lines, const std::string& needle) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

// A kind that differs from the current one becomes a candidate and must hold for three more
// seconds. In the first case gaming appears at poll 1 and is signaled at poll 4, with the session
// scanned at poll 4 rather than the one first seen. In the candidate case gnome replaces gaming at
// poll 2, so the wait starts anew and ends at poll 5. Gaming at polls 1 to 3 is two seconds old
// when kde returns at poll 4, which is one poll short.
TEST(SessionWatcher, ChangeTable) {
    const Seen none, kde = Kind::Kde, gaming = Kind::Gamescope, gnome = Kind::Gnome;
    struct Signal {
        std::string poll;  // the poll whose session was sent
        vd::Compositor compositor;
    };
    struct Case {
        const char* name;
        std::vector<Seen> scans;
        std::vector<Signal> signals;
        std::vector<std::string> info;  // the INFO lines' fields
    } cases[] = {
        {"desktop to gaming, held",
         {kde, gaming, gaming, gaming, gaming, gaming},
         {{"poll-4", vd::Compositor::Gamescope}},
         {"from=DesktopKde to=Gaming compositor=gamescope"}},
        {"gaming for two polls, then desktop again",
         {kde, gaming, gaming, kde, kde, kde, kde},
         {},
         {}},
        {"started without a session",
         {none, none, kde, kde, kde, kde},
         {{"poll-5", vd::Compositor::Kwin}},
         {"from=None to=DesktopKde compositor=kwin"}},
        {"a new candidate restarts the wait",
         {kde, gaming, gnome, gnome, gnome, gnome},
         {{"poll-5", vd::Compositor::Mutter}},
         {"from=DesktopKde to=DesktopGnome compositor=mutter"}},
        {"the same kind in between resets the candidate",
         {kde, gaming, gaming, gaming, kde, gaming, gaming, gaming},
         {},
         {}},
        {"there and back again",
         {kde, gaming, gaming, gaming, gaming, kde, kde, kde, kde},
         {{"poll-4", vd::Compositor::Gamescope}, {"poll-8", vd::Compositor::Kwin}},
         {"from=DesktopKde to=Gaming", "from=Gaming to=DesktopKde"}},
        {"wlroots desktop",
         {gaming, Kind::Wlroots, Kind::Wlroots, Kind::Wlroots, Kind::Wlroots},
         {{"poll-4", vd::Compositor::Wlroots}},
         {"from=Gaming to=DesktopWlroots compositor=wlroots"}},
    };
    for (const auto& c : cases) {
        const Watched r = watch(c.scans);
        // Stops the test on a wrong count, since the loop below indexes the switches by the
        // expected signals.
        ASSERT_EQ(r.switches.size(), c.signals.size()) << c.name;
        for (std::size_t i = 0; i < c.signals.size(); ++i) {
            EXPECT_EQ(r.switches[i].session.runtime_dir, c.signals[i].poll) << c.name;
            EXPECT_EQ(r.switches[i].compositor, c.signals[i].compositor) << c.name;
        }
        EXPECT_EQ(count(r.logs, "session watcher: mid-stream switch — signaling backend rebuild"),
                  c.info.size())
            << c.name;
        // The fields are matched as part of a line, so an entry may leave out the compositor, as
        // "there and back again" does.
        for (const auto& fields : c.info) EXPECT_EQ(count(r.logs, fields), 1u) << c.name;
    }
}

// None is not adopted as the current session when it is confirmed, so the next poll makes it a
// candidate again. One poll to return plus three seconds of waiting gives the four-second spacing.
TEST(SessionWatcher, LostSessionOnlyLogsAboutEveryFourSeconds) {
    std::vector<Seen> scans{Kind::Kde};
    for (int i = 0; i < 12; ++i) scans.push_back(std::nullopt);
    const Watched r = watch(scans);
    EXPECT_TRUE(r.switches.empty());
    // Candidate at polls 1, 5, 9; confirmed at 4, 8, 12.
    EXPECT_EQ(count(r.logs,
                    "DEBUG strevalix_host::strevalix1: session watcher: no usable backend "
                    "for the new session — staying put to=None"),
              3u);
}

// The flag is raised in the third sleep, and the loop has to look at it between waking and
// scanning. That leaves the scan at start and those after sleeps one and two.
TEST(SessionWatcher, StopDuringASleepEndsWithoutAnotherScan) {
    auto [tx, rx] = chan::unbounded<s1::SessionSwitch>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    int scans = 0, sleeps = 0;
    s1::WatcherOps ops;
    ops.detect = [&] {
        ++scans;
        return vd::ActiveSession{};
    };
    ops.sleep = [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, 1000ms);
        if (++sleeps == 3) stop->store(true);
    };
    // The clock stands still, so no candidate could reach its three seconds and the stop flag is
    // what ends the loop.
    ops.now = [] { return std::chrono::steady_clock::time_point{}; };
    s1::session_watcher_loop(std::move(tx), stop, ops);
    EXPECT_EQ(sleeps, 3);
    EXPECT_EQ(scans, 3) << "the scan at start and one per completed poll";
    EXPECT_TRUE(rx.is_closed()) << "the watcher's sender is gone";
}

TEST(SessionWatcher, EndsWhenTheStreamLoopIsGone) {
    std::vector<Seen> scans{Kind::Kde};
    // Far more scans than needed, so the end of the script and its stop flag cannot be what ends
    // the loop at poll 4.
    for (int i = 0; i < 150; ++i) scans.push_back(Kind::Gamescope);
    const Watched r = watch(scans, /*drop_receiver=*/true);
    EXPECT_EQ(r.scans, 5u) << "ends at the confirmed change it cannot send";
}

// The forced argument wins over everything, even over "1". Next comes the variable, trimmed and
// compared without case: empty, 0, no, off and false switch watching off, other text such as
// "maybe" switches it on. With the variable unset, os-release decides by whole words in ID or
// ID_LIKE, so neither "steamosish" nor the key VARIANT_ID counts.
TEST(SessionWatch, WantedTable) {
    // The line is indented, quoted and lists two words, so the key, the quotes and the word split
    // all have to be handled before steamos is found.
    const std::string steamos_like = "NAME=\"Arch\"\n  ID_LIKE=\"arch steamos\"  \nVERSION=1\n";
    struct Case {
        std::optional<std::string> var;
        std::optional<std::string> os_release;
        bool forced;
        bool want;
    } cases[] = {
        {" OFF ", steamos_like, false, false},
        {"yes", std::nullopt, false, true},
        {"", steamos_like, false, false},
        {"0", std::nullopt, false, false},
        {"No", std::nullopt, false, false},
        {"FALSE", std::nullopt, false, false},
        {"maybe", std::nullopt, false, true},
        {"1", std::nullopt, true, false},
        {std::nullopt, steamos_like, false, true},
        {std::nullopt, steamos_like, true, false},
        {std::nullopt, "ID=bazzite\n", false, true},
        {std::nullopt, "ID=\"SteamOS\"\n", false, true},
        {std::nullopt, "ID=debian\nID_LIKE=\"\"\n", false, false},
        {std::nullopt, "VARIANT_ID=steamos\n", false, false},
        {std::nullopt, "ID=steamosish\n", false, false},
        {std::nullopt, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s1::session_watch_wanted(c.var, c.os_release, c.forced), c.want)
            << (c.var ? "var=\"" + *c.var + "\"" : "unset")
            << " os-release=" << c.os_release.value_or("<unreadable>") << " forced=" << c.forced;
    }
}

}  // namespace
