// The set-up shared by the injector tests against the desktop harness's real
// compositors: the instance's environment, the input probe (a fullscreen
// window that prints the input it gets) on the compositor's display, and
// helpers to play events and read what arrived. Skips where the harness
// cannot run or the instance lacks the compositor.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_harness.hpp"
#include "env_guard.hpp"
#include "inject/injector.hpp"
#include "log_capture.hpp"
#include "test_events.hpp"
#include "wayland_probe.hpp"

namespace livetest {

using injecttest::ev;
using injecttest::ref;

class LiveInputTest : public ::testing::Test {
  protected:
    // Loads the instance, skips unless it names the compositor's display in
    // DISPLAY_VAR (WHICH names the compositor in the skip reason), points
    // XDG_RUNTIME_DIR at the instance and starts the probe on the display.
    void start_probe(const std::string& display_var, const std::string& which) {
        desk_ = sxtest::load_desktop_env();
        if (!desk_.available()) GTEST_SKIP() << desk_.skip_reason;
        display_ = desk_.get(display_var);
        if (display_.empty()) GTEST_SKIP() << "the desktop harness instance runs no " << which;
        vars_.set("XDG_RUNTIME_DIR", desk_.get("XDG_RUNTIME_DIR"));
        probe_ = std::make_unique<sxtest::WaylandProbe>(WL_INPUT_PROBE, display_,
                                                        desk_.get("XDG_RUNTIME_DIR"));
        ASSERT_TRUE(probe_->started());
        ASSERT_TRUE(probe_->wait_for("ready ", 0, true)) << dump();
    }

    // Clicks the window's middle until it has the keyboard focus and the
    // pointer is on it. A seat that gains its pointer only with the injector
    // tells the window late; what the pointer does before the window has
    // its own pointer object reaches nobody.
    void click_for_focus() {
        using namespace std::chrono_literals;
        using strevalix::InputEvent;
        const auto focused = [&] {
            return probe_->wait_for("keyboard enter", 0, false, 100ms) &&
                   probe_->wait_for("pointer enter ", 0, true, 100ms);
        };
        for (int i = 0; i < 50 && !focused(); ++i) {
            play({ev(InputEvent::MouseMoveAbs, 0, 640, 360, ref(1280, 720)),
                  ev(InputEvent::MouseButtonDown, 1), ev(InputEvent::MouseButtonUp, 1)});
        }
        ASSERT_TRUE(probe_->wait_for("keyboard enter")) << dump() << logs();
        ASSERT_TRUE(probe_->wait_for("pointer enter ", 0, true)) << dump() << logs();
    }

    // The first pointer position the window hears from FROM on (an enter or
    // a motion), or nothing within a few seconds.
    std::optional<std::pair<double, double>> position(std::size_t from) {
        using namespace std::chrono_literals;
        for (int i = 0; i < 30; ++i) {
            for (const auto& l : seen(from, "pointer ")) {
                double x, y;
                if (std::sscanf(l.c_str(), "pointer motion %lf %lf", &x, &y) == 2 ||
                    std::sscanf(l.c_str(), "pointer enter %lf %lf", &x, &y) == 2) {
                    return std::pair{x, y};
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // Moves the pointer between two points off the window's centre until the
    // window hears one of them exactly: the window is mapped full size under
    // the pointer (a compositor may map it after the probe's "ready", or
    // grow it in with an opening effect).
    void settle_window() {
        using strevalix::InputEvent;
        ASSERT_TRUE(probe_->wait_for("ready 1280 720")) << dump();
        for (int i = 0; i < 50; ++i) {
            const std::int32_t x = 200 + i % 2;
            const std::size_t from = probe_->size();
            play({ev(InputEvent::MouseMoveAbs, 0, x, 100, ref(1280, 720))});
            const auto p = position(from);
            if (p && p->first == x && p->second == 100) return;
        }
        FAIL() << "the window never heard a position exactly\n" << dump() << logs();
    }

    void play(strevalix_host::inject::InputInjector& injector,
              const std::vector<strevalix::InputEvent>& events) {
        for (const auto& e : events) ASSERT_TRUE(injector.inject(e).has_value());
    }
    // Plays through injector_.
    void play(const std::vector<strevalix::InputEvent>& events) { play(*injector_, events); }

    // The probe's lines from FROM on that start with PREFIX, without the
    // frame markers.
    std::vector<std::string> seen(std::size_t from, const std::string& prefix) {
        auto lines = probe_->lines_from(from, prefix);
        std::erase(lines, "pointer frame");
        std::erase(lines, "touch frame");
        return lines;
    }
    std::string dump() {
        std::string out = "probe saw:\n";
        if (probe_) {
            for (const auto& l : probe_->lines()) out += "  " + l + "\n";
        }
        return out;
    }
    std::string logs() {
        std::string out = "log:\n";
        for (const auto& l : log_.lines()) out += "  " + l + "\n";
        return out;
    }

    sxtest::LogCapture log_{strevalix::log::Level::Debug};
    sxtest::DesktopEnv desk_;
    sxtest::EnvGuard vars_;
    std::string display_;
    std::unique_ptr<sxtest::WaylandProbe> probe_;
    strevalix_host::inject::InjectorPtr injector_;
};

}  // namespace livetest
