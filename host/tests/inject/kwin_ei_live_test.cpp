// Against the real KWin of the desktop harness (`kwin_wayland --virtual`
// 1280x720): the EI injector on a socket from KWin's own EIS D-Bus interface
// (the one its RemoteDesktop portal back-end uses), and a real client window
// (the input probe) receiving what it plays. Skipped where the harness cannot
// run.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "ei_test_util.hpp"
#include "inject/linux/libei_injector.hpp"
#include "live_input_test.hpp"
#include "vdisplay/linux/session_bus.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject;
using namespace std::chrono_literals;
using strevalix::InputEvent;

using injecttest::ev;
using injecttest::ref;

// The device types of the RemoteDesktop portal: keyboard, pointer, touch.
constexpr std::int32_t kAllDeviceTypes = 1 | 2 | 4;

class KwinEiTest : public livetest::LiveInputTest {
  protected:
    void SetUp() override {
        start_probe("STREVALIX_HARNESS_KWIN_DISPLAY", "KWin");
        if (IsSkipped() || HasFatalFailure()) return;
        vars_.set("DBUS_SESSION_BUS_ADDRESS", desk_.get("DBUS_SESSION_BUS_ADDRESS"));
        ASSERT_TRUE(probe_->wait_for("ready 1280 720")) << dump();
        UniqueFd socket;
        auto bus = vdisplay::open_session_bus();
        ASSERT_TRUE(bus) << bus.error().message();
        bus_ = std::move(*bus);
        try {
            auto kwin =
                sdbus::createProxy(*bus_, "org.kde.KWin", "/org/kde/KWin/EIS/RemoteDesktop");
            sdbus::UnixFd fd;
            std::int32_t cookie = 0;
            kwin->callMethod("connectToEIS")
                .onInterface("org.kde.KWin.EIS.RemoteDesktop")
                .withArguments(kAllDeviceTypes)
                .storeResultsTo(fd, cookie);
            socket = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        } catch (const sdbus::Error& e) {
            FAIL() << "KWin connectToEIS: " << e.getName() << ": " << e.getMessage();
        }
        ASSERT_TRUE(socket);
        auto injector = LibeiInjector::open_with(ei::EisSource::connected(std::move(socket)));
        ASSERT_TRUE(injector.has_value()) << injector.error().message();
        injector_ = std::move(*injector);
        // The compositor may resume its keyboard and its pointer devices apart;
        // an event before its device resumed is dropped.
        ASSERT_TRUE(
            eitest::wait_log_each(log_, "libei: device RESUMED", {"keyboard=true", "pointer=true"}))
            << logs();
        click_for_focus();
    }

    // The injector goes before the connection that asked for its socket.
    void TearDown() override { injector_.reset(); }

    std::unique_ptr<sdbus::IConnection> bus_;
};

TEST_F(KwinEiTest, KeysMotionButtonsAndOneNotchReachTheWindow) {
    std::size_t from = probe_->size();
    play({ev(InputEvent::KeyDown, 0x41), ev(InputEvent::KeyUp, 0x41)});
    ASSERT_TRUE(probe_->wait_for("keyboard key 30 0", from)) << dump();
    EXPECT_EQ(probe_->lines_from(from, "keyboard key"),
              (std::vector<std::string>{"keyboard key 30 1", "keyboard key 30 0"}))
        << dump();

    // The window fills the only output: positions are the output's.
    struct Case {
        InputEvent event;
        const char* want;
    };
    const Case cases[] = {
        {ev(InputEvent::MouseMoveAbs, 0, 320, 180, ref(1280, 720)), "pointer motion 320.00 180.00"},
        {ev(InputEvent::MouseMoveAbs, 0, 840, 450, ref(2560, 1440)),
         "pointer motion 420.00 225.00"},
        {ev(InputEvent::MouseMoveAbs, 0, 1920, 1080, ref(1920, 1080)),
         "pointer motion 1279.00 719.00"},
        {ev(InputEvent::MouseMoveAbs, 0, 640, 360, ref(1280, 720)), "pointer motion 640.00 360.00"},
        {ev(InputEvent::MouseMove, 0, -20, 30), "pointer motion 620.00 390.00"},
    };
    for (const auto& c : cases) {
        from = probe_->size();
        play({c.event});
        EXPECT_TRUE(probe_->wait_for(c.want, from)) << c.want << "\n" << dump();
    }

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
    // One notch forward: one axis event, away from the user (negative).
    const auto axis = probe_->lines_from(from, "pointer axis 0 ");
    ASSERT_EQ(axis.size(), 1u) << dump();
    EXPECT_EQ(axis[0].rfind("pointer axis 0 -", 0), 0u) << dump();
}

TEST_F(KwinEiTest, TouchReachesTheWindowOrWarnsOnce) {
    const std::size_t from = probe_->size();
    play({ev(InputEvent::TouchDown, 7, 640, 360, ref(1280, 720)),
          ev(InputEvent::TouchMotion, 7, 700, 400, ref(1280, 720)),
          ev(InputEvent::TouchUp, 7, 0, 0, 0), ev(InputEvent::KeyDown, 0x41),
          ev(InputEvent::KeyUp, 0x41)});
    // The key comes after the touch: by then the touch arrived or was dropped.
    ASSERT_TRUE(probe_->wait_for("keyboard key 30 0", from)) << dump();
    const auto touch = probe_->lines_from(from, "touch ");
    if (touch.empty()) {
        EXPECT_TRUE(eitest::wait_log(log_,
                                     "touch received but the compositor's EIS exposed no "
                                     "touchscreen device"))
            << logs();
        return;
    }
    ASSERT_TRUE(probe_->wait_for("touch up ", from, true)) << dump();
    const auto got = seen(from, "touch ");
    ASSERT_EQ(got.size(), 3u) << dump();
    EXPECT_TRUE(got[0].starts_with("touch down ") && got[0].ends_with(" 640.00 360.00")) << dump();
    EXPECT_TRUE(got[1].starts_with("touch motion ") && got[1].ends_with(" 700.00 400.00"))
        << dump();
    EXPECT_TRUE(got[2].starts_with("touch up ")) << dump();
}

TEST_F(KwinEiTest, HeldInputIsReleasedWhenTheInjectorIsDropped) {
    const std::size_t from = probe_->size();
    play({ev(InputEvent::MouseMoveAbs, 0, 600, 300, ref(1280, 720)), ev(InputEvent::KeyDown, 0x42),
          ev(InputEvent::MouseButtonDown, 1)});
    ASSERT_TRUE(probe_->wait_for("pointer button 272 1", from)) << dump();
    ASSERT_TRUE(probe_->wait_for("keyboard key 48 1", from)) << dump();
    injector_.reset();
    EXPECT_TRUE(probe_->wait_for("pointer button 272 0", from)) << dump();
    EXPECT_TRUE(probe_->wait_for("keyboard key 48 0", from)) << dump();
}

}  // namespace
