// Which input-injection back-end plays pointer, keyboard and touch events
// into the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace strevalix_host::inject {

enum class Backend : std::uint8_t {
    WlrVirtual = 0,     // wlroots virtual pointer and keyboard
    KwinFakeInput = 1,  // KWin fake input
    Libei = 2,          // EI through Mutter's direct EIS or the RemoteDesktop portal
    GamescopeEi = 3,    // EI through the gamescope relay socket file
    Uinput = 4,         // not implemented
    SendInput = 5,      // Windows only
};

// The variant name ("WlrVirtual", "KwinFakeInput", ...).
std::string_view backend_name(Backend b);

// The STREVALIX_INPUT_BACKEND word table, after trimming and ASCII
// lower-casing: ei/libei/portal, wlr/wlroots/wlrvirtual,
// kwin/fake_input/kwin-fake-input/kwinfakeinput, gamescope/gamescope-ei,
// uinput, win/windows/sendinput.
std::optional<Backend> parse_backend_word(std::string_view word);

// The back-end wanted now: default_backend_with() over the environment
// snapshot's STREVALIX_COMPOSITOR word.
Backend default_backend();

// The back-end choice with the snapshot's word given. Reads STREVALIX_INPUT_BACKEND on every call
// (an unknown or blank word logs WARN "unknown STREVALIX_INPUT_BACKEND — auto-detecting" and falls
// through), then the environment snapshot's STREVALIX_COMPOSITOR word (`compositor_word`:
// sway/wlroots, kwin, gamescope), then XDG_CURRENT_DESKTOP (KDE, then GNOME, else WlrVirtual).
// Never fails.
Backend default_backend_with(const std::optional<std::string>& compositor_word);

}  // namespace strevalix_host::inject

template <>
struct fmt::formatter<strevalix_host::inject::Backend> : fmt::formatter<std::string_view> {
    auto format(strevalix_host::inject::Backend b, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(strevalix_host::inject::backend_name(b),
                                                        ctx);
    }
};
