#include "vdisplay/session_env.hpp"

#include <stdlib.h>

#include <chrono>
#include <map>
#include <thread>

#include "strevalix/log.hpp"

extern char** environ;

namespace strevalix_host::vdisplay {

std::mutex ENV_LOCK;

namespace {

constexpr const char* kLogTarget = "strevalix_host::vdisplay";

// Values written through EnvAccess; a nullopt entry records a removal.
// Variables never written are read from the process environment. Guarded by
// ENV_LOCK.
std::map<std::string, std::optional<std::string>, std::less<>>& store() {
    static std::map<std::string, std::optional<std::string>, std::less<>> values;
    return values;
}

}  // namespace

std::optional<std::string> EnvAccess::get(std::string_view name) const {
    auto& values = store();
    if (auto it = values.find(name); it != values.end()) return it->second;
    const std::string key(name);
    if (const char* v = ::getenv(key.c_str())) return std::string(v);
    return std::nullopt;
}

Result<void> EnvAccess::set(std::string_view name, std::string_view value) {
    if (name.empty() || name.find('=') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return errf("invalid environment variable name '{}'", name);
    }
    if (value.find('\0') != std::string_view::npos) {
        return errf("value for {} holds a NUL byte", name);
    }
    const std::string key(name);
    const std::string val(value);
    if (::setenv(key.c_str(), val.c_str(), 1) != 0) return errf("setenv {} failed", name);
    store()[key] = val;
    return {};
}

void EnvAccess::unset(std::string_view name) {
    const std::string key(name);
    ::unsetenv(key.c_str());
    store()[key] = std::nullopt;
}

proc::EnvBlock EnvAccess::snapshot() const {
    std::map<std::string, std::string, std::less<>> merged;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        merged.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const auto& [k, v] : store()) {
        if (v) {
            merged[k] = *v;
        } else {
            merged.erase(k);
        }
    }
    proc::EnvBlock out;
    out.reserve(merged.size());
    for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
    return out;
}

std::optional<std::string> session_var(std::string_view name) {
    return with_env_lock([&](EnvAccess& env) { return env.get(name); });
}

bool session_var_present(std::string_view name) {
    return session_var(name).has_value();
}

proc::EnvBlock child_environment(const std::vector<EnvOverride>& overrides) {
    proc::EnvBlock block = with_env_lock([](EnvAccess& env) { return env.snapshot(); });
    for (const auto& [name, value] : overrides) {
        const std::string prefix = name + "=";
        std::erase_if(block, [&](const std::string& e) { return e.starts_with(prefix); });
        if (value) block.push_back(prefix + *value);
    }
    return block;
}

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
    SX_INFO(kLogTarget, "settled desktop portal env for the switched-to session",
            strevalix::log::kv("compositor", c));
}

}  // namespace strevalix_host::vdisplay
