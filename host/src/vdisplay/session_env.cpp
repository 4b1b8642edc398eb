#include "vdisplay/session_env.hpp"

#include <chrono>
#include <thread>

#include "strevalix/log.hpp"

namespace strevalix_host::vdisplay {

namespace {

constexpr const char* kSessionEnvLogTarget = "strevalix_host::vdisplay";

}  // namespace

void apply_session_env(const ActiveSession& session) {
    with_env_lock([&](EnvAccess& env) {
        // The values come from the environment, directory listings and
        // constants; a value that cannot be exported (a NUL byte) is left out.
        (void)env.set("XDG_RUNTIME_DIR", session.runtime_dir);
        (void)env.set("DBUS_SESSION_BUS_ADDRESS", session.bus_address);
        if (session.wayland_display) (void)env.set("WAYLAND_DISPLAY", *session.wayland_display);
        if (session.desktop) (void)env.set("XDG_CURRENT_DESKTOP", *session.desktop);
        if (session.kind == SessionKind::Kde) {
            if (!env.present("STREVALIX_KWIN_VIRTUAL_PRIMARY")) {
                (void)env.set("STREVALIX_KWIN_VIRTUAL_PRIMARY", "1");
            }
        } else if (session.kind == SessionKind::Gnome) {
            (void)env.set("STREVALIX_FORCE_SHM", "1");
            if (!env.present("STREVALIX_MUTTER_VIRTUAL_PRIMARY")) {
                (void)env.set("STREVALIX_MUTTER_VIRTUAL_PRIMARY", "1");
            }
        }
    });
}

std::string_view input_backend_word(Compositor c) {
    switch (c) {
        case Compositor::Kwin:
            return "kwin";
        case Compositor::Wlroots:
            return "wlr";
        case Compositor::Mutter:
            return "libei";
        case Compositor::Gamescope:
            return "gamescope";
    }
    return "wlr";
}

void apply_input_env(Compositor c) {
    with_env_lock([&](EnvAccess& env) {
        (void)env.set("STREVALIX_INPUT_BACKEND", input_backend_word(c));
        if (c != Compositor::Gamescope) return;
        const bool managed = env.present("STREVALIX_GAMESCOPE_MANAGED") ||
                             (!env.present("STREVALIX_GAMESCOPE_ATTACH") &&
                              !env.present("STREVALIX_GAMESCOPE_NODE"));
        if (managed) {
            if (!env.present("STREVALIX_GAMESCOPE_SESSION")) {
                (void)env.set("STREVALIX_GAMESCOPE_SESSION", "steam");
            }
            env.unset("STREVALIX_GAMESCOPE_NODE");
        } else {
            env.unset("STREVALIX_GAMESCOPE_SESSION");
            if (!env.present("STREVALIX_GAMESCOPE_NODE")) {
                (void)env.set("STREVALIX_GAMESCOPE_NODE", "auto");
            }
        }
    });
}

void settle_desktop_portal(Compositor c) {
    const proc::EnvBlock env = child_environment();
    auto run_ignoring_outcome = [&](std::vector<std::string> argv) {
        proc::Command cmd{std::move(argv), env, proc::Stdio::Inherit, proc::Stdio::Inherit,
                          proc::Stdio::Inherit};
        (void)proc::run(cmd);
    };
    run_ignoring_outcome({"systemctl", "--user", "import-environment", "WAYLAND_DISPLAY",
                          "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
    run_ignoring_outcome({"dbus-update-activation-environment", "--systemd", "WAYLAND_DISPLAY",
                          "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
    if (c == Compositor::Kwin) {
        run_ignoring_outcome({"systemctl", "--user", "try-restart",
                              "xdg-desktop-portal-kde.service", "xdg-desktop-portal.service"});
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    SX_INFO(kSessionEnvLogTarget, "settled desktop portal env for the switched-to session",
            strevalix::log::kv("compositor", c));
}

}  // namespace strevalix_host::vdisplay
