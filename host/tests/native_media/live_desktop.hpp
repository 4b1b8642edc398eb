// Test support for whole sessions against the desktop harness's sway: the
// session variables of the instance, its outputs, and a moving window
// (weston-simple-shm) on the session's new output so that its picture
// changes.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "process.hpp"
#include "support.hpp"

namespace livedesk {

using namespace std::chrono_literals;

// Waits for a state with a generous bound.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
    return sxtest::wait_until(cond, limit, 100ms);
}

// The harness's sway: outputs and windows through swaymsg.
class SwayDesktop {
  public:
    explicit SwayDesktop(sxtest::DesktopEnv desk) : desk_(std::move(desk)) {}

    // Why the test cannot run here, if it cannot.
    std::optional<std::string> missing() const {
        if (desk_.get("SWAYSOCK").empty()) return "the harness instance runs no sway";
        return std::nullopt;
    }

    // The instance's session: its sockets, bus and runtime directory.
    void export_session(vdtest::SessionVars& vars) {
        for (const char* name :
             {"PATH", "SWAYSOCK", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
              "XDG_CONFIG_HOME", "XDG_CURRENT_DESKTOP"}) {
            vars.set(name, desk_.get(name));
        }
        outputs_before_ = outputs();
        clients_before_ = clients();
    }

    const std::set<std::string>& outputs_before() const { return outputs_before_; }

    std::set<std::string> outputs() const {
        std::set<std::string> names;
        auto r = sway({"-t", "get_outputs", "--raw"});
        if (r.status != 0) return names;
        for (const auto& o : nlohmann::json::parse(r.out, nullptr, false)) {
            if (o.contains("name")) names.insert(o["name"].get<std::string>());
        }
        return names;
    }

    // A moving window on each output that was not there at the start.
    void show_moving_client() {
        for (const auto& name : outputs()) {
            if (!outputs_before_.count(name)) {
                (void)sway({"focus output " + name + "; exec weston-simple-shm"});
            }
        }
    }

    // Closes the moving windows and gives the focus back.
    void stop_moving_clients() {
        for (long pid : clients()) {
            if (!clients_before_.count(pid)) {
                (void)sway({"[pid=" + std::to_string(pid) + "] kill"});
            }
        }
        for (const auto& name : outputs_before_) (void)sway({"focus output " + name});
    }

  private:
    sxtest::ProcessResult sway(std::vector<std::string> args) const {
        auto env = sxtest::current_env();
        env["SWAYSOCK"] = desk_.get("SWAYSOCK");
        args.insert(args.begin(), "/usr/bin/swaymsg");
        return sxtest::run(args, env);
    }

    // The pids of the moving windows.
    std::set<long> clients() const {
        std::set<long> pids;
        auto r = sway({"-t", "get_tree", "--raw"});
        if (r.status != 0) return pids;
        std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& n) {
            if (n.value("app_id", nlohmann::json()).is_string() &&
                n["app_id"] == "weston-simple-shm" && n.contains("pid")) {
                pids.insert(n["pid"].get<long>());
            }
            for (const char* key : {"nodes", "floating_nodes"}) {
                if (n.contains(key)) {
                    for (const auto& c : n[key]) walk(c);
                }
            }
        };
        walk(nlohmann::json::parse(r.out, nullptr, false));
        return pids;
    }

    sxtest::DesktopEnv desk_;
    std::set<std::string> outputs_before_;
    std::set<long> clients_before_;
};

}  // namespace livedesk
