// Test support: session-store variables set for one test and put back after.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/session_store.hpp"

namespace audiotest {

class SessionVars {
  public:
    SessionVars() = default;
    SessionVars(const SessionVars&) = delete;
    SessionVars& operator=(const SessionVars&) = delete;
    ~SessionVars() {
        strevalix_host::with_env_lock([&](strevalix_host::EnvAccess& env) {
            for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
                if (it->second) {
                    (void)env.set(it->first, *it->second);
                } else {
                    env.unset(it->first);
                }
            }
        });
    }
    // A value sets the variable, nullopt removes it.
    void set(const std::string& name, const std::optional<std::string>& value) {
        strevalix_host::with_env_lock([&](strevalix_host::EnvAccess& env) {
            saved_.emplace_back(name, env.get(name));
            if (value) {
                (void)env.set(name, *value);
            } else {
                env.unset(name);
            }
        });
    }
    // Points PipeWire clients of this process at RUNTIME_DIR's daemon.
    void use_runtime_dir(const std::string& runtime_dir) {
        set("XDG_RUNTIME_DIR", runtime_dir);
        set("PIPEWIRE_REMOTE", std::nullopt);
        set("PIPEWIRE_RUNTIME_DIR", std::nullopt);
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace audiotest
