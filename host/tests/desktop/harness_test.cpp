// The desktop harness itself: the sway instance answers on its IPC socket
// with its 1280x720 output, PipeWire and the ScreenCast portal are reachable
// from the host through the exported socket paths.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "desktop_harness.hpp"
#include "process.hpp"

namespace {

// The desktop's variables replace inherited ones of the same name, and the rest of the test's own
// environment stays, so the tools run as usual but talk to the harness.
std::map<std::string, std::string> host_env(const sxtest::DesktopEnv& desk) {
    auto env = sxtest::current_env();
    for (const auto& [k, v] : desk.vars) env[k] = v;
    return env;
}

TEST(DesktopHarness, ExportLinesRoundTripQuotes) {
    // In B the quote is closed, an escaped quote is added and a new quote opened, which a shell
    // reads as it's. The comment line must add no entry, while the empty C must still count as
    // one.
    std::istringstream in(
        "export A='/tmp/x y'\n"
        "export B='it'\\''s'\n"
        "# comment\n"
        "export C=''\n");
    auto vars = sxtest::parse_export_lines(in);
    EXPECT_EQ(vars.at("A"), "/tmp/x y");
    EXPECT_EQ(vars.at("B"), "it's");
    EXPECT_EQ(vars.at("C"), "");
    EXPECT_EQ(vars.size(), 3u);
}

TEST(DesktopHarness, SwayAnswersWithItsHeadlessOutput) {
    auto desk = sxtest::load_desktop_env();
    if (!desk.available()) GTEST_SKIP() << desk.skip_reason;
    auto r = sxtest::run({"/usr/bin/swaymsg", "-t", "get_outputs", "--raw"}, host_env(desk));
    ASSERT_EQ(r.status, 0) << r.err;
    auto outputs = nlohmann::json::parse(r.out);
    ASSERT_TRUE(outputs.is_array());
    // Without this flag, a list that lacks the expected output would pass, since the size checks
    // would never run.
    bool found = false;
    for (const auto& o : outputs) {
        if (o.value("name", "") != "HEADLESS-1") continue;
        found = true;
        EXPECT_EQ(o["current_mode"]["width"], 1280);
        EXPECT_EQ(o["current_mode"]["height"], 720);
    }
    EXPECT_TRUE(found) << r.out;
}

TEST(DesktopHarness, PipeWireAndPortalReachableFromTheHost) {
    auto desk = sxtest::load_desktop_env();
    if (!desk.available()) GTEST_SKIP() << desk.skip_reason;
    auto env = host_env(desk);
    auto pw = sxtest::run({"/usr/bin/pw-cli", "info", "0"}, env);
    ASSERT_EQ(pw.status, 0) << pw.err;
    // Beyond the exit status, the interface name shows that the core object itself was described.
    EXPECT_NE(pw.out.find("PipeWire:Interface:Core"), std::string::npos) << pw.out;

    auto portal =
        sxtest::run({"/usr/bin/dbus-send", "--session", "--print-reply",
                     "--dest=org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                     "org.freedesktop.DBus.Properties.Get",
                     "string:org.freedesktop.portal.ScreenCast", "string:version"},
                    env);
    ASSERT_EQ(portal.status, 0) << portal.err;
    // The property's type is enough here; the version number may differ between desktops.
    EXPECT_NE(portal.out.find("uint32"), std::string::npos) << portal.out;
}

}  // namespace
