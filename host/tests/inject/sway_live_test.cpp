// Against the real sway of the desktop harness: keys, pointer motion,
// buttons and scrolling played by the wlroots injector and the injector
// service, as a real client window (the input probe) receives them.
// Skipped where the harness cannot run.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inject/input_test.hpp"
#include "inject/linux/wlroots_injector.hpp"
#include "inject/open.hpp"
#include "inject/service.hpp"
#include "live_input_test.hpp"
#include "process.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject;
using namespace std::chrono_literals;
using strevalix::InputEvent;

using injecttest::ev;
constexpr std::uint32_t kRef1280x720 = injecttest::ref(1280, 720);

class SwayInputTest : public livetest::LiveInputTest {
  protected:
    void SetUp() override {
        start_probe("WAYLAND_DISPLAY", "sway");
        if (IsSkipped() || HasFatalFailure()) return;
        if (desk_.get("SWAYSOCK").empty())
            GTEST_SKIP() << "the desktop harness instance runs no sway";
        vars_.set("WAYLAND_DISPLAY", display_);
        vars_.unset("WAYLAND_SOCKET");
        vars_.set("STREVALIX_INPUT_BACKEND", "wlr");
    }

    std::string swaymsg_inputs() {
        auto env = sxtest::current_env();
        env["SWAYSOCK"] = desk_.get("SWAYSOCK");
        auto r = sxtest::run({"/usr/bin/swaymsg", "-r", "-t", "get_inputs"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(SwayInputTest, KeysReachTheFocusedWindowWithShiftModifier) {
    auto injector = open(Backend::WlrVirtual);
    ASSERT_TRUE(injector.has_value()) << injector.error().message();
    ASSERT_TRUE(probe_->wait_for("keyboard enter")) << dump();
    const std::size_t from = probe_->size();
    play(**injector,
         {ev(InputEvent::KeyDown, 0x41), ev(InputEvent::KeyUp, 0x41), ev(InputEvent::KeyDown, 0x10),
          ev(InputEvent::KeyDown, 0x141), ev(InputEvent::KeyUp, 0x41), ev(InputEvent::KeyUp, 0x10),
          ev(InputEvent::KeyDown, 0x7C)});  // F13: unmapped, nothing sent
    ASSERT_TRUE(probe_->wait_for("keyboard key 42 0", from)) << dump();
    std::this_thread::sleep_for(200ms);
    auto keys = seen(from, "keyboard ");
    // The modifiers that follow the focus event may come late.
    while (!keys.empty() && keys.front() == "keyboard modifiers 0 0 0 0") keys.erase(keys.begin());
    // Modifier lines come only when the mask changes; the keys come in order
    // with Shift's mask (1) depressed between its press and release.
    const std::vector<std::string> want{"keyboard key 30 1", "keyboard key 30 0",
                                        "keyboard key 42 1", "keyboard modifiers 1 0 0 0",
                                        "keyboard key 30 1", "keyboard key 30 0",
                                        "keyboard key 42 0", "keyboard modifiers 0 0 0 0"};
    EXPECT_EQ(keys, want) << dump();
}

TEST_F(SwayInputTest, PointerMotionButtonsAndScrollArriveInOrder) {
    auto injector = open(Backend::WlrVirtual);
    ASSERT_TRUE(injector.has_value()) << injector.error().message();
    play(**injector, {ev(InputEvent::MouseMoveAbs, 0, 640, 360, kRef1280x720)});
    ASSERT_TRUE(probe_->wait_for("pointer ", 0, true)) << dump();
    std::this_thread::sleep_for(200ms);
    const std::size_t from = probe_->size();
    play(**injector, {ev(InputEvent::MouseMoveAbs, 0, 320, 180, kRef1280x720),
                      ev(InputEvent::MouseMove, 0, -20, 30),
                      ev(InputEvent::MouseMoveAbs, 0, 100, 100, 0),  // no reference: nothing
                      ev(InputEvent::MouseButtonDown, 1), ev(InputEvent::MouseButtonUp, 1),
                      ev(InputEvent::MouseButtonDown, 3), ev(InputEvent::MouseButtonUp, 3),
                      ev(InputEvent::MouseButtonDown, 2), ev(InputEvent::MouseButtonUp, 2),
                      ev(InputEvent::MouseButtonDown, 4), ev(InputEvent::MouseButtonUp, 4),
                      ev(InputEvent::MouseButtonDown, 5), ev(InputEvent::MouseButtonUp, 5),
                      ev(InputEvent::MouseButtonDown, 6),  // not a button: nothing
                      ev(InputEvent::Scroll, 0, 120), ev(InputEvent::Scroll, 1, -60),
                      ev(InputEvent::MouseMoveAbs, 0, 5000, -5, kRef1280x720)});
    ASSERT_TRUE(probe_->wait_for("pointer motion 12", from, true)) << dump();
    auto got = seen(from, "pointer ");
    const std::vector<std::string> want{
        "pointer motion 320.00 180.00", "pointer motion 300.00 210.00", "pointer button 272 1",
        "pointer button 272 0",         "pointer button 273 1",         "pointer button 273 0",
        "pointer button 274 1",         "pointer button 274 0",         "pointer button 275 1",
        "pointer button 275 0",         "pointer button 276 1",         "pointer button 276 0",
        "pointer axis_source 0",        "pointer axis 0 -15.00",        "pointer axis_source 0",
        "pointer axis 1 -7.50"};
    ASSERT_GE(got.size(), want.size() + 1) << dump();
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + want.size()), want) << dump();
    // The right edge of the reference is the output's right edge (the
    // compositor may keep the cursor a fraction inside it); y = -5 clamps to
    // the top.
    EXPECT_TRUE((got.back().starts_with("pointer motion 1279.") ||
                 got.back() == "pointer motion 1280.00 0.00") &&
                got.back().ends_with(" 0.00"))
        << got.back();
}

TEST_F(SwayInputTest, VirtualDevicesExistWhileTheInjectorLives) {
    const auto count_virtual = [&] {
        const std::string json = swaymsg_inputs();
        std::size_t n = 0;
        for (std::size_t at = json.find("\"name\": \"wlr_virtual_"); at != std::string::npos;
             at = json.find("\"name\": \"wlr_virtual_", at + 1)) {
            ++n;
        }
        return n;
    };
    const std::size_t before = count_virtual();
    {
        auto injector = open(Backend::WlrVirtual);
        ASSERT_TRUE(injector.has_value()) << injector.error().message();
        EXPECT_EQ(count_virtual(), before + 2) << swaymsg_inputs();
    }
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = count_virtual() == before;
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << swaymsg_inputs();
}

TEST_F(SwayInputTest, ServicePlaysInOrderAndReleasesAHeldKeyOnBackendSwitch) {
    log_.clear();
    auto service = InjectorService::start();
    ASSERT_TRUE(service.send(ev(InputEvent::MouseMoveAbs, 0, 640, 360, kRef1280x720)));
    ASSERT_TRUE(probe_->wait_for("keyboard enter")) << dump();
    const std::size_t from = probe_->size();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(service.send(ev(InputEvent::MouseMove, 0, 1, 1)));
    ASSERT_TRUE(service.send(ev(InputEvent::MouseButtonDown, 1)));
    ASSERT_TRUE(service.send(ev(InputEvent::MouseButtonUp, 1)));
    ASSERT_TRUE(service.send(ev(InputEvent::KeyDown, 0x42)));  // held across the switch
    ASSERT_TRUE(probe_->wait_for("keyboard key 48 1", from)) << dump();
    auto pointer = seen(from, "pointer ");
    ASSERT_GE(pointer.size(), 3u) << dump();
    EXPECT_EQ(pointer.back(), "pointer button 272 0");
    EXPECT_EQ(pointer[pointer.size() - 2], "pointer button 272 1");
    EXPECT_EQ(pointer[pointer.size() - 3], "pointer motion 660.00 380.00");

    // Another back-end is wanted: the wlroots injector goes (the key comes
    // up: wlroots also lifts a removed keyboard's keys itself, so the KWin
    // test is the one that tells a missing release) and KWin fake input,
    // which sway lacks, fails to open with the long error.
    const std::size_t switched = probe_->size();
    vars_.set("STREVALIX_INPUT_BACKEND", "kwin");
    ASSERT_TRUE(service.send(ev(InputEvent::KeyUp, 0x42)));
    ASSERT_TRUE(probe_->wait_for("keyboard key 48 0", switched)) << dump();
    for (int i = 0; i < 500 && !log_.saw("org_kde_kwin_fake_input"); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(
        log_.saw("input: backend changed — reopening injector for the active session "
                 "open_backend=WlrVirtual want=KwinFakeInput"));
    EXPECT_TRUE(
        log_.saw("pointer/keyboard injection unavailable — will retry error=KWin does "
                 "not expose org_kde_kwin_fake_input to this client"));
}

TEST_F(SwayInputTest, InputTestCommandDrawsTheSquareAndTapsAKeyAndTheButton) {
    // Another injector places the pointer and stays: while it lives the seat
    // keeps its pointer when the command's own devices come and go.
    auto placer = open(Backend::WlrVirtual);
    ASSERT_TRUE(placer.has_value()) << placer.error().message();
    play(**placer, {ev(InputEvent::MouseMoveAbs, 0, 640, 360, kRef1280x720)});
    ASSERT_TRUE(probe_->wait_for("pointer ", 0, true)) << dump();
    ASSERT_TRUE(probe_->wait_for("keyboard enter")) << dump();
    std::this_thread::sleep_for(200ms);
    const std::size_t from = probe_->size();
    log_.clear();
    auto r = run_input_test(InputTestTiming{0ms, 1ms});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto log_lines = log_.lines();
    for (auto& l : log_lines) {
        if (const auto z = l.find("Z "); z != std::string::npos) l.erase(0, z + 2);
        if (!l.empty() && l.back() == '\n') l.pop_back();
    }
    // The command's own lines (the injector logs under its own target).
    std::erase_if(log_lines,
                  [](const std::string& l) { return !l.starts_with(" INFO strevalix_host: "); });
    EXPECT_EQ(log_lines,
              (std::vector<std::string>{
                  " INFO strevalix_host: input-test: opening injector backend=WlrVirtual",
                  " INFO strevalix_host: input-test: injecting a mouse square + 'A'/click taps "
                  "for ~8s (watch wev / focused app)",
                  " INFO strevalix_host: input-test: done"}));

    // The pointer walks the square clockwise four times, clicking at the
    // start of every second side, and ends where it began.
    std::vector<std::string> want_pointer;
    int x = 640, y = 360;
    const int dx[] = {12, 0, -12, 0};
    const int dy[] = {0, 12, 0, -12};
    for (int i = 0; i < 160; ++i) {
        x += dx[(i / 10) % 4];
        y += dy[(i / 10) % 4];
        want_pointer.push_back(fmt::format("pointer motion {}.00 {}.00", x, y));
        if (i % 20 == 0) {
            want_pointer.push_back("pointer button 272 1");
            want_pointer.push_back("pointer button 272 0");
        }
    }
    const auto pointer_lines = [&] {
        auto lines = seen(from, "pointer ");
        std::erase_if(lines, [](const std::string& l) {
            return !l.starts_with("pointer motion") && !l.starts_with("pointer button");
        });
        return lines;
    };
    for (int i = 0; i < 500 && pointer_lines().size() < want_pointer.size(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
    const auto pointer = pointer_lines();
    EXPECT_EQ(pointer, want_pointer) << dump();
    auto keys = seen(from, "keyboard key ");
    std::vector<std::string> want_keys;
    for (int i = 0; i < 8; ++i) {
        want_keys.push_back("keyboard key 30 1");
        want_keys.push_back("keyboard key 30 0");
    }
    EXPECT_EQ(keys, want_keys) << dump();
}

}  // namespace
