// Test support: the harness's sway as tests see it — the variables that
// lead a client to it, swaymsg commands, its outputs with their current
// sizes straight from sway (swaymsg -t get_outputs). The moving windows a
// test streams are kept by moving_windows.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "process.hpp"

namespace sxtest {

// What a program needs in its environment to use the instance's sway,
// portal and PipeWire.
inline const std::vector<std::string> kSwayClientVars{"PATH",
                                                      "SWAYSOCK",
                                                      "WAYLAND_DISPLAY",
                                                      "XDG_RUNTIME_DIR",
                                                      "DBUS_SESSION_BUS_ADDRESS",
                                                      "XDG_CONFIG_HOME",
                                                      "XDG_CURRENT_DESKTOP"};

struct OutputSize {
    std::uint32_t w = 0, h = 0;
    bool operator==(const OutputSize&) const = default;
};

inline ProcessResult swaymsg(const DesktopEnv& desk, std::vector<std::string> args) {
    auto env = current_env();
    env["SWAYSOCK"] = desk.get("SWAYSOCK");
    args.insert(args.begin(), "/usr/bin/swaymsg");
    return run(args, env);
}

inline std::map<std::string, OutputSize> sway_outputs(const DesktopEnv& desk) {
    auto r = swaymsg(desk, {"-t", "get_outputs", "--raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, OutputSize> out;
    if (r.status != 0) return out;
    for (const auto& o : nlohmann::json::parse(r.out)) {
        out[o["name"]] =
            OutputSize{o["current_mode"].value("width", 0u), o["current_mode"].value("height", 0u)};
    }
    return out;
}

// The names in `after` that `before` does not hold.
inline std::vector<std::string> added_outputs(const std::map<std::string, OutputSize>& before,
                                              const std::map<std::string, OutputSize>& after) {
    std::vector<std::string> names;
    for (const auto& [name, size] : after) {
        if (!before.count(name)) names.push_back(name);
    }
    return names;
}

}  // namespace sxtest
