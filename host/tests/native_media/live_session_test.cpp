// A whole virtual-source session through the native host in this process,
// against a compositor of the desktop harness (LIVE_COMPOSITOR, sway or
// Mutter): our QUIC client negotiates,
// punches the data plane and receives the stream of a virtual output the
// host made at its size; the platform's NVENC code encodes with libx265
// behind the encoder seam (chosen by STREVALIX_ENCODER=nvenc, and asked for
// 4:4:4, the chroma libx265 takes);
// FFmpeg's own decoder decodes what arrived. A Reconfigure mid-stream
// switches the mode; the session ends at its deadline with close code 0
// and the virtual output is gone afterwards.
//
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "client.hpp"
#include "config.hpp"
#include "desktop_harness.hpp"
#include "live_desktop.hpp"
#include "log_capture.hpp"
#include "output_workers_end.hpp"
#include "running_host.hpp"
#include "stream_support.hpp"
#include "strevalix/messages.hpp"
#include "support.hpp"

// libx265 keeps allocations of its own for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

// The process-wide settings are read from the environment on first use:
// the compositor word and the encoder word go in before any test runs.
const bool kWordsSet = [] {
    ::setenv("STREVALIX_COMPOSITOR", LIVE_COMPOSITOR, 1);
    ::setenv("STREVALIX_ENCODER", "nvenc", 1);
    return true;
}();

using namespace std::chrono_literals;
using namespace strevalix_host;
namespace s1 = strevalix_host::strevalix1;
namespace sx = strevalix;

std::string all_lines(sxtest::LogCapture& logs) {
    std::string all;
    for (const auto& l : logs.lines()) all += l;
    return all;
}

// LIVE_SUITE names the compositor's variant of the test.
TEST(LIVE_SUITE, ClientWatchesItsVirtualOutputThroughAModeSwitch) {
    auto desk = sxtest::load_desktop_env();
    if (!desk.available()) GTEST_SKIP() << desk.skip_reason;
    ASSERT_TRUE(kWordsSet);
    ASSERT_EQ(CFG->compositor, std::optional<std::string>(LIVE_COMPOSITOR));
    ASSERT_EQ(CFG->encoder, "nvenc");
    auto desktop = livedesk::open_desktop(desk, LIVE_COMPOSITOR);
    auto& live = *desktop;
    if (auto why = live.missing()) GTEST_SKIP() << "skipped: " << *why;
    vdtest::SessionVars vars;
    live.export_session(vars);

    sxtest::RecordingSeam seam{sxtest::always("libx265", mediatest::x265_444_options())};
    sxtest::LogCapture logs;
    const auto outputs_before = live.outputs_before();

    // Long enough for a loaded machine encoding a frame a second to reach
    // the switch and send frames of the new mode.
    s1test::HostSetup setup;
    setup.options.source = Strevalix1Source::Virtual;
    setup.options.seconds = 30;
    setup.options.pairing_required = false;
    setup.timings.clean_end_grace = 200ms;
    setup.timings.punch_wait = 10s;
    // libx265 takes the 4:4:4 pictures of the NVENC path.
    setup.adjust_negotiation = [](s1::NegotiationSettings& n) {
        n.host_wants_444 = true;
        n.can_encode_444 = [] { return true; };
    };
    s1test::RunningHost host(std::move(setup));
    auto client = host.client();
    auto conn = client.connect(std::nullopt);
    ASSERT_TRUE(conn);
    sx::Hello hello;
    hello.mode = {640, 360, 30};
    hello.device_name = "live client";
    hello.bitrate_kbps = 4000;
    hello.video_caps = sx::kVideoCaps444;
    sx::quic::Stream control;
    auto welcome = client.hello(conn, hello, control);
    ASSERT_TRUE(welcome.has_value()) << "no Welcome";
    EXPECT_EQ(welcome->mode, hello.mode);
    EXPECT_EQ(welcome->chroma_format, 3);
    sxtest::MediaReceiver plane;
    ASSERT_TRUE(client.start(control, plane.port()));
    plane.punch(*welcome);
    auto media = plane.session(*welcome);
    ASSERT_TRUE(media);

    // Reads until the host closes the session: a moving window is kept on
    // the new output from the first frame on, and a Reconfigure goes out
    // once 10 frames have come with it in view (a loaded machine may take
    // seconds to show it, and may encode only a few frames a second).
    std::vector<sx::ReassembledFrame> frames;
    std::optional<sx::ReconfigureReply> reply;
    std::size_t asked_at = 0, moving_frames = 0;
    const sx::Mode next_mode{480, 270, 30};
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (!conn->is_closed() && std::chrono::steady_clock::now() < give_up) {
        auto f = media->poll_frame();
        if (!f) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        frames.push_back(std::move(*f));
        if (frames.size() == 1) live.show_moving_client();
        if (asked_at == 0 && live.moving()) ++moving_frames;
        if (asked_at == 0 && moving_frames == 10) {
            const auto body = sx::Reconfigure{next_mode}.encode();
            ASSERT_TRUE(client.write_msg(control, std::span<const std::uint8_t>(body)));
            if (auto b = client.read_msg(control)) {
                if (auto r = sx::ReconfigureReply::decode(*b)) reply = *r;
            }
            asked_at = frames.size();
        }
    }
    const std::string closed = client.wait_closed(conn);
    while (auto f = media->poll_frame()) frames.push_back(std::move(*f));
    live.stop_moving_clients();

    EXPECT_EQ(closed, "closed by peer: application error 0 \"done\"") << all_lines(logs);
    ASSERT_NE(asked_at, 0u) << "only " << frames.size() << " frames arrived, " << moving_frames
                            << " with the moving window in view";
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (sx::ReconfigureReply{true, next_mode}));
    // The virtual output went with the session.
    EXPECT_TRUE(livedesk::eventually([&] { return live.outputs() == outputs_before; }))
        << "the session's virtual output is still there";

    // Every frame decodes; the first mode, then (after the switch) the new
    // one, each starting with a keyframe.
    const auto decoded = mediatest::decode_frames(frames);
    ASSERT_EQ(decoded.size(), frames.size());
    std::size_t first_new = decoded.size();
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i].width == static_cast<int>(next_mode.width)) {
            first_new = i;
            break;
        }
    }
    ASSERT_LT(first_new, decoded.size()) << "no frame of the new mode arrived";
    EXPECT_GE(first_new, asked_at);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const sx::Mode want = i >= first_new ? next_mode : hello.mode;
        EXPECT_EQ(decoded[i].width, static_cast<int>(want.width)) << i;
        EXPECT_EQ(decoded[i].height, static_cast<int>(want.height)) << i;
    }
    EXPECT_TRUE(decoded[0].key);
    EXPECT_TRUE(decoded[first_new].key);
    // The moving window changes the picture over time. The changes are
    // counted within each mode, and one of them must show them.
    std::set<std::uint64_t> before, after;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        (i < first_new ? before : after).insert(decoded[i].luma_hash);
    }
    EXPECT_GT(std::max(before.size(), after.size()), 3u)
        << before.size() << " pictures before the switch, " << after.size() << " after";

    // The encoder was opened through the NVENC code for each mode.
    ASSERT_GE(seam.opens.size(), 2u);
    EXPECT_EQ(seam.opens.front().width, 640);
    EXPECT_EQ(seam.opens.back().width, 480);
    EXPECT_TRUE(logs.saw("rebuilding pipeline for mode switch"));
    EXPECT_TRUE(logs.saw("strevalix/1 virtual stream complete"));
}

}  // namespace
