// A statistics capture armed over a whole virtual-source session of the
// native host in this process. The synthetic test stream submits its frames
// itself; a virtual-source session sends through the send thread, which
// reports to the host's recorder, so the session here is one: a scripted
// display back-end and capture stand in for the desktop, the platform's
// NVENC code encodes with libx265 behind the encoder seam, and the real
// send thread streams to our client on the loopback address. The saved
// recording holds the session as the client and the stream loop describe
// it, and its samples in order.
#include <gtest/gtest.h>

#include <algorithm>

#include "client.hpp"
#include "log_capture.hpp"
#include "running_host.hpp"
#include "stream_support.hpp"
#include "strevalix/messages.hpp"
#include "test_certs.hpp"

// libx265 keeps allocations of its own for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

// The process-wide settings are read from the environment on first use:
// the operator's compositor word goes in before any test runs, so that the
// negotiation takes it without looking for a desktop.
const bool kCompositorSet = [] {
    ::setenv("STREVALIX_COMPOSITOR", "wlroots", 1);
    return true;
}();

using namespace std::chrono_literals;
using namespace strevalix_host;
namespace s1 = strevalix_host::strevalix1;
namespace sx = strevalix;
namespace vd = strevalix_host::vdisplay;

// The platform's stream operations with the desktop scripted.
s1::StreamHooks scripted_desktop(std::shared_ptr<mediatest::CaptureScript> script) {
    auto h = s1::StreamHooks::platform();
    h.pipeline = mediatest::scripted_pipeline(std::move(script));
    h.make_display = [](vd::Compositor) -> std::unique_ptr<vd::VirtualDisplay> {
        return std::make_unique<mediatest::ScriptedDisplay>();
    };
    h.detect_session = [] { return vd::ActiveSession{}; };
    h.apply_session_env = [](const vd::ActiveSession&) {};
    h.apply_input_env = [](vd::Compositor) {};
    h.settle_desktop_portal = [](vd::Compositor) {};
    h.watch_session = [] { return false; };
    return h;
}

TEST(NativeSessionStatistics, ACaptureArmedOverASessionRecordsItsSamples) {
    ASSERT_TRUE(kCompositorSet);
    sxtest::RecordingSeam seam{sxtest::always("libx265", mediatest::x265_444_options())};
    sxtest::LogCapture logs;
    // Every fourth picture repeats the previous one.
    auto script = std::make_shared<mediatest::CaptureScript>();
    for (int i = 0; i < 400; ++i) {
        script->shots.push_back(i % 4 == 3 ? mediatest::Shot::Repeat : mediatest::Shot::New);
    }
    s1test::HostSetup setup;
    setup.options.source = Strevalix1Source::Virtual;
    // Long enough for two reporting windows of 2 s, with room to spare.
    setup.options.seconds = 7;
    setup.options.pairing_required = false;
    setup.timings.clean_end_grace = 10ms;
    setup.timings.punch_wait = 10s;
    // libx265 takes the 4:4:4 pictures of the NVENC path.
    setup.adjust_negotiation = [](s1::NegotiationSettings& n) {
        n.host_wants_444 = true;
        n.can_encode_444 = [] { return true; };
    };
    setup.stream = scripted_desktop(script);
    s1test::RunningHost host(std::move(setup));
    auto& recorder = host.recorder();
    ASSERT_TRUE(recorder.start_capture().armed);

    const auto id = sxtest::make_identity("statistics client");
    auto client = host.client();
    auto conn = client.connect(id);
    ASSERT_TRUE(conn);
    sx::Hello hello;
    hello.mode = {160, 120, 20};
    hello.device_name = "statistics client";
    hello.bitrate_kbps = 3000;
    hello.video_caps = sx::kVideoCaps444;
    sx::quic::Stream control;
    auto welcome = client.hello(conn, hello, control);
    ASSERT_TRUE(welcome.has_value()) << "no Welcome";
    sxtest::MediaReceiver plane;
    ASSERT_TRUE(client.start(control, plane.port()));
    plane.punch(*welcome);
    auto media = plane.session(*welcome);
    ASSERT_TRUE(media);
    std::size_t frames = 0;
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (!conn->is_closed() && std::chrono::steady_clock::now() < give_up) {
        if (media->poll_frame()) {
            ++frames;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(client.wait_closed(conn), s1test::kClosedDone);
    EXPECT_GT(frames, 0u);
    EXPECT_TRUE(logs.saw("strevalix/1 virtual stream complete"));

    auto stopped = recorder.stop_capture();
    ASSERT_TRUE(stopped) << stopped.error().message();
    ASSERT_TRUE(stopped->has_value()) << "nothing was recording";
    auto saved = recorder.read_recording((*stopped)->id);
    ASSERT_TRUE(saved) << saved.error().message();
    const auto& meta = saved->meta;
    EXPECT_EQ(meta, **stopped);
    EXPECT_EQ(meta.kind, "native");
    EXPECT_EQ(meta.client, id.fingerprint.substr(0, 12));
    EXPECT_EQ(meta.codec, "hevc");
    EXPECT_EQ(meta.width, 160u);
    EXPECT_EQ(meta.height, 120u);
    EXPECT_EQ(meta.fps, 20u);

    // A sample for each 2 s window of the session's send thread, in order,
    // all of the one stats session.
    const auto& samples = saved->samples;
    ASSERT_GE(samples.size(), 2u);
    EXPECT_EQ(meta.sample_count, samples.size());
    float fresh = 0, repeated = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        const auto& s = samples[i];
        EXPECT_EQ(s.session_id, samples.front().session_id);
        if (i > 0) {
            EXPECT_GT(s.t_ms, samples[i - 1].t_ms);
        }
        EXPECT_LE(s.t_ms, meta.duration_ms);
        std::vector<std::string> names;
        for (const auto& st : s.stages) {
            names.push_back(st.name);
            EXPECT_LE(st.p50_us, st.p99_us) << st.name;
        }
        EXPECT_EQ(names, (std::vector<std::string>{"capture", "submit", "encode", "send"}));
        EXPECT_GT(s.fps, 0.0f);
        EXPECT_LE(s.fps + s.repeat_fps, 2.0f * 20) << "more frames than the mode's rate";
        EXPECT_GT(s.mbps, 0.0f);
        EXPECT_EQ(s.bitrate_kbps, welcome->bitrate_kbps);
        // Nothing is lost on the loopback address.
        EXPECT_EQ(s.send_dropped, 0u);
        fresh += s.fps;
        repeated += s.repeat_fps;
    }
    // The repeated pictures are counted apart: a quarter of them.
    EXPECT_GT(repeated, 0.0f);
    EXPECT_GT(fresh, repeated);
    const auto listed = recorder.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front(), meta);
}

}  // namespace
