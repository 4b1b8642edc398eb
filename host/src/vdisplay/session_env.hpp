// The session environment: the values that tell the host (and the programs
// it starts) which graphical session to talk to, kept in one process-wide
// store under ENV_LOCK.
//
// Rules every module follows:
//  - Read session variables (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
//    WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP, STREVALIX_INPUT_BACKEND, the
//    STREVALIX_GAMESCOPE_* and other switches rewritten for a session) with
//    `session_var` / `session_var_present`, never with getenv.
//  - Change them only inside `with_env_lock`, through the `EnvAccess` it
//    hands to the operation. The store and the real process environment are
//    both updated there, so libraries that read the environment themselves
//    (libwayland, PipeWire, D-Bus) see the same values.
//  - Give every child process `child_environment()` (util/child_process.hpp),
//    never the inherited environment.
//  - Never hold ENV_LOCK while creating a virtual output or waiting on
//    another thread. Inside with_env_lock read through the EnvAccess handed
//    to the operation: session_var() takes the lock itself and would
//    deadlock there.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "util/child_process.hpp"
#include "vdisplay/compositor.hpp"
#include "vdisplay/session_scan.hpp"

namespace strevalix_host::vdisplay {

// Orders every environment change made for a session. Guards the store.
extern std::mutex ENV_LOCK;

// Access to the session store; exists only while ENV_LOCK is held.
class EnvAccess {
  public:
    EnvAccess(const EnvAccess&) = delete;
    EnvAccess& operator=(const EnvAccess&) = delete;

    // The current value; absent when unset.
    std::optional<std::string> get(std::string_view name) const;
    // Set with any value, the empty one included.
    bool present(std::string_view name) const { return get(name).has_value(); }
    // Fails (and changes nothing) for a name that is empty or holds '=' or
    // NUL, or a value holding NUL: those cannot live in an environment.
    Result<void> set(std::string_view name, std::string_view value);
    void unset(std::string_view name);
    // The whole environment as "NAME=value" entries.
    proc::EnvBlock snapshot() const;

  private:
    template <class F>
    friend auto with_env_lock(F&& op) -> std::invoke_result_t<F, EnvAccess&>;
    EnvAccess() = default;
};

// Runs OP(EnvAccess&) while holding ENV_LOCK and returns its result. The
// lock is released however OP ends.
template <class F>
auto with_env_lock(F&& op) -> std::invoke_result_t<F, EnvAccess&> {
    std::lock_guard<std::mutex> lock(ENV_LOCK);
    EnvAccess access;
    return std::forward<F>(op)(access);
}

// One variable, read under ENV_LOCK.
std::optional<std::string> session_var(std::string_view name);
bool session_var_present(std::string_view name);

// A child's whole environment: the current session environment with the
// given overrides (a value sets the variable, nullopt removes it).
using EnvOverride = std::pair<std::string, std::optional<std::string>>;
proc::EnvBlock child_environment(const std::vector<EnvOverride>& overrides = {});

// Exports a scanned session: XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
// WAYLAND_DISPLAY and XDG_CURRENT_DESKTOP (the last two only when known),
// then the per-desktop defaults (KDE: STREVALIX_KWIN_VIRTUAL_PRIMARY=1
// unless present; GNOME: STREVALIX_FORCE_SHM=1 always and
// STREVALIX_MUTTER_VIRTUAL_PRIMARY=1 unless present). One ENV_LOCK hold.
void apply_session_env(const ActiveSession& session);

// The injector word for a compositor ("kwin", "wlr", "libei", "gamescope").
std::string_view input_backend_word(Compositor c);

// Writes STREVALIX_INPUT_BACKEND for the compositor and, for gamescope,
// settles managed-session versus attach mode (STREVALIX_GAMESCOPE_SESSION
// and STREVALIX_GAMESCOPE_NODE). One ENV_LOCK hold.
void apply_input_env(Compositor c);

// After a switch to another session: hands the four session variables to the
// user's service manager and activation environment, and for KWin restarts
// the desktop portals and waits 600 ms. Outcomes of the programs are ignored.
// Holds no lock while the programs run.
void settle_desktop_portal(Compositor c);

}  // namespace strevalix_host::vdisplay
