// The compositor families the host drives, and which one runs now.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "vdisplay/session_scan.hpp"

namespace strevalix_host::vdisplay {

// Stored values 0..3; other parts of the host store or send these numbers.
enum class Compositor : std::uint8_t { Kwin = 0, Wlroots = 1, Mutter = 2, Gamescope = 3 };

// "Kwin", "Wlroots", "Mutter", "Gamescope": what logs and probe-compositor show.
std::string_view compositor_name(Compositor c);

// "kwin", "wlroots", "mutter", "gamescope": the word the native host logs.
std::string_view compositor_word(Compositor c);

// The STREVALIX_COMPOSITOR word table, after trimming and ASCII
// lower-casing: kde/kwin/plasma, wlr/sway/wlroots/hyprland, gnome/mutter,
// gamescope.
std::optional<Compositor> parse_compositor_word(std::string_view word);

// The compositor family of a scanned session kind.
Compositor compositor_for_kind(SessionKind kind);

// Which compositor to drive now: the environment snapshot's
// STREVALIX_COMPOSITOR word, else the live-session scan, else the desktop
// named by XDG_CURRENT_DESKTOP. Changes nothing; runs no program.
Result<Compositor> detect();

// `detect` with its inputs given: the snapshot's
// STREVALIX_COMPOSITOR word (`compositor_word`, absent when unset), else the
// live-session kind (`scan` is called only when the word is absent), else
// the desktop named by XDG_CURRENT_DESKTOP. Changes nothing; runs no program.
Result<Compositor> detect_with(const std::optional<std::string>& compositor_word,
                               const std::function<std::optional<SessionKind>()>& scan);

// Which compositors could be driven now, in the order Kwin, Gamescope,
// Mutter, Wlroots: KWin when its protocol probe succeeds, gamescope when
// "gamescope --version" exits 0, Mutter when XDG_CURRENT_DESKTOP names
// GNOME, wlroots when SWAYSOCK is present. Never fails.
std::vector<Compositor> available();

// The KWin protocol probe: the Wayland display of the session offers KWin's
// screencast protocol to this client.
//
// run_kwin_probe() runs kwin::probe() (vdisplay/linux/kwin.hpp), unless a probe
// with a fixed answer was installed with install_kwin_probe() (tests;
// nullptr removes it).
using KwinProbe = Result<void> (*)();
void install_kwin_probe(KwinProbe probe);
Result<void> run_kwin_probe();

// The probe-compositor command: `detect` (its error as is), then for KWin the
// protocol probe (failure: context "Kwin not ready"); prints "<name> ready"
// and a line feed to standard output.
Result<void> run_probe_compositor();

}  // namespace strevalix_host::vdisplay

template <>
struct fmt::formatter<strevalix_host::vdisplay::Compositor> : fmt::formatter<std::string_view> {
    auto format(strevalix_host::vdisplay::Compositor c, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(
            strevalix_host::vdisplay::compositor_name(c), ctx);
    }
};
