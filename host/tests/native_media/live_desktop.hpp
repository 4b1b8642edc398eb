// Test support for whole sessions against a compositor of the desktop
// harness (sway or Mutter), behind one view: the variables that lead the
// host to the instance, its outputs with their current sizes read straight
// from the compositor, and a moving window (weston-simple-shm) on the
// session's new output so that its picture changes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop.hpp"
#include "desktop_harness.hpp"
#include "process.hpp"
#include "support.hpp"
#include "sway_desktop.hpp"

namespace livedesk {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::optional<std::string>>;
using sxtest::OutputSize;

// Waits for a state with a generous bound.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
    return sxtest::wait_until(cond, limit, 100ms);
}

class LiveDesktop {
  public:
    explicit LiveDesktop(sxtest::DesktopEnv desk) : desk_(std::move(desk)) {}
    virtual ~LiveDesktop() = default;
    LiveDesktop(const LiveDesktop&) = delete;
    LiveDesktop& operator=(const LiveDesktop&) = delete;

    // Why the test cannot run here, if it cannot.
    virtual std::optional<std::string> missing() const = 0;
    // The host's session variables for the instance (nullopt: unset).
    virtual Vars session_vars() const = 0;
    // Every output by name, with its current size.
    virtual std::map<std::string, OutputSize> output_sizes() const = 0;
    // A moving window on each output that was not there at the start; a
    // later call serves only outputs that have come since.
    virtual void show_moving_client() = 0;
    // Closes the moving windows (and gives the focus back).
    virtual void stop_moving_clients() = 0;

    // Sets the session variables (restored when VARS goes) and notes the
    // outputs there are before the test makes any.
    void export_session(vdtest::SessionVars& vars) {
        for (const auto& [name, value] : session_vars()) vars.set(name, value);
        outputs_before_ = outputs();
    }
    // The same variables in a process of the test's own (a forked host).
    void export_to_process() const {
        for (const auto& [name, value] : session_vars()) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    const std::set<std::string>& outputs_before() const { return outputs_before_; }
    std::set<std::string> outputs() const {
        std::set<std::string> names;
        for (const auto& [name, size] : output_sizes()) names.insert(name);
        return names;
    }
    // The outputs that were not there at the start.
    std::vector<std::string> added_outputs() const {
        std::vector<std::string> names;
        for (const auto& name : outputs()) {
            if (!outputs_before_.count(name)) names.push_back(name);
        }
        return names;
    }

  protected:
    sxtest::DesktopEnv desk_;
    std::set<std::string> outputs_before_;
};

// The harness's sway: outputs and windows through swaymsg.
class SwayDesktop : public LiveDesktop {
  public:
    using LiveDesktop::LiveDesktop;

    std::optional<std::string> missing() const override {
        if (desk_.get("SWAYSOCK").empty()) return "the harness instance runs no sway";
        return std::nullopt;
    }

    Vars session_vars() const override {
        Vars vars;
        for (const auto& name : sxtest::kSwayClientVars) vars[name] = desk_.get(name);
        return vars;
    }

    std::map<std::string, OutputSize> output_sizes() const override {
        return sxtest::sway_outputs(desk_);
    }

    // Once per new output: a mode switch may replace the session's output,
    // and sway then moves the window's workspace to another output.
    void show_moving_client() override {
        for (const auto& name : added_outputs()) {
            if (!shown_on_.insert(name).second) continue;
            (void)sxtest::swaymsg(desk_, {"focus output " + name + "; exec weston-simple-shm"});
        }
    }

    void stop_moving_clients() override {
        for (long pid : sxtest::moving_window_pids(desk_)) {
            if (!clients_before_.count(pid)) {
                (void)sxtest::swaymsg(desk_, {"[pid=" + std::to_string(pid) + "] kill"});
            }
        }
        for (const auto& name : outputs_before_)
            (void)sxtest::swaymsg(desk_, {"focus output " + name});
    }

    void note_clients() { clients_before_ = sxtest::moving_window_pids(desk_); }

  private:
    std::set<long> clients_before_;
    std::set<std::string> shown_on_;
};

// The harness's Mutter: monitors through DisplayConfig (busctl); the
// session's virtual monitor is made the only, primary one, so a new window
// opens on it. The moving window is a child of the test, stopped by PID.
class MutterDesktop : public LiveDesktop {
  public:
    explicit MutterDesktop(sxtest::DesktopEnv desk) : LiveDesktop(std::move(desk)) {
        env_ = sxtest::current_env();
        for (const char* drop : {"WAYLAND_DISPLAY", "DISPLAY", "PIPEWIRE_REMOTE", "SWAYSOCK"}) {
            env_.erase(drop);
        }
        for (const auto& [k, v] : desk_.vars) env_[k] = v;
    }

    std::optional<std::string> missing() const override {
        if (desk_.get("STREVALIX_HARNESS_MUTTER_DISPLAY").empty()) {
            return "the harness instance runs no Mutter";
        }
        for (const char* tool : {"busctl", "weston-simple-shm"}) {
            if (!mtest::which(tool)) return std::string(tool) + " is not installed";
        }
        return std::nullopt;
    }

    Vars session_vars() const override {
        return {{"PATH", desk_.get("PATH")},
                {"DBUS_SESSION_BUS_ADDRESS", desk_.get("DBUS_SESSION_BUS_ADDRESS")},
                {"XDG_RUNTIME_DIR", desk_.get("XDG_RUNTIME_DIR")},
                {"WAYLAND_DISPLAY", desk_.get("STREVALIX_HARNESS_MUTTER_DISPLAY")},
                {"XDG_CURRENT_DESKTOP", "GNOME"},
                {"SWAYSOCK", std::nullopt},
                {"STREVALIX_MUTTER_VIRTUAL_PRIMARY", "1"},
                {"STREVALIX_MUTTER_VIRTUAL_REFRESH", std::nullopt}};
    }

    std::map<std::string, OutputSize> output_sizes() const override {
        std::map<std::string, OutputSize> out;
        if (auto s = mtest::read_display_state(env_)) {
            for (const auto& m : s->monitors) {
                const auto size = m.current.value_or(std::make_pair(0, 0));
                out[m.connector] = OutputSize{static_cast<std::uint32_t>(size.first),
                                              static_cast<std::uint32_t>(size.second)};
            }
        }
        return out;
    }

    void show_moving_client() override {
        if (client_) return;
        auto cenv = env_;
        cenv["WAYLAND_DISPLAY"] = desk_.get("STREVALIX_HARNESS_MUTTER_DISPLAY");
        client_ = std::make_unique<mtest::Background>(
            std::vector<std::string>{*mtest::which("weston-simple-shm")}, cenv,
            desk_.get("STREVALIX_HARNESS_DIR") + "/log/moving-client.log");
    }

    void stop_moving_clients() override { client_.reset(); }

  private:
    mtest::Env env_;
    std::unique_ptr<mtest::Background> client_;
};

// The view of the harness's compositor named by WORD ("sway" or "mutter").
inline std::unique_ptr<LiveDesktop> open_desktop(const sxtest::DesktopEnv& desk,
                                                 const std::string& word) {
    if (word == "mutter") return std::make_unique<MutterDesktop>(desk);
    auto sway = std::make_unique<SwayDesktop>(desk);
    sway->note_clients();
    return sway;
}

}  // namespace livedesk
