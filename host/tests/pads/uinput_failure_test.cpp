// uinput pad creation failures: the first one disables the manager.
#include <gtest/gtest.h>

#include "inject/pads/gamepad_manager.hpp"
#include "log_capture.hpp"

namespace {

using namespace strevalix_host::inject;

// Sticks, triggers and buttons keep their defaults; just the index and the mask of connected pads
// matter here.
GamepadEvent state(std::uint16_t index, std::uint16_t active) {
    GamepadEvent::State s;
    s.index = index;
    s.active = active;
    return GamepadEvent{s};
}

TEST(UinputPadCreation, FirstFailureLogsOnceAndDisablesTheManager) {
    struct Case {
        const char* device;
        const char* error;  // the logged error chain
    };
    for (auto c : {
             Case{"/nonexistent/uinput",
                  "open /nonexistent/uinput: No such file or directory (install the udev rule "
                  "granting the 'input' group access — see scripts/60-strevalix.rules — and add "
                  "the user to the 'input' group)"},
             // Opens, but is no uinput device: the first ioctl fails.
             Case{"/dev/null", "UI_SET_EVBIT(EV_KEY): Inappropriate ioctl for device"},
         }) {
        SCOPED_TRACE(c.device);
        sxtest::LogCapture logs;
        // Each path gets a new manager, because a disabled one would carry its state into the next
        // case.
        GamepadManager m(kXbox360Pad, c.device);
        // Mask bit 0 matches index 0, so the event asks for a pad and runs into the creation
        // failure.
        m.handle(state(0, 0x1));
        EXPECT_TRUE(m.disabled());
        EXPECT_EQ(m.pad(0), nullptr);
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_NE(logs.lines()[0].find("ERROR"), std::string::npos);
        EXPECT_NE(
            logs.lines()[0].find("virtual gamepad creation failed — controller input disabled"),
            std::string::npos);
        EXPECT_NE(logs.lines()[0].find(c.error), std::string::npos) << logs.lines()[0];

        logs.clear();
        // Three ways to ask for a pad follow: a state whose own mask bit is set, an arrival and a
        // direct ensure. A disabled manager must turn down all three without trying the device
        // again, which would log another error.
        m.handle(state(1, 0x3));
        m.handle(GamepadEvent{GamepadEvent::Arrival{2, 0}});
        m.ensure(3);
        EXPECT_EQ(m.pad(1), nullptr);
        EXPECT_EQ(m.pad(2), nullptr);
        // Only the arrival's own line: no further creation attempt.
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_NE(logs.lines()[0].find("controller arrival"), std::string::npos);
    }
}

}  // namespace
