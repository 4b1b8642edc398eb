// Helpers shared by the virtual-display tests.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "vdisplay/session_env.hpp"

namespace vdtest {

using strevalix_host::vdisplay::EnvAccess;
using strevalix_host::vdisplay::with_env_lock;

// Sets or removes session variables through the session store for one scope
// and puts the old values back afterwards.
class SessionVars {
  public:
    SessionVars() = default;
    SessionVars(const SessionVars&) = delete;
    SessionVars& operator=(const SessionVars&) = delete;
    ~SessionVars() {
        with_env_lock([&](EnvAccess& env) {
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
        with_env_lock([&](EnvAccess& env) {
            remember(env, name);
            if (value) {
                (void)env.set(name, *value);
            } else {
                env.unset(name);
            }
        });
    }
    void unset(const std::string& name) {
        with_env_lock([&](EnvAccess& env) {
            remember(env, name);
            env.unset(name);
        });
    }
    // Remembers a variable that the code under test may change.
    void watch(const std::string& name) {
        with_env_lock([&](EnvAccess& env) { remember(env, name); });
    }

  private:
    void remember(EnvAccess& env, const std::string& name) {
        for (const auto& s : saved_)
            if (s.first == name) return;
        saved_.emplace_back(name, env.get(name));
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using LogCapture = sxtest::LogCapture;

}  // namespace vdtest
