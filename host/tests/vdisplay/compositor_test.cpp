// Compositor selection: the override and desktop tables, and the list of
// compositors that could be driven now.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "support.hpp"
#include "vdisplay/compositor.hpp"

namespace {

using namespace strevalix_host;
using vdisplay::Compositor;
using vdisplay::SessionKind;

// One row for detect_with(). An empty scanned means that the scan finds no live session; an empty
// want means that detection must fail with exactly want_error.
struct DetectCase {
    std::optional<std::string> word;     // the snapshot's STREVALIX_COMPOSITOR
    std::optional<SessionKind> scanned;  // what the session scan finds
    std::optional<std::string> desktop;  // XDG_CURRENT_DESKTOP
    std::optional<Compositor> want;
    std::string want_error;
};

TEST(Detect, OverrideThenScanThenDesktop) {
    const std::string unknown_desktop =
        "could not detect compositor: no live graphical session for this uid and "
        "XDG_CURRENT_DESKTOP='{}'; set STREVALIX_COMPOSITOR";
    // Fills the placeholder with the desktop value as the message shows it, which is in upper
    // case: "Unity" is reported as 'UNITY'.
    auto no_session = [&](const std::string& shown) {
        std::string s = unknown_desktop;
        s.replace(s.find("{}"), 2, shown);
        return s;
    };
    // " Plasma " is trimmed and lowered, then gives Kwin although both the scan and the desktop
    // say GNOME. " River " is reported as 'river' and fails, even though the scan would have found
    // a wlroots session. A desktop value that is not valid UTF-8 is shown as empty, like an unset
    // one.
    const std::vector<DetectCase> cases{
        {" Plasma ", SessionKind::Gnome, "GNOME", Compositor::Kwin, ""},
        {"HyPrLaNd", std::nullopt, std::nullopt, Compositor::Wlroots, ""},
        {"\tmutter\n", std::nullopt, std::nullopt, Compositor::Mutter, ""},
        {"GameScope", std::nullopt, std::nullopt, Compositor::Gamescope, ""},
        {"wlr", std::nullopt, std::nullopt, Compositor::Wlroots, ""},
        {"kde", std::nullopt, std::nullopt, Compositor::Kwin, ""},
        // An empty or unknown word fails even with a live session.
        {"", SessionKind::Kde, "KDE", std::nullopt,
         "unknown STREVALIX_COMPOSITOR '' (kwin|wlroots|mutter|gamescope)"},
        {" River ", SessionKind::Wlroots, std::nullopt, std::nullopt,
         "unknown STREVALIX_COMPOSITOR 'river' (kwin|wlroots|mutter|gamescope)"},
        // The scanned kind beats the desktop variable.
        {std::nullopt, SessionKind::Kde, "GNOME", Compositor::Kwin, ""},
        {std::nullopt, SessionKind::Gnome, "KDE", Compositor::Mutter, ""},
        {std::nullopt, SessionKind::Wlroots, std::nullopt, Compositor::Wlroots, ""},
        {std::nullopt, SessionKind::Gamescope, "KDE", Compositor::Gamescope, ""},
        // No session: the desktop words, KDE first.
        {std::nullopt, std::nullopt, "ubuntu:GNOME", Compositor::Mutter, ""},
        {std::nullopt, std::nullopt, "KDE:GNOME", Compositor::Kwin, ""},
        {std::nullopt, std::nullopt, "kde", Compositor::Kwin, ""},
        {std::nullopt, std::nullopt, "Hyprland", Compositor::Wlroots, ""},
        {std::nullopt, std::nullopt, "sway", Compositor::Wlroots, ""},
        {std::nullopt, std::nullopt, "wlroots", Compositor::Wlroots, ""},
        {std::nullopt, std::nullopt, "Unity", std::nullopt, no_session("UNITY")},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, no_session("")},
        {std::nullopt, std::nullopt,
         "GNO\xff"
         "ME",
         std::nullopt, no_session("")},
    };
    for (const auto& c : cases) {
        vdtest::SessionVars vars;
        if (c.desktop) {
            vars.set("XDG_CURRENT_DESKTOP", *c.desktop);
        } else {
            vars.unset("XDG_CURRENT_DESKTOP");
        }
        // Counts the calls of the scan callback, which answers from the row in place of a real
        // session scan. A word must settle the matter, for good or ill, before the scan is
        // reached.
        int scans = 0;
        auto got = vdisplay::detect_with(c.word, [&] {
            ++scans;
            return c.scanned;
        });
        const std::string label =
            c.word.value_or("<unset>") + " / " + c.desktop.value_or("<unset>");
        if (c.word) {
            EXPECT_EQ(scans, 0) << label << ": an override never scans";
        }
        if (c.want) {
            // Stops the test before *got is read, since dereferencing a result that holds an error
            // is undefined.
            ASSERT_TRUE(got) << label << ": " << got.error().message();
            EXPECT_EQ(*got, *c.want) << label;
        } else {
            ASSERT_FALSE(got) << label;
            EXPECT_EQ(got.error().message(), c.want_error) << label;
        }
    }
}

