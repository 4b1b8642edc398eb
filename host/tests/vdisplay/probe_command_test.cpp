// The probe-compositor command, run as the program.
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"

namespace {

// Starts the host program as a child process with a hand-built environment and checks its exit
// status, its standard output and the ERROR line on standard error. One test walks a table of
// override values. The other drops to an otherwise unused user id with no override, so that the
// desktop variable has to decide. Both go through the same runner, which puts an optional wrapper
// command in front of the program.
struct ProbeCase {
    std::map<std::string, std::string> env;
    int status;
    std::string out;
    std::string error;  // start of the ERROR line's message; empty: no ERROR line
};

// The prefix is taken by value because the program and its arguments are appended to it, which
// lets a wrapper such as setpriv run the probe. Entries in extra are assigned after the defaults
// and so replace them. NO_COLOR asks for plain log text, which the marker search below relies on.
sxtest::ProcessResult run_probe(const std::map<std::string, std::string>& extra,
                                std::vector<std::string> prefix = {}) {
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"}};
    for (const auto& [k, v] : extra) env[k] = v;
    prefix.push_back(STREVALIX_HOST_BIN);
    prefix.push_back("probe-compositor");
    prefix.push_back("--ignored");
    return sxtest::run(prefix, env);
}

TEST(ProbeCompositor, ReportsTheDetectedCompositor) {
    const std::vector<ProbeCase> cases{
        {{{"STREVALIX_COMPOSITOR", "gnome"}, {"XDG_CURRENT_DESKTOP", "KDE"}},
         0,
         "Mutter ready\n",
         ""},
        {{{"STREVALIX_COMPOSITOR", " Sway "}}, 0, "Wlroots ready\n", ""},
        {{{"STREVALIX_COMPOSITOR", "gamescope"}}, 0, "Gamescope ready\n", ""},
        {{{"STREVALIX_COMPOSITOR", "river"}},
         1,
         "",
         "unknown STREVALIX_COMPOSITOR 'river' (kwin|wlroots|mutter|gamescope)"},
        // KWin must also pass its protocol probe; there is no KWin here.
        {{{"STREVALIX_COMPOSITOR", "plasma"}, {"WAYLAND_DISPLAY", "/nonexistent/wayland-0"}},
         1,
         "",
         "Kwin not ready: "},
    };
    for (const auto& c : cases) {
        auto r = run_probe(c.env);
        // The map is sorted by name and STREVALIX_COMPOSITOR comes before WAYLAND_DISPLAY and
        // XDG_CURRENT_DESKTOP, so the first entry is the override value in each case.
        const std::string label = c.env.begin()->second;
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << label;
        const auto lines = sxtest::lines(r.err);
        if (c.error.empty()) {
            EXPECT_EQ(lines.size(), 1u) << r.err;  // the banner only
        } else {
            // Fatal on a wrong count, since lines[1] is indexed next.
            ASSERT_EQ(lines.size(), 2u) << r.err;
            const std::string marker = "ERROR strevalix_host: ";
            const auto at = lines[1].find(marker);
            ASSERT_NE(at, std::string::npos) << lines[1];
            // Only the start is compared, so "Kwin not ready: " matches whatever reason follows
            // it.
            EXPECT_TRUE(lines[1].substr(at + marker.size()).starts_with(c.error)) << lines[1];
        }
    }
}

TEST(ProbeCompositor, WithoutOverrideOrSessionUsesTheDesktopVariable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as an unused user id";
    // An unused user id has no compositor processes, whatever else runs here.
    const std::string id = std::to_string(1000000 + ::getpid() * 2);
    // Group id and supplementary groups are dropped along with the user id, so the probe keeps
    // none of root's groups.
    const std::vector<std::string> as_user{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                           "--clear-groups"};
    auto gnome = run_probe({{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, as_user);
    EXPECT_EQ(gnome.status, 0) << gnome.err;
    EXPECT_EQ(gnome.out, "Mutter ready\n");

    auto unity = run_probe({{"XDG_CURRENT_DESKTOP", "Unity"}}, as_user);
    EXPECT_EQ(unity.status, 1);
    // The variable is given as Unity but quoted back as UNITY, so this also pins the upper-casing
    // in the message.
    EXPECT_NE(unity.err.find("ERROR strevalix_host: could not detect compositor: no live "
                             "graphical session for this uid and XDG_CURRENT_DESKTOP='UNITY'; set "
                             "STREVALIX_COMPOSITOR"),
              std::string::npos)
        << unity.err;
}

}  // namespace
