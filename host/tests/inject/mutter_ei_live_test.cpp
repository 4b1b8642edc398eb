// Against the real Mutter of the desktop harness (`mutter --headless`,
// 1280x720 virtual monitor): the EI injector takes its socket from Mutter's
// RemoteDesktop API and a real client window (the input probe) receives
// keys, motion, buttons and a wheel notch. Skipped where the harness cannot
// run.
//
// A bare Mutter runs its default plugin, which shows every newly mapped
// window by growing it from half size about its centre over 250 ms. While it
// grows, the window hears each point P of the monitor as c + (P - c) / s
// (c its centre, s the scale so far), and nothing more once it is full size
// if the pointer does not move again. So the tests wait until the window
// hears a point off the centre exactly before they check positions.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
        // The compositor may resume its keyboard and its pointer devices apart;
        // an event before its device resumed is dropped.
        ASSERT_TRUE(
            eitest::wait_log_each(log_, "libei: device RESUMED", {"keyboard=true", "pointer=true"}))
            << logs();
        // Every EIS device on the seat (pointer, keyboard, touch) first: a
        // late one makes Mutter send the pointer out of the window and back.
        ASSERT_TRUE(probe_->wait_for("seat capabilities 7")) << dump();
        // A headless Mutter has a keyboard only once the EIS one is there;
        // focus comes with a click on the window.
        click_for_focus();
        settle_window();
    }

    // Plays EVENT and expects the first position the window hears after it
    // to be (X, Y), within a pixel.
    void expect_lands(const InputEvent& event, double x, double y) {
        const std::size_t from = probe_->size();
        play({event});
        const auto p = position(from);
        ASSERT_TRUE(p) << "nothing heard for " << x << "," << y << "\n" << dump() << logs();
        EXPECT_NEAR(p->first, x, 1.0) << dump() << logs();
        EXPECT_NEAR(p->second, y, 1.0) << dump() << logs();
    }
};

TEST_F(MutterEiTest, KeysPointerButtonsAndOneNotchReachTheWindow) {
    std::size_t from = probe_->size();
    play({ev(InputEvent::KeyDown, 0x41), ev(InputEvent::KeyUp, 0x41)});
    ASSERT_TRUE(probe_->wait_for("keyboard key 30 0", from)) << dump();
    EXPECT_EQ(probe_->lines_from(from, "keyboard key"),
              (std::vector<std::string>{"keyboard key 30 1", "keyboard key 30 0"}))
        << dump();

    // The window fills the monitor: absolute positions land on their point
    // of it, whatever the reference size; relative motion moves on from there
    // (Mutter may accelerate it).
    expect_lands(ev(InputEvent::MouseMoveAbs, 0, 320, 180, ref(1280, 720)), 320, 180);
    expect_lands(ev(InputEvent::MouseMoveAbs, 0, 840, 450, ref(2560, 1440)), 420, 225);
    from = probe_->size();
    play({ev(InputEvent::MouseMove, 0, 20, 30)});
    const auto c = position(from);
    ASSERT_TRUE(c) << dump();
    EXPECT_GT(c->first, 420) << dump();
    EXPECT_GT(c->second, 225) << dump();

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

// The probe's window fills the 1280x720 virtual monitor, so the positions it
// hears are the monitor's: each absolute position lands on its point of the
// device's region at once, clamped at every edge, the far edges on the last
// pixel.
TEST_F(MutterEiTest, AbsolutePositionsLandOnTheirPointOfTheMonitor) {
    struct Case {
        InputEvent event;
        double x, y;
    };
    const Case cases[] = {
        {ev(InputEvent::MouseMoveAbs, 0, 320, 180, ref(1280, 720)), 320, 180},
        {ev(InputEvent::MouseMoveAbs, 0, 840, 450, ref(2560, 1440)), 420, 225},
        {ev(InputEvent::MouseMoveAbs, 0, 1920, 1080, ref(1920, 1080)), 1279, 719},
        {ev(InputEvent::MouseMoveAbs, 0, 150, 5000, ref(1920, 1080)), 100, 719},
        {ev(InputEvent::MouseMoveAbs, 0, -40, -40, ref(1920, 1080)), 0, 0},
        {ev(InputEvent::MouseMoveAbs, 0, 1280, 0, ref(1280, 720)), 1279, 0},
        {ev(InputEvent::MouseMoveAbs, 0, 1000, 600, ref(1280, 720)), 1000, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "want " << c.x << "," << c.y);
        expect_lands(c.event, c.x, c.y);
    }
}

TEST_F(MutterEiTest, HeldInputIsReleasedWhenTheInjectorIsDropped) {
    // The pointer onto the window first, so the press goes there.
    expect_lands(ev(InputEvent::MouseMoveAbs, 0, 600, 300, ref(1280, 720)), 600, 300);
    const std::size_t from = probe_->size();
    play({ev(InputEvent::KeyDown, 0x42), ev(InputEvent::MouseButtonDown, 1)});
    ASSERT_TRUE(probe_->wait_for("pointer button 272 1", from)) << dump();
    ASSERT_TRUE(probe_->wait_for("keyboard key 48 1", from)) << dump();
    injector_.reset();
    EXPECT_TRUE(probe_->wait_for("pointer button 272 0", from)) << dump();
    EXPECT_TRUE(probe_->wait_for("keyboard key 48 0", from)) << dump();
}

}  // namespace
