/*
 * Picks the compositor for a stream, creates a virtual output at the client's size and rate on it,
 * and returns the running capture. choose_compositor settles the environment first, since the
 * display is opened after it; a failure at any step returns with context and no source.
 * source_kind separately maps the setting's text to a source type.
 */
#include "gamestream/video_stream/video_source.hpp"

#include "capture/linux/portal_setup.hpp"
#include "vdisplay/linux/displays.hpp"
#include "vdisplay/session_env.hpp"
#include "vdisplay/session_scan.hpp"

namespace strevalix_host::gamestream {

namespace {

// An empty result sends choose_compositor on to vdisplay::detect.
std::optional<vdisplay::Compositor> session_compositor(const vdisplay::ActiveSession& s) {
    if (!s.kind) return std::nullopt;
    switch (*s.kind) {
        case vdisplay::SessionKind::Gamescope:
            return vdisplay::Compositor::Gamescope;
        case vdisplay::SessionKind::Kde:
            return vdisplay::Compositor::Kwin;
        case vdisplay::SessionKind::Gnome:
            return vdisplay::Compositor::Mutter;
        case vdisplay::SessionKind::Wlroots:
            return vdisplay::Compositor::Wlroots;
    }
    return std::nullopt;
}

// The app's compositor, else the live session's (exporting its
// environment), else the detected one; then the input environment.
Result<vdisplay::Compositor> choose_compositor(const std::optional<StreamApp>& app) {
    // A compositor named by the app returns here, so neither environment call below runs for it.
    if (app && app->compositor) return *app->compositor;
    const auto session = vdisplay::detect_active_session();
    // Applied even when the session has no kind, and before detect, which therefore runs with it
    // in place.
    vdisplay::apply_session_env(session);
    auto chosen = session_compositor(session);
    if (!chosen) {
        auto detected = vdisplay::detect();
        if (!detected) return err(std::move(detected.error()).context("detect compositor"));
        chosen = *detected;
    }
    vdisplay::apply_input_env(*chosen);
    return *chosen;
}

}  // namespace

Result<VirtualSource> open_gs_virtual_source(const SourceRecipe& recipe) {
    auto compositor = choose_compositor(recipe.app);
    if (!compositor) return err(std::move(compositor.error()));
    auto display = vdisplay::display_for(*compositor);
    // Set before create, as Gamescope takes the app's command from here and launch_title skips it.
    display->set_launch_command(recipe.app ? recipe.app->command : std::nullopt);
    const auto& cfg = recipe.config;
    auto output = display->create(strevalix::Mode{cfg.width, cfg.height, cfg.fps});
    if (!output) {
        return err(std::move(output.error()).context("create virtual output at client resolution"));
    }
    // Copied out first, because the output is moved into the capturer next.
    std::filesystem::path eis_relay = output->eis_relay;
    auto capturer = capture::capture_virtual_output(std::move(*output), true);
    if (!capturer) return err(std::move(capturer.error()).context("capture virtual output"));
    (*capturer)->set_active(true);
    return VirtualSource{std::move(*capturer), *compositor, std::move(eis_relay)};
}

SourceKind source_kind(const std::optional<std::string>& value) {
    if (!value || *value == "virtual") return SourceKind::Virtual;
    if (*value == "portal") return SourceKind::Portal;
    // Matching is case-sensitive, so "Portal" also lands here.
    return SourceKind::Synthetic;
}

}  // namespace strevalix_host::gamestream
