// The pipeline's virtual-output source against a compositor of the harness
// (LIVE_COMPOSITOR, sway or Mutter): a new output of the asked size, a moving window put on it once
// it appears, its frames captured, encoded through a software stand-in and decoded back by ffprobe
// at that size, every access unit recovered by the loopback; the output goes when the run ends.
#include <gtest/gtest.h>

#include <future>

#include "config.hpp"
#include "desktop_harness.hpp"
#include "encode_support.hpp"
#include "env_guard.hpp"
#include "live_desktop.hpp"
#include "log_capture.hpp"
#include "spike/run.hpp"
#include "spike_support.hpp"
#include "support.hpp"

namespace strevalix_host {
namespace {

using namespace std::chrono_literals;

// The process-wide settings are read from the environment on first use: the
// compositor word goes in before any test runs.
const bool kCompositorSet = [] {
    ::setenv("STREVALIX_COMPOSITOR", LIVE_COMPOSITOR, 1);
    return true;
}();

// LIVE_SUITE names the compositor's variant of the test.
TEST(LIVE_SUITE, VirtualOutputFramesAreEncodedAndDecodeAtItsSize) {
    auto desk = sxtest::load_desktop_env();
    if (!desk.available()) GTEST_SKIP() << desk.skip_reason;
    ASSERT_TRUE(kCompositorSet);
    ASSERT_EQ(CFG->compositor, std::optional<std::string>(LIVE_COMPOSITOR));
    auto desktop = livedesk::open_desktop(desk, LIVE_COMPOSITOR);
    auto& live = *desktop;
    if (auto why = live.missing()) GTEST_SKIP() << "skipped: " << *why;
    vdtest::SessionVars vars;
    live.export_session(vars);

    sxtest::TempDir dir;
    sxtest::RecordingSeam seam(sxtest::always("libx264", sxtest::x26x_options()));
    sxtest::LogCapture log;
    auto o = sxtest::synthetic_options(dir.path() / "out.h264", Codec::H264);
    o.source = SpikeSource::KwinVirtual;
    o.width = 640;
    o.height = 360;
    o.fps = 10;
    o.seconds = 2;
    auto run = std::async(std::launch::async, [&] { return spike::run(o); });

    // A moving window on the new output as soon as it is there (the
    // compositors send frames only on damage).
    const auto& before = live.outputs_before();
    const bool appeared = livedesk::eventually([&] {
        if (run.wait_for(0s) == std::future_status::ready) return false;
        return live.outputs().size() > before.size();
    });
    if (appeared) live.show_moving_client();
    const bool ended = run.wait_for(120s) == std::future_status::ready;
    live.stop_moving_clients();
    ASSERT_TRUE(ended) << "the run did not end";
    const auto r = run.get();
    ASSERT_TRUE(appeared) << "no new output appeared";
    ASSERT_TRUE(r.has_value()) << r.error().message();

    ASSERT_EQ(seam.opens.size(), 1u);
    EXPECT_EQ(seam.opens[0].width, 640);
    EXPECT_EQ(seam.opens[0].height, 360);
    const auto probed = sxtest::probe(o.out);
    EXPECT_EQ(probed.at("width"), "640");
    EXPECT_EQ(probed.at("height"), "360");
    EXPECT_EQ(probed.at("nb_read_frames"), "20");
    std::string report;
    for (const auto& l : sxtest::plain_lines(log.lines())) {
        if (l.find("strevalix-core loopback:") != std::string::npos) report = l;
    }
    EXPECT_NE(report.find(" submitted=20 recovered=20 mismatches=0 "), std::string::npos) << report;
    // The output went with the run.
    EXPECT_TRUE(livedesk::eventually([&] { return live.outputs() == before; }))
        << "the virtual output is still there";
}

}  // namespace
}  // namespace strevalix_host
