// Against the real KWin of the desktop harness (`kwin_wayland --virtual`
// 1280x720, fake input offered without permission checks): keys, pointer,
// buttons, scrolling and touch played by the KWin fake-input injector as a
// real client window (the input probe) receives them. Skipped where the
// harness cannot run.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inject/open.hpp"
#include "live_input_test.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject;
using namespace std::chrono_literals;
using strevalix::InputEvent;

using injecttest::ev;
using injecttest::ref;

class KwinInputTest : public livetest::LiveInputTest {
  protected:
    void SetUp() override {
        start_probe("STREVALIX_HARNESS_KWIN_DISPLAY", "KWin");
        if (IsSkipped() || HasFatalFailure()) return;
        vars_.set("WAYLAND_DISPLAY", display_);
        vars_.unset("WAYLAND_SOCKET");
        auto injector = open(Backend::KwinFakeInput);
        ASSERT_TRUE(injector.has_value()) << injector.error().message();
        injector_ = std::move(*injector);
        settle_window();
    }
};

TEST_F(KwinInputTest, KeysReachTheFocusedWindowWithShiftModifier) {
    // Focus follows the pointer's click on the window.
    click_for_focus();
    const std::size_t from = probe_->size();
    play({ev(InputEvent::KeyDown, 0x41), ev(InputEvent::KeyUp, 0x41), ev(InputEvent::KeyDown, 0x10),
          ev(InputEvent::KeyDown, 0x41), ev(InputEvent::KeyUp, 0x41), ev(InputEvent::KeyUp, 0x10),
          ev(InputEvent::KeyDown, 0x7C)});  // F13: unmapped, nothing sent
    ASSERT_TRUE(probe_->wait_for("keyboard key 42 0", from)) << dump();
    std::this_thread::sleep_for(200ms);
    auto keys = probe_->lines_from(from, "keyboard key");
    const std::vector<std::string> want{"keyboard key 30 1", "keyboard key 30 0",
                                        "keyboard key 42 1", "keyboard key 30 1",
                                        "keyboard key 30 0", "keyboard key 42 0"};
    EXPECT_EQ(keys, want) << dump();
    // KWin tracks the modifiers itself: Shift's mask is depressed between
    // its press and release.
    auto all = seen(from, "keyboard ");
    const auto shift_down = std::find(all.begin(), all.end(), "keyboard key 42 1");
    const auto a_down = std::find(shift_down, all.end(), "keyboard key 30 1");
    ASSERT_NE(a_down, all.end()) << dump();
    EXPECT_NE(
        std::find_if(shift_down, a_down,
                     [](const std::string& l) { return l.starts_with("keyboard modifiers 1 "); }),
        a_down)
        << dump();
}

TEST_F(KwinInputTest, PointerMotionButtonsAndScrollArriveInOrder) {
    play({ev(InputEvent::MouseMoveAbs, 0, 640, 360, ref(1280, 720))});
    ASSERT_TRUE(probe_->wait_for("pointer ", 0, true)) << dump();
    std::this_thread::sleep_for(200ms);
    const std::size_t from = probe_->size();
    play({ev(InputEvent::MouseMoveAbs, 0, 320, 180, ref(1280, 720)),
          // Another reference size: the only output's rectangle is the target.
          ev(InputEvent::MouseMoveAbs, 0, 160, 90, ref(640, 360)),
          ev(InputEvent::MouseMove, 0, -20, 30), ev(InputEvent::MouseButtonDown, 3),
          ev(InputEvent::MouseButtonUp, 3), ev(InputEvent::MouseButtonDown, 2),
          ev(InputEvent::MouseButtonUp, 2), ev(InputEvent::MouseButtonDown, 6),
          ev(InputEvent::Scroll, 0, 120)});
    ASSERT_TRUE(probe_->wait_for("pointer axis 0", from, true)) << dump();
    std::this_thread::sleep_for(200ms);
    auto got = seen(from, "pointer ");
    std::erase_if(got, [](const std::string& l) {
        return l.starts_with("pointer axis_source") || l.starts_with("pointer axis_discrete") ||
               l.starts_with("pointer axis_stop");
    });
    const std::vector<std::string> want{
        "pointer motion 320.00 180.00", "pointer motion 320.00 180.00",
        "pointer motion 300.00 210.00", "pointer button 273 1",
        "pointer button 273 0",         "pointer button 274 1",
        "pointer button 274 0",         "pointer axis 0 -15.00"};
    // A motion to where the pointer already is may be left out.
    std::vector<std::string> dedup;
    for (const auto& l : got) {
        if (dedup.empty() || dedup.back() != l) dedup.push_back(l);
    }
    std::vector<std::string> want_dedup;
    for (const auto& l : want) {
        if (want_dedup.empty() || want_dedup.back() != l) want_dedup.push_back(l);
    }
    EXPECT_EQ(dedup, want_dedup) << dump();
}

TEST_F(KwinInputTest, TouchDownMoveUpReachTheWindow) {
    const std::size_t from = probe_->size();
    play({ev(InputEvent::TouchDown, 7, 640, 360, ref(1280, 720)),
          ev(InputEvent::TouchMotion, 7, 700, 400, ref(1280, 720)),
          ev(InputEvent::TouchMotion, 7, 10, 10, ref(0, 720)),  // no reference: nothing
          ev(InputEvent::TouchUp, 7, 0, 0, 0)});
    ASSERT_TRUE(probe_->wait_for("touch up ", from, true)) << dump();
    auto got = seen(from, "touch ");
    ASSERT_EQ(got.size(), 3u) << dump();
    EXPECT_TRUE(got[0].starts_with("touch down ") && got[0].ends_with(" 640.00 360.00")) << dump();
    EXPECT_TRUE(got[1].starts_with("touch motion ") && got[1].ends_with(" 700.00 400.00"))
        << dump();
    EXPECT_TRUE(got[2].starts_with("touch up ")) << dump();
}

TEST_F(KwinInputTest, HeldKeyAndTouchAreLiftedWhenTheInjectorGoes) {
    click_for_focus();
    const std::size_t from = probe_->size();
    play({ev(InputEvent::KeyDown, 0x42), ev(InputEvent::TouchDown, 1, 100, 100, ref(1280, 720))});
    ASSERT_TRUE(probe_->wait_for("touch down ", from, true)) << dump();
    ASSERT_TRUE(probe_->wait_for("keyboard key 48 1", from)) << dump();
    // KWin itself lifts the touch but leaves the key down. It ends the touch
    // with an up or, when the device goes first, a cancel.
    injector_.reset();
    EXPECT_TRUE(probe_->wait_for("keyboard key 48 0", from)) << dump();
    EXPECT_TRUE(probe_->wait_for_any({"touch up ", "touch cancel"}, from, true)) << dump();
}

}  // namespace