TEST(CompositorNames, DebugNamesAndStoredValues) {
    EXPECT_EQ(fmt::format("{}", Compositor::Kwin), "Kwin");
    EXPECT_EQ(fmt::format("{}", Compositor::Wlroots), "Wlroots");
    EXPECT_EQ(fmt::format("{}", Compositor::Mutter), "Mutter");
    EXPECT_EQ(fmt::format("{}", Compositor::Gamescope), "Gamescope");
    // Pins the number itself, so reordering the enumerators or inserting one ahead of this fails
    // here.
    EXPECT_EQ(static_cast<int>(Compositor::Gamescope), 3);
}

// A directory on PATH holding a stand-in "gamescope".
class AvailableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vars_.set("PATH", dir_.path().string());
        vars_.unset("XDG_CURRENT_DESKTOP");
        vars_.unset("SWAYSOCK");
        // No KWin: the real protocol probe finds no socket there.
        vars_.unset("WAYLAND_SOCKET");
        // Names a socket that is never created. WAYLAND_SOCKET is cleared first because libwayland
        // prefers an inherited descriptor to the display name.
        vars_.set("WAYLAND_DISPLAY", (dir_.path() / "no-wayland-0").string());
        vdisplay::install_kwin_probe(nullptr);
    }
    // The installed probe outlives the fixture, so it is cleared here as well as in SetUp() and
    // cannot carry over into another test.
    void TearDown() override { vdisplay::install_kwin_probe(nullptr); }
    // Writes an executable script that first records its arguments in the file "args" and then
    // runs body, which decides its output and exit status.
    void gamescope(const std::string& body) {
        vdtest::write_file(
            (dir_.path() / "gamescope").string(),
            "#!/bin/sh\necho \"$@\" > \"" + (dir_.path() / "args").string() + "\"\n" + body + "\n",
            0755);
    }
    sxtest::TempDir dir_;
    vdtest::SessionVars vars_;
};

TEST_F(AvailableTest, GnomeDesktopWithGamescopeInstalled) {
    gamescope("echo 'gamescope version 3.11' >&2; exit 0");
    vars_.set("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    // Kwin is missing because its probe finds no socket, and Wlroots because SWAYSOCK is unset.
    EXPECT_EQ(vdisplay::available(), (std::vector{Compositor::Gamescope, Compositor::Mutter}));
    EXPECT_EQ(vdtest::read_file((dir_.path() / "args").string()), "--version\n");
}

TEST_F(AvailableTest, EachProbeDecidesItsOwnEntry) {
    struct Case {
        bool kwin_ok;
        std::optional<int> gamescope_exit;  // nullopt: not installed
        std::optional<std::string> desktop;
        std::optional<std::string> swaysock;
        std::vector<Compositor> want;
    };
    // The first row turns on every source and fixes the order of the list. In the second, a
    // gamescope that exits with 1 does not count, and a KDE desktop does not add Kwin when its
    // probe fails. SWAYSOCK counts as soon as it is set, even to an empty string.
    const std::vector<Case> cases{
        {true,
         0,
         "GNOME",
         "",
         {Compositor::Kwin, Compositor::Gamescope, Compositor::Mutter, Compositor::Wlroots}},
        {false, 1, "KDE", std::nullopt, {}},
        {false, std::nullopt, "gnome", "/run/sway.sock", {Compositor::Mutter, Compositor::Wlroots}},
        {true, std::nullopt, std::nullopt, std::nullopt, {Compositor::Kwin}},
        {false, 0, "X-Cinnamon", "", {Compositor::Gamescope, Compositor::Wlroots}},
    };
    for (const auto& c : cases) {
        // Without this, a row with no gamescope would find the script of the row before. remove()
        // just returns false when there is no file.
        std::filesystem::remove(dir_.path() / "gamescope");
        if (c.gamescope_exit) gamescope("exit " + std::to_string(*c.gamescope_exit));
        if (c.desktop) {
            vars_.set("XDG_CURRENT_DESKTOP", *c.desktop);
        } else {
            vars_.unset("XDG_CURRENT_DESKTOP");
        }
        if (c.swaysock) {
            vars_.set("SWAYSOCK", *c.swaysock);
        } else {
            vars_.unset("SWAYSOCK");
        }
        // The unary plus turns each captureless lambda into a plain function pointer, giving both
        // arms of the conditional the same type.
        vdisplay::install_kwin_probe(c.kwin_ok ? +[]() -> Result<void> { return {}; }
                                               : +[]() -> Result<void> { return err("no"); });
        EXPECT_EQ(vdisplay::available(), c.want)
            << "kwin " << c.kwin_ok << " desktop " << c.desktop.value_or("<unset>");
    }
}

// SetUp() left no probe installed, so run_kwin_probe() tries a real connection to the missing
// socket and fails. The empty SWAYSOCK alone puts Wlroots in the list.
TEST_F(AvailableTest, WithoutAnInstalledProbeTheKwinProtocolProbeDecides) {
    vars_.set("SWAYSOCK", "");
    EXPECT_EQ(vdisplay::available(), std::vector{Compositor::Wlroots});
    auto probe = vdisplay::run_kwin_probe();
    ASSERT_FALSE(probe);
    // The message must carry the hint, the path that was tried and the system's text for ENOENT,
    // in that order.
    EXPECT_EQ(probe.error().message(),
              "connect to KWin Wayland (is WAYLAND_DISPLAY set to the KWin socket?): " +
                  (dir_.path() / "no-wayland-0").string() + ": No such file or directory");
}

}  // namespace
