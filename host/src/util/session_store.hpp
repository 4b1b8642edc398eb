// The session store: the process-wide record of the session's environment
// (runtime directory, bus address, Wayland display, desktop, injector
// choice, the per-session switches), under ENV_LOCK.
//
// Rules every module follows:
//  - Read session variables and the host's own environment settings with
//    `session_var` / `session_var_present`, never with getenv. A variable
//    never written here is read from the process environment.
//  - Change them only inside `with_env_lock`, through the `EnvAccess` it
//    hands to the operation. Only the store changes: the real process
//    environment is never written while the host runs (a setenv() can crash
//    any thread reading the environment at that moment, libraries included).
//    Libraries get the session's addresses explicitly instead (the Wayland
//    socket, the bus address, the PipeWire remote descriptor).
//  - Give every child process `child_environment()` (util/child_process.hpp),
//    never the inherited environment.
//  - Never hold ENV_LOCK while waiting on another thread or a program.
//    Inside with_env_lock read through the EnvAccess handed to the
//    operation: session_var() takes the lock itself and would deadlock there.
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

namespace strevalix_host {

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

}  // namespace strevalix_host
