// The input back-end choice.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inject/backend.hpp"
#include "support.hpp"

namespace {

using namespace strevalix_host;
using inject::Backend;

// One row of inputs and the expected choice. warned_value is the text the warning must show,
// already trimmed and in lower case; nullopt means that nothing may be logged.
struct Case {
    std::optional<std::string> variable;  // STREVALIX_INPUT_BACKEND
    std::optional<std::string> word;      // the snapshot's STREVALIX_COMPOSITOR
    std::optional<std::string> desktop;   // XDG_CURRENT_DESKTOP
    Backend want;
    std::optional<std::string> warned_value;
};

TEST(DefaultBackend, VariableThenCompositorWordThenDesktop) {
    // "Fake-Input" is close to the accepted "fake_input" but unknown, so it warns and the KDE
    // desktop then picks KwinFakeInput. "mutter" as the compositor word decides nothing: without a
    // desktop the result is WlrVirtual, with "ubuntu:GNOME" it is Libei.
    const std::vector<Case> cases{
        {" KWin ", std::nullopt, "GNOME", Backend::KwinFakeInput, std::nullopt},
        {"kwinfakeinput", std::nullopt, std::nullopt, Backend::KwinFakeInput, std::nullopt},
        {"fake_input", std::nullopt, std::nullopt, Backend::KwinFakeInput, std::nullopt},
        {"kwin-fake-input", std::nullopt, std::nullopt, Backend::KwinFakeInput, std::nullopt},
        {"Portal", std::nullopt, std::nullopt, Backend::Libei, std::nullopt},
        {"ei", std::nullopt, std::nullopt, Backend::Libei, std::nullopt},
        {"WlrVirtual", std::nullopt, "KDE", Backend::WlrVirtual, std::nullopt},
        {"gamescope-ei", std::nullopt, std::nullopt, Backend::GamescopeEi, std::nullopt},
        {"uinput", std::nullopt, std::nullopt, Backend::Uinput, std::nullopt},
        {"Windows", std::nullopt, std::nullopt, Backend::SendInput, std::nullopt},
        // Unknown or blank words warn and fall through.
        {"Fake-Input", std::nullopt, "KDE", Backend::KwinFakeInput, "fake-input"},
        {"  ", "gamescope", std::nullopt, Backend::GamescopeEi, ""},
        {"", std::nullopt, std::nullopt, Backend::WlrVirtual, ""},
        // The compositor word: only sway, wlroots, kwin and gamescope count.
        {std::nullopt, " SWAY ", "GNOME", Backend::WlrVirtual, std::nullopt},
        {std::nullopt, "KWin", "GNOME", Backend::KwinFakeInput, std::nullopt},
        {std::nullopt, "mutter", std::nullopt, Backend::WlrVirtual, std::nullopt},
        {std::nullopt, "mutter", "ubuntu:GNOME", Backend::Libei, std::nullopt},
        {std::nullopt, "plasma", "X", Backend::WlrVirtual, std::nullopt},
        // The desktop: KDE before GNOME, any case.
        {std::nullopt, std::nullopt, "kde", Backend::KwinFakeInput, std::nullopt},
        {std::nullopt, std::nullopt, "KDE:GNOME", Backend::KwinFakeInput, std::nullopt},
        {std::nullopt, std::nullopt, "ubuntu:GNOME", Backend::Libei, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, Backend::WlrVirtual, std::nullopt},
    };
    for (const auto& c : cases) {
        // Made anew for each row, and both variables are either set or unset below, so neither the
        // previous row nor the session running the tests can affect the result.
        vdtest::SessionVars vars;
        if (c.variable) {
            vars.set("STREVALIX_INPUT_BACKEND", *c.variable);
        } else {
            vars.unset("STREVALIX_INPUT_BACKEND");
        }
        if (c.desktop) {
            vars.set("XDG_CURRENT_DESKTOP", *c.desktop);
        } else {
            vars.unset("XDG_CURRENT_DESKTOP");
        }
        // Starts after the variables are in place and is new for each row, so the line counts
        // below belong to this one call.
        vdtest::LogCapture logs;
        const Backend got = inject::default_backend_with(c.word);
        // The rows share one loop, so the label names the three inputs in a failure message.
        const std::string label = c.variable.value_or("<unset>") + " / " +
                                  c.word.value_or("<unset>") + " / " +
                                  c.desktop.value_or("<unset>");
        EXPECT_EQ(got, c.want) << label << " gave " << inject::backend_name(got);
        if (c.warned_value) {
            // Must be an ASSERT: the next checks read lines()[0], which does not exist when
            // nothing was logged.
            ASSERT_EQ(logs.lines().size(), 1u) << label;
            EXPECT_NE(logs.lines()[0].find(" WARN "), std::string::npos) << logs.lines()[0];
            // Matching the end of the line, newline included, proves that nothing follows the
            // value. For the blank words the line therefore has to stop right after "value=".
            EXPECT_TRUE(logs.lines()[0].ends_with(
                "unknown STREVALIX_INPUT_BACKEND — auto-detecting value=" + *c.warned_value + "\n"))
                << logs.lines()[0];
        } else {
            // Accepted words and an unset variable must stay silent, even when the choice falls
            // through to the default.
            EXPECT_TRUE(logs.lines().empty()) << label;
        }
    }
}

TEST(DefaultBackend, PrintedNames) {
    // Formatting a Backend through fmt must give the enumerator's own spelling, so renaming a
    // printed form fails here.
    EXPECT_EQ(
        fmt::format("{} {} {} {} {} {}", Backend::WlrVirtual, Backend::KwinFakeInput,
                    Backend::Libei, Backend::GamescopeEi, Backend::Uinput, Backend::SendInput),
        "WlrVirtual KwinFakeInput Libei GamescopeEi Uinput SendInput");
}

}  // namespace
