// The pipeline against the harness's real sway 1.10 and its ScreenCast
// portal: the monitor with a moving window on it, captured,
// encoded through a software stand-in and decoded back by ffprobe at the
// captured size. Skipped where the harness cannot run.
#include <gtest/gtest.h>

#include "desktop_harness.hpp"
#include "encode_support.hpp"
#include "env_guard.hpp"
#include "log_capture.hpp"
#include "moving_windows.hpp"
#include "spike/run.hpp"
#include "spike_support.hpp"
#include "support.hpp"
#include "vdisplay/linux/xdpw.hpp"

namespace strevalix_host {
namespace {

namespace vd = strevalix_host::vdisplay;
using namespace std::chrono_literals;

class SpikeSwayLive : public ::testing::Test {
  protected:
    void SetUp() override {
        desk_ = sxtest::load_desktop_env();
        if (!desk_.available()) GTEST_SKIP() << desk_.skip_reason;
        if (desk_.get("SWAYSOCK").empty()) GTEST_SKIP() << "the harness instance runs no sway";
        for (const char* name :
             {"PATH", "SWAYSOCK", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
              "XDG_CONFIG_HOME", "XDG_CURRENT_DESKTOP"}) {
            vars_.set(name, desk_.get(name));
        }
    }

    sxtest::DesktopEnv desk_;
    vdtest::SessionVars vars_;
};

TEST_F(SpikeSwayLive, PortalMonitorFramesAreEncodedAndDecodeAtTheCapturedSize) {
    // Ten frames need a picture that changes: a moving window kept in view
    // on the monitor, whatever the tests before left on it.
    sxtest::MovingWindows moving(desk_, sxtest::ServedOutputs::outputs({"HEADLESS-1"}));
    ASSERT_TRUE(moving.wait_in_view(60s)) << moving.report();
    ASSERT_TRUE(vd::xdpw::write_chooser("HEADLESS-1", vd::xdpw::ChooserFormat::BareName));
    sxtest::TempDir dir;
    sxtest::RecordingSeam seam(sxtest::always("libx264", sxtest::x26x_options()));
    sxtest::LogCapture log;
    auto o = sxtest::synthetic_options(dir.path() / "out.h264", Codec::H264);
    o.source = SpikeSource::Portal;
    o.fps = 10;
    o.seconds = 1;
    auto r = spike::run(o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(seam.opens.size(), 1u);
    EXPECT_EQ(seam.opens[0].width, 1280);
    EXPECT_EQ(seam.opens[0].height, 720);
    const auto probed = sxtest::probe(o.out);
    EXPECT_EQ(probed.at("width"), "1280");
    EXPECT_EQ(probed.at("height"), "720");
    EXPECT_EQ(probed.at("nb_read_frames"), "10");
    const auto lines = sxtest::plain_lines(log.lines());
    std::string report;
    for (const auto& l : lines) {
        if (l.find("strevalix-core loopback:") != std::string::npos) report = l;
    }
    EXPECT_TRUE(report.find(" submitted=10 recovered=10 mismatches=0 ") != std::string::npos)
        << report;
}

}  // namespace
}  // namespace strevalix_host
