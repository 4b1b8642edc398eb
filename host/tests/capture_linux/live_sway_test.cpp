// Capture against the harness's real sway 1.10 and its ScreenCast portal
// (xdg-desktop-portal + xdg-desktop-portal-wlr): a virtual output's frames
// through the remote descriptor the portal hands out, and a monitor of the
// running desktop picked through the portal.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "capture/linux/portal_setup.hpp"
#include "moving_windows.hpp"
#include "output_workers_end.hpp"
#include "support.hpp"
#include "sway_desktop.hpp"
#include "vdisplay/linux/wlroots.hpp"
#include "vdisplay/linux/xdpw.hpp"

namespace {

namespace capture = strevalix_host::capture;
namespace vd = strevalix_host::vdisplay;

using Size = sxtest::OutputSize;

class CaptureSwayLive : public ::testing::Test {
  protected:
    void SetUp() override {
        desk_ = sxtest::load_desktop_env();
        if (!desk_.available()) GTEST_SKIP() << desk_.skip_reason;
        for (const auto& name : sxtest::kSwayClientVars) vars_.set(name, desk_.get(name));
    }

    std::map<std::string, Size> outputs() { return sxtest::sway_outputs(desk_); }

    // A frame's picture has the size and at least the bytes of its rows.
    static void expect_picture(const capture::CapturedFrame& f, Size size) {
        EXPECT_EQ((Size{f.width, f.height}), size);
        EXPECT_GT(f.capture_ns, 0u);
        if (const auto* bytes = f.cpu()) {
            EXPECT_GE(bytes->size(), std::size_t{size.w} * size.h * 4);
        } else {
            EXPECT_NE(f.dmabuf(), nullptr) << "neither CPU bytes nor a dmabuf";
        }
    }

    sxtest::DesktopEnv desk_;
    vdtest::SessionVars vars_;
};

TEST_F(CaptureSwayLive, VirtualOutputFramesHaveItsSizeAndTheOutputGoesWithTheCapturer) {
    const auto before = outputs();
    // Something moving on the new output, so that a frame comes however late
    // the capture starts.
    sxtest::MovingWindows moving(desk_, sxtest::ServedOutputs::new_outputs());
    auto out = vd::WlrootsDisplay().create({800, 600, 30});
    ASSERT_TRUE(out) << out.error().message();
    std::string name;
    for (const auto& [n, size] : outputs()) {
        if (!before.count(n)) name = n;
    }
    ASSERT_FALSE(name.empty());

    auto cap = capture::capture_virtual_output(std::move(*out), false);
    ASSERT_TRUE(cap) << cap.error().message();
    (*cap)->set_active(true);
    auto frame = (*cap)->next_frame();
    ASSERT_TRUE(frame) << frame.error().message();
    expect_picture(*frame, {800, 600});

    // The capturer holds the output's keep-alive: the output lives as long
    // as the capture and is unplugged once the capturer is gone.
    EXPECT_TRUE(outputs().count(name));
    cap->reset();
    EXPECT_FALSE(outputs().count(name)) << name << " is still plugged";
}

TEST_F(CaptureSwayLive, PortalMonitorGivesTheChosenOutputsFrames) {
    const auto all = outputs();
    ASSERT_TRUE(all.count("HEADLESS-1"));
    sxtest::MovingWindows moving(desk_, sxtest::ServedOutputs::outputs({"HEADLESS-1"}));
    const auto format = vd::xdpw::installed_format();
    ASSERT_TRUE(vd::xdpw::ensure_config(format));
    ASSERT_TRUE(vd::xdpw::write_chooser("HEADLESS-1", format));

    auto cap = capture::open_portal_monitor(false);
    ASSERT_TRUE(cap) << cap.error().message();
    (*cap)->set_active(true);
    auto frame = (*cap)->next_frame();
    ASSERT_TRUE(frame) << frame.error().message();
    expect_picture(*frame, all.at("HEADLESS-1"));
}

}  // namespace
