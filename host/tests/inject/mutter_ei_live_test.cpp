// Against the real Mutter of the desktop harness (`mutter --headless`,
// 1280x720 virtual monitor): the EI injector takes its socket from Mutter's
// RemoteDesktop API and a real client window (the input probe) receives
// keys, motion, buttons and a wheel notch. Skipped where the harness cannot
// run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ei_test_util.hpp"
#include "inject/open.hpp"
#include "live_input_test.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject;
using namespace std::chrono_literals;
using strevalix::InputEvent;

using injecttest::ev;
using injecttest::ref;

class MutterEiTest : public livetest::LiveInputTest {
  protected:
    void SetUp() override {
        start_probe("STREVALIX_HARNESS_MUTTER_DISPLAY", "Mutter");
        if (IsSkipped() || HasFatalFailure()) return;
        vars_.set("DBUS_SESSION_BUS_ADDRESS", desk_.get("DBUS_SESSION_BUS_ADDRESS"));
        vars_.set("XDG_CURRENT_DESKTOP", "GNOME");
        // On GNOME the Libei back-end takes Mutter's own EIS.
        auto injector = open(Backend::Libei);
        ASSERT_TRUE(injector.has_value()) << injector.error().message();
        injector_ = std::move(*injector);
        ASSERT_TRUE(eitest::wait_log(
            log_, "libei: connected to Mutter's direct RemoteDesktop EIS (no portal approval)"));
        ASSERT_TRUE(eitest::wait_log(log_, "libei: device RESUMED (now emittable)")) << logs();
        // Every EIS device on the seat (pointer, keyboard, touch) first: a
        // late one makes Mutter send the pointer out of the window and back.
        ASSERT_TRUE(probe_->wait_for("seat capabilities 7")) << dump();
        // A headless Mutter has a keyboard only once the EIS one is there;
        // focus comes with a click on the window.
        click_for_focus();
    }
};

TEST_F(MutterEiTest, KeysPointerButtonsAndOneNotchReachTheWindow) {
    std::size_t from = probe_->size();
    play({ev(InputEvent::KeyDown, 0x41), ev(InputEvent::KeyUp, 0x41)});
    ASSERT_TRUE(probe_->wait_for("keyboard key 30 0", from)) << dump();
    EXPECT_EQ(probe_->lines_from(from, "keyboard key"),
              (std::vector<std::string>{"keyboard key 30 1", "keyboard key 30 0"}))
        << dump();

    // Absolute positions land on points of the device's region (the window
    // sits wherever Mutter placed it); relative motion moves the same way
    // (Mutter may accelerate it).
    auto position = [&](std::size_t after) -> std::optional<std::pair<double, double>> {
        if (!probe_->wait_for("pointer motion", after, true)) return std::nullopt;
        for (const auto& l : probe_->lines_from(after, "pointer motion")) {
            double x, y;
            if (std::sscanf(l.c_str(), "pointer motion %lf %lf", &x, &y) == 2) {
                return std::pair{x, y};
            }
        }
        return std::nullopt;
    };
    play({ev(InputEvent::MouseMoveAbs, 0, 300, 170, ref(1280, 720))});
    ASSERT_TRUE(probe_->wait_for("pointer ", from, true)) << dump();
    from = probe_->size();
    play({ev(InputEvent::MouseMoveAbs, 0, 320, 180, ref(1280, 720))});
    const auto a = position(from);
    from = probe_->size();
    play({ev(InputEvent::MouseMoveAbs, 0, 840, 450, ref(2560, 1440))});
    const auto b = position(from);
    from = probe_->size();
    play({ev(InputEvent::MouseMove, 0, 20, 30)});
    const auto c = position(from);
    ASSERT_TRUE(a && b && c) << dump();
    // Both reference sizes map onto the same region: the second point lies
    // right of and below the first.
    EXPECT_GT(b->first, a->first) << dump();
    EXPECT_GT(b->second, a->second) << dump();
    EXPECT_GT(c->first, b->first) << dump();
    EXPECT_GT(c->second, b->second) << dump();

    from = probe_->size();
    play({ev(InputEvent::MouseButtonDown, 3), ev(InputEvent::MouseButtonUp, 3),
          ev(InputEvent::MouseButtonDown, 2), ev(InputEvent::MouseButtonUp, 2),
          ev(InputEvent::Scroll, 0, 120)});
    ASSERT_TRUE(probe_->wait_for("pointer button 274 0", from)) << dump();
    ASSERT_TRUE(probe_->wait_for("pointer axis 0 ", from, true)) << dump();
    std::this_thread::sleep_for(300ms);  // anything doubled would be here by now
    EXPECT_EQ(probe_->lines_from(from, "pointer button"),
              (std::vector<std::string>{"pointer button 273 1", "pointer button 273 0",
                                        "pointer button 274 1", "pointer button 274 0"}))
        << dump();
    // One notch forward: one axis event, wheel away from the user (negative).
    const auto axis = probe_->lines_from(from, "pointer axis 0 ");
    ASSERT_EQ(axis.size(), 1u) << dump();
    EXPECT_EQ(axis[0].rfind("pointer axis 0 -", 0), 0u) << dump();
    const auto discrete = probe_->lines_from(from, "pointer axis_discrete 0 ");
    EXPECT_EQ(discrete, std::vector<std::string>{"pointer axis_discrete 0 -1"}) << dump();
}

TEST_F(MutterEiTest, HeldInputIsReleasedWhenTheInjectorIsDropped) {
    // The pointer onto the window first, so the press goes there.
    std::size_t from = probe_->size();
    play({ev(InputEvent::MouseMoveAbs, 0, 600, 300, ref(1280, 720))});
    play({ev(InputEvent::MouseMoveAbs, 0, 640, 360, ref(1280, 720))});
    ASSERT_TRUE(probe_->wait_for("pointer motion", from, true)) << dump();
    from = probe_->size();
    play({ev(InputEvent::KeyDown, 0x42), ev(InputEvent::MouseButtonDown, 1)});
    ASSERT_TRUE(probe_->wait_for("pointer button 272 1", from)) << dump();
    ASSERT_TRUE(probe_->wait_for("keyboard key 48 1", from)) << dump();
    injector_.reset();
    EXPECT_TRUE(probe_->wait_for("pointer button 272 0", from)) << dump();
    EXPECT_TRUE(probe_->wait_for("keyboard key 48 0", from)) << dump();
}

}  // namespace
