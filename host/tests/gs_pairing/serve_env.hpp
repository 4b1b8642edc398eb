// The environment a test starts `strevalix-host serve` with: its own
// configuration under `dir`, no colour, and none of the caller's log filter
// or management token.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "process.hpp"

namespace sxtest {

inline std::map<std::string, std::string> serve_env(const std::filesystem::path& dir) {
    auto env = current_env();
    env["STREVALIX_CONFIG_DIR"] = (dir / "cfg").string();
    env["HOME"] = (dir / "home").string();
    env["XDG_CONFIG_HOME"] = (dir / "xdg").string();
    env["NO_COLOR"] = "1";
    env.erase("STREVALIX_LOG");
    env.erase("STREVALIX_MGMT_TOKEN");
    return env;
}

}  // namespace sxtest
