// Test support for whole sessions against a compositor of the desktop
// harness (sway or Mutter), behind one view: the variables that lead the
// host to the instance, its outputs with their current sizes read straight
// from the compositor, and a moving window (weston-simple-shm) kept on the
// session's new output so that its picture changes.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop.hpp"
#include "desktop_harness.hpp"
#include "moving_windows.hpp"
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
    // From now on, a moving window in view on each output that was not there
    // at the start, whatever the desktop did before (a later call changes
    // nothing).
    virtual void show_moving_client() = 0;
    // Whether the moving window is in view on the new outputs.
    virtual bool moving() = 0;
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

    // The outputs before the test's own (export_session), else those there now.
    void show_moving_client() override {
        if (moving_) return;
        auto served = sxtest::ServedOutputs::new_outputs();
        if (!outputs_before_.empty()) served.before = outputs_before_;
        moving_ = std::make_unique<sxtest::MovingWindows>(desk_, std::move(served));
    }
    bool moving() override { return moving_ && moving_->in_view(); }
    void stop_moving_clients() override { moving_.reset(); }

  private:
    std::unique_ptr<sxtest::MovingWindows> moving_;
};

// The harness's Mutter: monitors through DisplayConfig (busctl); the
// session's virtual monitor is made the only, primary one, so a new window
// opens on it. The moving window is a child of the test, stopped by PID; it
// is in view once Mutter paints it (its protocol log, WAYLAND_DEBUG, shows
// the frame callbacks).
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
        cenv["WAYLAND_DEBUG"] = "client";
        // The log is appended to: what earlier clients wrote is not read.
        log_ = desk_.get("STREVALIX_HARNESS_DIR") + "/log/moving-client.log";
        std::error_code ec;
        const auto size = std::filesystem::file_size(log_, ec);
        read_ = ec ? 0 : static_cast<std::size_t>(size);
        configured_ = false;
        painted_ = 0;
        client_ = std::make_unique<mtest::Background>(
            std::vector<std::string>{*mtest::which("weston-simple-shm")}, cenv, log_);
    }

    // Reads what the client's log gained since the last look: once its
    // window is configured, each frame callback is a frame Mutter painted.
    bool moving() override {
        if (!client_) return false;
        std::ifstream in(log_);
        in.seekg(static_cast<std::streamoff>(read_));
        std::string line;
        while (std::getline(in, line) && !in.eof()) {
            read_ += line.size() + 1;
            if (line.find("xdg_toplevel@") != std::string::npos &&
                line.find(".configure(") != std::string::npos) {
                configured_ = true;
            } else if (configured_ && line.find("wl_callback@") != std::string::npos &&
                       line.find(".done(") != std::string::npos) {
                ++painted_;
            }
        }
        return painted_ >= 3;
    }

    void stop_moving_clients() override { client_.reset(); }

  private:
    mtest::Env env_;
    std::unique_ptr<mtest::Background> client_;
    std::string log_;
    std::size_t read_ = 0;
    bool configured_ = false;
    std::size_t painted_ = 0;
};

// The view of the harness's compositor named by WORD ("sway" or "mutter").
inline std::unique_ptr<LiveDesktop> open_desktop(const sxtest::DesktopEnv& desk,
                                                 const std::string& word) {
    if (word == "mutter") return std::make_unique<MutterDesktop>(desk);
    return std::make_unique<SwayDesktop>(desk);
}

}  // namespace livedesk
