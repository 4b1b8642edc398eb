/*
 * Decides which compositor the host should work with and checks whether it is usable. A configured
 * word comes first, then a scan for a live session, then the desktop name in the session
 * environment; the first source that answers wins. Listing what is available is a separate path
 * that tests each compositor on its own and may return several or none. The KWin check goes
 * through a replaceable function pointer, shared by the listing and the readiness probe.
 */
#include "vdisplay/compositor.hpp"

#include <atomic>
#include <cstdio>

#include "config.hpp"
#include "util/child_process.hpp"
#include "util/text.hpp"
#include "vdisplay/linux/kwin.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay {
namespace {

// Null selects the built-in kwin::probe(). Atomic, so a probe can be installed while another
// thread runs one.
std::atomic<KwinProbe> g_kwin_probe{nullptr};

// XDG_CURRENT_DESKTOP upper-cased; empty when unset or not valid UTF-8.
std::string desktop_upper() {
    auto v = session_var("XDG_CURRENT_DESKTOP");
    if (!v || !text::is_valid_utf8(*v)) return {};
    return text::ascii_upper(*v);
}

}  // namespace

std::string_view compositor_name(Compositor c) {
    switch (c) {
        case Compositor::Kwin:
            return "Kwin";
        case Compositor::Wlroots:
            return "Wlroots";
        case Compositor::Mutter:
            return "Mutter";
        case Compositor::Gamescope:
            return "Gamescope";
    }
    return "?";
}

std::string_view compositor_word(Compositor c) {
    switch (c) {
        case Compositor::Kwin:
            return "kwin";
        case Compositor::Wlroots:
            return "wlroots";
        case Compositor::Mutter:
            return "mutter";
        case Compositor::Gamescope:
            return "gamescope";
    }
    // A value outside the enum falls back to a word that parse_compositor_word() accepts, unlike
    // the "?" of compositor_name().
    return "kwin";
}

std::optional<Compositor> parse_compositor_word(std::string_view word) {
    const std::string w = text::ascii_lower(text::trim(word));
    // Several desktop names share one backend, so the mapping does not round-trip: "sway" parses
    // to Wlroots, which compositor_word() writes as "wlroots".
    if (w == "kde" || w == "kwin" || w == "plasma") return Compositor::Kwin;
    if (w == "wlr" || w == "sway" || w == "wlroots" || w == "hyprland") return Compositor::Wlroots;
    if (w == "gnome" || w == "mutter") return Compositor::Mutter;
    if (w == "gamescope") return Compositor::Gamescope;
    return std::nullopt;
}

Compositor compositor_for_kind(SessionKind kind) {
    switch (kind) {
        case SessionKind::Kde:
            return Compositor::Kwin;
        case SessionKind::Gnome:
            return Compositor::Mutter;
        case SessionKind::Wlroots:
            return Compositor::Wlroots;
        case SessionKind::Gamescope:
            return Compositor::Gamescope;
    }
    return Compositor::Wlroots;
}

Result<Compositor> detect_with(const std::optional<std::string>& compositor_word,
                               const std::function<std::optional<SessionKind>()>& scan) {
    // A configured word is final: an unknown one, the empty string included, is an error and does
    // not fall through to the scan.
    if (compositor_word) {
        if (auto c = parse_compositor_word(*compositor_word)) return *c;
        return errf("unknown STREVALIX_COMPOSITOR '{}' (kwin|wlroots|mutter|gamescope)",
                    text::ascii_lower(text::trim(*compositor_word)));
    }
    if (auto kind = scan()) return compositor_for_kind(*kind);
    // Searched as substrings because the variable may hold a list: "ubuntu:GNOME" becomes
    // "UBUNTU:GNOME" and matches GNOME. With several matches the order of the tests decides, KDE
    // first.
    const std::string desktop = desktop_upper();
    if (desktop.find("KDE") != std::string::npos) return Compositor::Kwin;
    if (desktop.find("GNOME") != std::string::npos) return Compositor::Mutter;
    if (desktop.find("SWAY") != std::string::npos || desktop.find("WLROOTS") != std::string::npos ||
        desktop.find("HYPRLAND") != std::string::npos) {
        return Compositor::Wlroots;
    }
    return errf(
        "could not detect compositor: no live graphical session for this uid and "
        "XDG_CURRENT_DESKTOP='{}'; set STREVALIX_COMPOSITOR",
        desktop);
}

Result<Compositor> detect() {
    // The scan is passed as a callable, so no session lookup happens when the configuration names
    // a compositor.
    return detect_with(CFG->compositor, [] { return detect_active_session().kind; });
}

std::vector<Compositor> available() {
    std::vector<Compositor> out;
    if (run_kwin_probe()) out.push_back(Compositor::Kwin);
    proc::Command gamescope{{"gamescope", "--version"}, child_environment()};
    // Both the launch and the exit status must succeed, so a missing program simply leaves
    // Gamescope out of the list.
    if (auto r = proc::run_capture(std::move(gamescope)); r && r->status.success()) {
        out.push_back(Compositor::Gamescope);
    }
    if (desktop_upper().find("GNOME") != std::string::npos) out.push_back(Compositor::Mutter);
    // Only presence counts here, so an empty SWAYSOCK lists Wlroots as well.
    if (session_var_present("SWAYSOCK")) out.push_back(Compositor::Wlroots);
    return out;
}

void install_kwin_probe(KwinProbe probe) {
    g_kwin_probe.store(probe);
}

Result<void> run_kwin_probe() {
    const KwinProbe probe = g_kwin_probe.load();
    return probe ? probe() : kwin::probe();
}

Result<void> run_probe_compositor() {
    auto c = detect();
    if (!c) return err(std::move(c.error()));
    if (*c == Compositor::Kwin) {
        // Only KWin has a probe at this point; for the other compositors a successful detection is
        // enough to report ready.
        if (auto probe = run_kwin_probe(); !probe) {
            return err(std::move(probe.error()).context(fmt::format("{} not ready", *c)));
        }
    }
    // The copy into a std::string supplies the closing NUL that %s needs and a string_view does
    // not promise.
    std::printf("%s ready\n", std::string(compositor_name(*c)).c_str());
    // Standard output is usually fully buffered when it is a pipe, so without the flush a reader
    // could wait for this line until the process exits.
    std::fflush(stdout);
    return {};
}

}  // namespace strevalix_host::vdisplay
