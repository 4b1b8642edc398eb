// The session store, the exported session and injector environment, and the
// external programs run after a session switch.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "support.hpp"
#include "util/child_process.hpp"
#include "util/config_files.hpp"
#include "util/env_var.hpp"
#include "vdisplay/session_env.hpp"

namespace {

using namespace strevalix_host;
using vdisplay::ActiveSession;
using vdisplay::Compositor;
using vdisplay::EnvAccess;
using vdisplay::session_var;
using vdisplay::SessionKind;
using vdisplay::with_env_lock;

// Exercises the store in which the host keeps its session variables, apart from the real process
// environment. The fixture clears the variables listed here; the tests then apply a session or an
// input backend, read the result back through session_var, and in places compare it with getenv.
// Others hand the store to real child programs or let threads write and read it at the same time.
// A variable that the code under test may change must be in this list or be watched by the test
// itself, or its old value is not put back.
const std::vector<std::string> kSessionVars{"XDG_RUNTIME_DIR",
                                            "DBUS_SESSION_BUS_ADDRESS",
                                            "WAYLAND_DISPLAY",
                                            "XDG_CURRENT_DESKTOP",
                                            "STREVALIX_KWIN_VIRTUAL_PRIMARY",
                                            "STREVALIX_FORCE_SHM",
                                            "STREVALIX_MUTTER_VIRTUAL_PRIMARY",
                                            "STREVALIX_INPUT_BACKEND",
                                            "STREVALIX_GAMESCOPE_SESSION",
                                            "STREVALIX_GAMESCOPE_NODE",
                                            "STREVALIX_GAMESCOPE_MANAGED",
                                            "STREVALIX_GAMESCOPE_ATTACH",
                                            "PATH"};

class SessionEnvTest : public ::testing::Test {
  protected:
    // PATH is remembered but not removed: one test compares it with a child's environment, and
    // SettleTest replaces it. Only the first value seen for a name is remembered, so later set and
    // unset calls in a test body cannot displace the original.
    void SetUp() override {
        for (const auto& v : kSessionVars) vars_.watch(v);
        for (const auto& v : kSessionVars)
            if (v != "PATH") vars_.unset(v);
    }
    // Its destructor restores the remembered values when the fixture is destroyed, which also
    // covers a test that returned early on a failed assertion.
    vdtest::SessionVars vars_;
};

// The runtime directory and bus address are fixed, so callers vary only what the scan may fail to
// find. A nullopt display stands for no socket found, and a nullopt kind for no compositor.
ActiveSession session(std::optional<SessionKind> kind, std::optional<std::string> display,
                      std::optional<std::string> desktop) {
    ActiveSession s;
    s.runtime_dir = "/run/user/4242";
    s.bus_address = "unix:path=/run/user/4242/bus";
    s.wayland_display = std::move(display);
    s.desktop = std::move(desktop);
    s.kind = kind;
    return s;
}

// Reads the process environment directly, bypassing the store, to show that store writes do not
// reach it. The value is copied at once because a later change to the environment may invalidate
// the pointer from getenv.
std::optional<std::string> real_env(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST_F(SessionEnvTest, ApplySessionEnvExportsSessionAndDesktopDefaults) {
    // Taken before the first change, so the later comparison holds whatever the machine running
    // the test has set.
    const auto real_desktop = real_env("XDG_CURRENT_DESKTOP");
    vars_.set("WAYLAND_DISPLAY", "wayland-host");
    vars_.set("STREVALIX_KWIN_VIRTUAL_PRIMARY", "0");
    vars_.set("STREVALIX_FORCE_SHM", "0");

    // KDE, no socket found: the host's own display stays; the operator's 0 stays.
    vdisplay::apply_session_env(session(SessionKind::Kde, std::nullopt, "KDE"));
    EXPECT_EQ(session_var("XDG_RUNTIME_DIR"), "/run/user/4242");
    EXPECT_EQ(session_var("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/4242/bus");
    EXPECT_EQ(session_var("WAYLAND_DISPLAY"), "wayland-host");
    EXPECT_EQ(session_var("XDG_CURRENT_DESKTOP"), "KDE");
    EXPECT_EQ(session_var("STREVALIX_KWIN_VIRTUAL_PRIMARY"), "0");
    // The KDE switch must not bring in the GNOME one; it appears only after the GNOME call below.
    EXPECT_EQ(session_var("STREVALIX_MUTTER_VIRTUAL_PRIMARY"), std::nullopt);
    // The real process environment is left as it was.
    EXPECT_EQ(real_env("XDG_CURRENT_DESKTOP"), real_desktop);

    // GNOME overwrites the shared-memory switch and adds the primary switch.
    vdisplay::apply_session_env(session(SessionKind::Gnome, std::nullopt, "GNOME"));
    // The operator's "0" from the top of the test is overwritten here, unlike the KWin switch,
    // which kept its "0".
    EXPECT_EQ(session_var("STREVALIX_FORCE_SHM"), "1");
    EXPECT_EQ(session_var("STREVALIX_MUTTER_VIRTUAL_PRIMARY"), "1");
    EXPECT_EQ(session_var("XDG_CURRENT_DESKTOP"), "GNOME");

    // Back to KDE: nothing is removed.
    vdisplay::apply_session_env(session(SessionKind::Kde, "wayland-1", "KDE"));
    // Still the "1" left by the GNOME call, since switching to KDE does not reset it.
    EXPECT_EQ(session_var("STREVALIX_FORCE_SHM"), "1");
    EXPECT_EQ(session_var("WAYLAND_DISPLAY"), "wayland-1");

    // No compositor: desktop and display untouched, nothing else added.
    vars_.unset("STREVALIX_KWIN_VIRTUAL_PRIMARY");
    // The KWin switch was removed just before, so finding it absent afterwards shows that a
    // session without a kind adds no KDE default.
    vdisplay::apply_session_env(session(std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(session_var("XDG_CURRENT_DESKTOP"), "KDE");
    EXPECT_EQ(session_var("WAYLAND_DISPLAY"), "wayland-1");
    EXPECT_EQ(session_var("STREVALIX_KWIN_VIRTUAL_PRIMARY"), std::nullopt);
}

TEST_F(SessionEnvTest, ApplyInputEnvWordsAndGamescopeModes) {
    const std::vector<std::pair<Compositor, std::string>> words{
        {Compositor::Kwin, "kwin"},
        {Compositor::Wlroots, "wlr"},
        {Compositor::Mutter, "libei"},
        {Compositor::Gamescope, "gamescope"}};
    // The last word leaves the Gamescope variables applied, which is one reason the case loop
    // below clears them before each case.
    for (const auto& [c, word] : words) {
        vdisplay::apply_input_env(c);
        EXPECT_EQ(session_var("STREVALIX_INPUT_BACKEND"), word);
    }

    using Vars = std::vector<std::pair<std::string, std::string>>;
    // The store entries set before the call, then the session and node values expected after it;
    // nullopt means the variable must be absent.
    struct Case {
        Vars before;
        std::optional<std::string> session;
        std::optional<std::string> node;
    };
    // In order: with nothing set, the session defaults to "steam". A session already given as
    // "plus" is kept. A node of "42" wins over a session and removes it. An attach variable counts
    // even when empty, giving node "auto" and no session. A managed variable counts even as "0",
    // so it removes the node and brings back "steam".
    const std::vector<Case> cases{
        {{}, "steam", std::nullopt},
        {{{"STREVALIX_GAMESCOPE_SESSION", "plus"}}, "plus", std::nullopt},
        {{{"STREVALIX_GAMESCOPE_NODE", "42"}, {"STREVALIX_GAMESCOPE_SESSION", "steam"}},
         std::nullopt,
         "42"},
        {{{"STREVALIX_GAMESCOPE_ATTACH", ""}}, std::nullopt, "auto"},
        {{{"STREVALIX_GAMESCOPE_MANAGED", "0"}, {"STREVALIX_GAMESCOPE_NODE", "42"}},
         "steam",
         std::nullopt},
    };
    const auto real_node = real_env("STREVALIX_GAMESCOPE_NODE");
    for (const auto& c : cases) {
        // Without this reset, the session or node produced by one case would count as given by the
        // operator in the next.
        for (const char* v : {"STREVALIX_GAMESCOPE_SESSION", "STREVALIX_GAMESCOPE_NODE",
                              "STREVALIX_GAMESCOPE_MANAGED", "STREVALIX_GAMESCOPE_ATTACH"}) {
            vars_.unset(v);
        }
        for (const auto& [k, v] : c.before) vars_.set(k, v);
        vdisplay::apply_input_env(Compositor::Gamescope);
        EXPECT_EQ(session_var("STREVALIX_INPUT_BACKEND"), "gamescope");
        EXPECT_EQ(session_var("STREVALIX_GAMESCOPE_SESSION"), c.session);
        EXPECT_EQ(session_var("STREVALIX_GAMESCOPE_NODE"), c.node);
        EXPECT_EQ(real_env("STREVALIX_GAMESCOPE_NODE"), real_node);
    }
}

TEST_F(SessionEnvTest, StoreRefusesWhatAnEnvironmentCannotHoldAndSurvivesThrowingHolders) {
    with_env_lock([](EnvAccess& env) {
        // The explicit length of 7 covers "steam", the NUL and "x". Built from the bare literal,
        // the view would end at the NUL and hold a valid "steam".
        auto nul = env.set("STREVALIX_GAMESCOPE_SESSION", std::string_view("steam\0x", 7));
        ASSERT_FALSE(nul);
        EXPECT_EQ(nul.error().message(), "value for STREVALIX_GAMESCOPE_SESSION holds a NUL byte");
        // An environment entry is NAME=value, so a name holding "=" or an empty name could not be
        // told apart from other text.
        EXPECT_FALSE(env.set("A=B", "1"));
        EXPECT_FALSE(env.set("", "1"));
        // The fixture removed this variable, so its absence shows that the refused value was not
        // stored, not even cut short at the NUL.
        EXPECT_FALSE(env.present("STREVALIX_GAMESCOPE_SESSION"));
    });
    EXPECT_THROW(with_env_lock([](EnvAccess&) -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // The lock was released: another thread can take it.
    std::thread other([] { vdisplay::apply_input_env(Compositor::Kwin); });
    // If the exception had left the lock held, the thread would block on it and the test would
    // hang here instead of failing.
    other.join();
    EXPECT_EQ(session_var("STREVALIX_INPUT_BACKEND"), "kwin");
}

TEST_F(SessionEnvTest, ChildEnvironmentIsTheStoreWithOverrides) {
    vars_.set("XDG_CURRENT_DESKTOP", "KDE");
    vars_.unset("WAYLAND_DISPLAY");
    // An override with a value sets the variable in the result, and nullopt drops it although the
    // store has it. Names not mentioned, such as PATH, come straight from the store.
    const auto env = vdisplay::child_environment(
        {{"WAYLAND_DISPLAY", "wayland-7"}, {"XDG_CURRENT_DESKTOP", std::nullopt}});
    EXPECT_EQ(proc::env_lookup(env, "WAYLAND_DISPLAY"), "wayland-7");
    EXPECT_EQ(proc::env_lookup(env, "XDG_CURRENT_DESKTOP"), std::nullopt);
    EXPECT_EQ(proc::env_lookup(env, "PATH"), session_var("PATH"));

    // Runs a real program to check what a child receives, not only what the list holds. Matching
    // up to the newline rules out a longer value such as wayland-70.
    auto out = proc::run_capture(proc::Command{{"/usr/bin/env"}, env});
    ASSERT_TRUE(out);
    EXPECT_NE(out->out.find("WAYLAND_DISPLAY=wayland-7\n"), std::string::npos);
    EXPECT_EQ(out->out.find("XDG_CURRENT_DESKTOP="), std::string::npos);
}

// Two threads apply complete sessions over and over while a third takes snapshots. Each snapshot
// must equal one of the two sessions in all four variables.
TEST_F(SessionEnvTest, ConcurrentSessionsNeverInterleaveTheirVariables) {
    ActiveSession kde = session(SessionKind::Kde, "wayland-kde", "KDE");
    ActiveSession gnome = session(SessionKind::Gnome, "wayland-gnome", "GNOME");
    // The helper gives both sessions the same directory and bus, so one needs its own; the reader
    // tells the two apart by the runtime directory.
    gnome.runtime_dir = "/run/user/gnome";
    gnome.bus_address = "unix:path=/run/user/gnome/bus";
    // Applied before any thread starts, so the reader cannot meet the cleared variables left by
    // the fixture and count them as a mix.
    vdisplay::apply_session_env(kde);

    std::atomic<bool> done{false};
    auto writer = [&](const ActiveSession& s) {
        for (int i = 0; i < 20000; ++i) vdisplay::apply_session_env(s);
    };
    int mixed = 0;
    std::thread reader([&] {
        while (!done) {
            struct Seen {
                std::optional<std::string> rd, bus, wd, desktop;
            };
            // All four values are read under one lock. Separate session_var calls could fall on
            // either side of a write and report a mix that the store never held.
            const Seen seen = with_env_lock([](EnvAccess& env) {
                return Seen{env.get("XDG_RUNTIME_DIR"), env.get("DBUS_SESSION_BUS_ADDRESS"),
                            env.get("WAYLAND_DISPLAY"), env.get("XDG_CURRENT_DESKTOP")};
            });
            // A runtime directory matching neither session selects gnome here and then fails the
            // first comparison, so an unknown value is counted too.
            const ActiveSession& want = seen.rd == kde.runtime_dir ? kde : gnome;
            if (seen.rd != want.runtime_dir || seen.bus != want.bus_address ||
                seen.wd != want.wayland_display || seen.desktop != want.desktop) {
                ++mixed;
            }
        }
    });
    std::thread a(writer, std::cref(kde)), b(writer, std::cref(gnome));
    a.join();
    b.join();
    // Set only after both writers have joined, so the reader may go on checking up to the last
    // write. The plain int is enough for the count because only the reader changes it, and the
    // main thread reads it after the join.
    done = true;
    reader.join();
    EXPECT_EQ(mixed, 0);
}

// Stand-ins for systemctl and dbus-update-activation-environment that record
// their arguments and the session variables they were given.
class SettleTest : public SessionEnvTest {
  protected:
    // The base setup comes first because it clears the session variables; run later, it would wipe
    // the session applied at the end.
    void SetUp() override {
        SessionEnvTest::SetUp();
        log_ = (dir_.path() / "calls").string();
        for (const char* name : {"systemctl", "dbus-update-activation-environment"}) {
            // Each script appends one line: its name, its arguments, " | ", then the four session
            // variables as it received them. The braces send all the output through a single
            // redirection. The exit status of 3 makes each run a failure, so the tests also show
            // that a failing program does not stop the next one.
            vdtest::write_file(
                (dir_.path() / name).string(),
                std::string("#!/bin/sh\n") + "{ printf '%s' \"" + name +
                    "\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; "
                    "printf ' | %s %s %s %s\\n' \"$WAYLAND_DISPLAY\" \"$XDG_CURRENT_DESKTOP\" "
                    "\"$DBUS_SESSION_BUS_ADDRESS\" \"$XDG_RUNTIME_DIR\"; } >> \"" +
                    log_ + "\"\nexit 3\n",
                0755);
        }
        vars_.set("PATH", dir_.path().string());
        vdisplay::apply_session_env(session(SessionKind::Kde, "wayland-5", "KDE"));
    }
    // Splits the log at newlines and relies on each record ending in one, as the scripts write it.
    // A log that does not exist reads as empty and gives an empty list.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::string all = vdtest::read_file(log_);
        for (std::size_t pos = 0; pos < all.size();) {
            auto nl = all.find('\n', pos);
            out.push_back(all.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }
    sxtest::TempDir dir_;
    std::string log_;
};

// The calls are compared as whole strings, so the order of these names is part of the check.
const std::string kVars =
    "WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR";
// What the scripts record for the session applied in SetUp, in the order of kVars. The real
// environment is not changed, so these values can reach the scripts only through the store.
const std::string kSeen = " | wayland-5 KDE unix:path=/run/user/4242/bus /run/user/4242";

TEST_F(SettleTest, KwinImportsTheSessionRestartsPortalsAndWaits) {
    vdtest::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    vdisplay::settle_desktop_portal(Compositor::Kwin);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "systemctl --user import-environment " + kVars + kSeen,
                           "dbus-update-activation-environment --systemd " + kVars + kSeen,
                           "systemctl --user try-restart xdg-desktop-portal-kde.service "
                           "xdg-desktop-portal.service" +
                               kSeen}));
    // Only a lower bound is checked, as the upper end depends on how fast the scripts start.
    EXPECT_GE(elapsed, std::chrono::milliseconds(600));
    // Exactly one line is logged although all three scripts exit with 3.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("settled desktop portal env for the switched-to session "
                                   "compositor=Kwin"),
              std::string::npos)
        << logs.lines()[0];
}

TEST_F(SettleTest, MutterRunsOnlyTheImportsAndMissingProgramsAreIgnored) {
    vdisplay::settle_desktop_portal(Compositor::Mutter);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "systemctl --user import-environment " + kVars + kSeen,
                           "dbus-update-activation-environment --systemd " + kVars + kSeen}));

