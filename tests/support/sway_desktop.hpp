// Test support: the harness's sway as tests see it — the variables that
// lead a client to it, swaymsg commands, its outputs with their current
// sizes straight from sway (swaymsg -t get_outputs), and the moving windows
// (weston-simple-shm) on them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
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

// A window of weston-simple-shm, the moving client: its sway container, the
// client's pid and the output its workspace is on.
struct MovingWindow {
    long con_id = 0;
    long pid = 0;
    std::string output;
};

inline std::vector<MovingWindow> moving_windows(const DesktopEnv& desk) {
    std::vector<MovingWindow> found;
    auto r = swaymsg(desk, {"-t", "get_tree", "--raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return found;
    // Newer westons name the client "org.freedesktop.weston.simple-shm".
    const auto is_moving = [](const nlohmann::json& n) {
        const auto id = n.value("app_id", nlohmann::json());
        if (!id.is_string()) return false;
        const auto s = id.get<std::string>();
        return s == "weston-simple-shm" || s == "org.freedesktop.weston.simple-shm";
    };
    std::function<void(const nlohmann::json&, const std::string&)> walk =
        [&](const nlohmann::json& n, const std::string& output) {
            const std::string here = n.value("type", "") == "output" ? n.value("name", "") : output;
            if (is_moving(n) && n.contains("pid")) {
                found.push_back({n.value("id", 0L), n["pid"].get<long>(), here});
            }
            for (const char* key : {"nodes", "floating_nodes"}) {
                if (n.contains(key)) {
                    for (const auto& c : n[key]) walk(c, here);
                }
            }
        };
    const auto tree = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(tree.is_object()) << r.out;
    if (tree.is_object()) walk(tree, "");
    return found;
}

inline std::set<long> moving_window_pids(const DesktopEnv& desk) {
    std::set<long> pids;
    for (const auto& w : moving_windows(desk)) pids.insert(w.pid);
    return pids;
}

// Brings a moving window on `output` into view, so that the output's picture
// changes: tests that add outputs leave their workspaces on the remaining
// ones, and the one in view may be still. False when `output` has none.
inline bool show_moving_window(const DesktopEnv& desk, const std::string& output) {
    for (const auto& w : moving_windows(desk)) {
        if (w.output != output) continue;
        auto r = swaymsg(desk, {"[con_id=" + std::to_string(w.con_id) + "] focus"});
        return r.status == 0;
    }
    return false;
}

}  // namespace sxtest
