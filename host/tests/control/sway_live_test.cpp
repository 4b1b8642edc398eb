// The control server with its own injector service against the desktop
// harness's sway: sealed keyboard and mouse messages from a libenet client
// reach a real client window (the input probe) through the wlroots
// injector. Skipped where the harness cannot run.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "client_messages.hpp"
#include "client_sealer.hpp"
#include "enet_client.hpp"
#include "gamestream/control/control.hpp"
#include "live_input_test.hpp"

namespace {

using namespace std::chrono_literals;
using namespace strevalix_host;
using control_test::button;
using control_test::Bytes;
using control_test::key;
using control_test::move_by;
using control_test::move_to;
using control_test::scroll;
using control_test::test_key;

using control_test::kCC;

// SetUp builds a chain in which each link needs the one before: the probe window, the environment,
// the server, then a connected client. The tests note how many lines the probe has recorded, send
// sealed messages, and judge only the lines that came after that mark.
class ControlOnSway : public livetest::LiveInputTest {
  protected:
    void SetUp() override {
        start_probe("WAYLAND_DISPLAY", "sway");
        // A skip or fatal failure inside start_probe() returns from that function alone, so it has
        // to be checked here.
        if (IsSkipped() || HasFatalFailure()) return;
        if (desk_.get("SWAYSOCK").empty()) {
            GTEST_SKIP() << "the desktop harness instance runs no sway";
        }
        vars_.set("WAYLAND_DISPLAY", display_);
        // The Wayland client library prefers WAYLAND_SOCKET to WAYLAND_DISPLAY, so a leftover
        // value would override the display set above.
        vars_.unset("WAYLAND_SOCKET");
        vars_.set("STREVALIX_INPUT_BACKEND", "wlr");
        // SetUp runs for each test, but the static makes the library start once per process.
        static const int enet_ready = enet_initialize();
        ASSERT_EQ(enet_ready, 0);
        {
            // The inner block releases the mutex before the server starts.
            std::lock_guard lock(app_->launch_session.mutex);
            app_->launch_session.value = control_test::test_launch();
        }
        control::ControlOptions options;  // no input: the server's own injector service
        options.pad_device = "/nonexistent/uinput";
        auto thread = control::spawn(app_, options);
        ASSERT_TRUE(thread) << thread.error().message();
        thread_.emplace(std::move(*thread));
        client_.emplace();
        ASSERT_TRUE(client_->await(ENET_EVENT_TYPE_CONNECT));
    }
    void TearDown() override {
        client_.reset();
        // TearDown also runs after a SetUp that skipped or failed early, when there is no server
        // to stop.
        if (!thread_) return;
        thread_->request_stop();
        EXPECT_TRUE(thread_->wait_for(5s));
    }
    void send(const std::vector<Bytes>& messages) {
        for (const auto& m : messages) client_->seal_send(m, kCC);
        ASSERT_TRUE(client_->settle());
    }
    // Places the pointer on the window until it has the keyboard focus.
    void focus() {
        // Each round waits up to 100 ms and then moves the pointer again, so the loop gives up
        // after about five seconds.
        for (int i = 0; i < 50 && !probe_->wait_for("keyboard enter", 0, false, 100ms); ++i) {
            send({move_to(640, 360, 1280, 720)});
        }
        ASSERT_TRUE(probe_->wait_for("keyboard enter")) << dump() << logs();
    }

    std::shared_ptr<AppState> app_ = std::make_shared<AppState>();
    std::optional<control::ControlThread> thread_;
    std::optional<control_test::EnetClient> client_;
};

TEST_F(ControlOnSway, SealedKeysReachTheFocusedWindowWithShiftModifier) {
    focus();
    if (HasFatalFailure()) return;
    // Lets lines caused by the focus change arrive before the mark is taken.
    std::this_thread::sleep_for(200ms);
    const std::size_t from = probe_->size();
    send({key(true, 0x41), key(false, 0x41), key(true, 0x10), key(true, 0x41), key(false, 0x41),
          key(false, 0x10)});
    // Key 42 is the left shift and its release is the last key sent; the pause after it leaves
    // time for the modifier line that follows.
    ASSERT_TRUE(probe_->wait_for("keyboard key 42 0", from)) << dump() << logs();
    std::this_thread::sleep_for(200ms);
    auto keys = seen(from, "keyboard ");
    while (!keys.empty() && keys.front() == "keyboard modifiers 0 0 0 0") keys.erase(keys.begin());
    // Key 30 is A. The first press comes with no modifier; the second falls between the shift's
    // press, which sets mask 1, and its release.
    const std::vector<std::string> want{"keyboard key 30 1", "keyboard key 30 0",
                                        "keyboard key 42 1", "keyboard modifiers 1 0 0 0",
                                        "keyboard key 30 1", "keyboard key 30 0",
                                        "keyboard key 42 0", "keyboard modifiers 0 0 0 0"};
    EXPECT_EQ(keys, want) << dump();
}

// Absolute and relative motion, the three main buttons, and both wheels
// (a notch of 120 is 15 on the compositor's axis, the vertical one
// inverted) in the order sent.
TEST_F(ControlOnSway, SealedPointerMessagesArriveInOrder) {
    send({move_to(640, 360, 1280, 720)});
    ASSERT_TRUE(probe_->wait_for("pointer ", 0, true)) << dump() << logs();
    std::this_thread::sleep_for(200ms);
    const std::size_t from = probe_->size();
    send({move_to(320, 180, 1280, 720), move_by(-20, 30), button(true, 1), button(false, 1),
          button(true, 3), button(false, 3), button(true, 2), button(false, 2), scroll(-120, false),
          scroll(-60, true), move_to(1280, 0, 1280, 720)});
    // The closing move to the right edge marks the end of the batch: neither earlier motion, at
    // 320 and 300, starts with 12.
    ASSERT_TRUE(probe_->wait_for("pointer motion 12", from, true)) << dump() << logs();
    const auto got = seen(from, "pointer ");
    // The relative move of (-20, 30) takes 320, 180 to 300, 210. Buttons 1, 3 and 2 arrive as 272,
    // 273 and 274, and the half notch of 60 as 7.50.
    const std::vector<std::string> want{
        "pointer motion 320.00 180.00", "pointer motion 300.00 210.00", "pointer button 272 1",
        "pointer button 272 0",         "pointer button 273 1",         "pointer button 273 0",
        "pointer button 274 1",         "pointer button 274 0",         "pointer axis_source 0",
        "pointer axis 0 15.00",         "pointer axis_source 0",        "pointer axis 1 -7.50"};
    // The extra one is the closing motion, whose exact position is not compared. The size check
    // also keeps the range below within bounds.
    ASSERT_GE(got.size(), want.size() + 1) << dump();
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + want.size()), want) << dump();
}

}  // namespace