    // With its script gone, systemctl cannot be started at all, which is a different failure from
    // exiting with 3. Removing the log as well keeps the Mutter calls out of the next comparison;
    // the scripts create it again on their next write.
    std::filesystem::remove(dir_.path() / "systemctl");
    std::filesystem::remove(log_);
    vdtest::LogCapture logs;
    vdisplay::settle_desktop_portal(Compositor::Kwin);
    // Of the three KWin steps, the import and the restart both need systemctl, so only the D-Bus
    // update leaves a record.
    EXPECT_EQ(calls(), (std::vector<std::string>{"dbus-update-activation-environment --systemd " +
                                                 kVars + kSeen}));
    EXPECT_EQ(logs.lines().size(), 1u);
}

// Session switches on some threads while others read the environment the
// way the host and its libraries do. Writing the real environment here
// (setenv reallocating it) crashed the readers.
TEST_F(SessionEnvTest, ConcurrentReadersAndSessionWritersRunClean) {
    // The extra names make the store grow and shrink. They are watched before the threads start,
    // so their original state is what gets restored.
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i) {
        names.push_back("STREVALIX_STRESS_" + std::to_string(i));
        vars_.watch(names.back());
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> reads{0}, writes{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            for (int round = 0; !stop.load(); ++round) {
                // Even rounds apply GNOME and odd rounds KDE, with displays from wayland-0 to
                // wayland-4, so values change and not only get rewritten.
                vdisplay::apply_session_env(
                    session(round % 2 ? SessionKind::Kde : SessionKind::Gnome,
                            "wayland-" + std::to_string(round % 5), round % 2 ? "KDE" : "GNOME"));
                vdisplay::apply_input_env(round % 2 ? Compositor::Gamescope : Compositor::Kwin);
                with_env_lock([&](EnvAccess& env) {
                    // Steps of three from the writer's own number give each writer separate names:
                    // writer 1 takes 1, 4, 7 and so on up to 61.
                    for (std::size_t i = w; i < names.size(); i += 3) {
                        // Odd rounds store between 1 and 49 characters and even rounds remove the
                        // names, so entries keep coming, going and changing length.
                        if (round % 2) {
                            (void)env.set(names[i], std::string(round % 50, 'x'));
                        } else {
                            env.unset(names[i]);
                        }
                    }
                });
                writes.fetch_add(1);
            }
        });
    }
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            while (!stop.load()) {
                // Our readers and what libraries do.
                (void)session_var("WAYLAND_DISPLAY");
                (void)config_dir();
                (void)env_var("HOME");
                (void)::getenv("HOME");
                (void)::getenv(r % 2 ? "XDG_RUNTIME_DIR" : "STREVALIX_STRESS_7");
                // Takes in the whole store while the writers change it, unlike the single lookups
                // above. The added EXTRA entry means that the result cannot rightly be empty.
                const auto env = vdisplay::child_environment({{"EXTRA", "1"}});
                EXPECT_FALSE(env.empty());
                reads.fetch_add(1);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (auto& t : threads) t.join();
    // Guards against a pass in which one side never completed a round.
    EXPECT_GT(reads.load(), 0u);
    EXPECT_GT(writes.load(), 0u);
    // Only the store changed.
    for (const auto& name : names) EXPECT_EQ(::getenv(name.c_str()), nullptr) << name;
}

}  // namespace
