// The capture stream against a private PipeWire graph: GStreamer's
// videotestsrc through pipewiresink as an independent producer, and our own
// producer where the test needs a steady stream of frames.
#include <spa/param/video/raw.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "capture/linux/portal_capturer.hpp"
#include "capture/linux/pw_stream.hpp"
#include "log_capture.hpp"
#include "pipewire_graph.hpp"
#include "test_producer.h"

using namespace std::chrono_literals;
using namespace strevalix_host;
using namespace strevalix_host::capture;

namespace {

constexpr std::uint32_t kW = 64, kH = 48;

// A solid picture: red 0x20, green 0x40, blue 0x60, alpha 0xff.
std::vector<std::string> gst_source(const std::string& format, const std::string& name) {
    return {"gst-launch-1.0",
            "-q",
            "videotestsrc",
            "is-live=true",
            "pattern=solid-color",
            "foreground-color=0xff204060",
            "!",
            "video/x-raw,format=" + format + ",width=" + std::to_string(kW) +
                ",height=" + std::to_string(kH) + ",framerate=30/1",
            "!",
            "pipewiresink",
            "mode=provide",
            "stream-properties=props,media.class=Video/Source,node.name=" + name};
}

std::unique_ptr<PortalCapturer> capture_node(std::uint32_t node, PortalTiming timing = {}) {
    pw::StreamRequest req;
    req.node_id = node;
    auto h = pw::spawn_pipewire(std::move(req));
    EXPECT_TRUE(h.has_value());
    if (!h) return nullptr;
    return std::make_unique<PortalCapturer>(std::move(*h), node, vdisplay::KeepAlive{},
                                            std::function<void()>{}, std::move(timing));
}

class PipeWireStream : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!graph.ok()) GTEST_SKIP() << graph.why();
        if (!strevalix_host::proc::find_program("gst-launch-1.0", {"PATH=/usr/bin:/bin"})) {
            GTEST_SKIP() << "gst-launch-1.0 is not installed";
        }
    }
    sxtest::PipeWireGraph graph;
};

}  // namespace

TEST_F(PipeWireStream, SixFormatsArriveWithExactPixels) {
    struct Case {
        const char* gst;
        PixelFormat format;
        std::vector<int> pixel;  // -1: not checked (the unused byte)
    };
    const Case cases[] = {
        {"BGRx", PixelFormat::Bgrx, {0x60, 0x40, 0x20, -1}},
        {"RGBx", PixelFormat::Rgbx, {0x20, 0x40, 0x60, -1}},
        {"BGRA", PixelFormat::Bgra, {0x60, 0x40, 0x20, 0xff}},
        {"RGBA", PixelFormat::Rgba, {0x20, 0x40, 0x60, 0xff}},
        {"RGB", PixelFormat::Rgb, {0x20, 0x40, 0x60}},
        {"BGR", PixelFormat::Bgr, {0x60, 0x40, 0x20}},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.gst);
        const std::string name = "sx-test-video-" + std::to_string(n++);
        graph.start_producer(gst_source(k.gst, name));
        const auto node = graph.node_id(name);
        ASSERT_TRUE(node.has_value());
        auto c = capture_node(*node);
        ASSERT_TRUE(c);
        c->set_active(true);
        auto f = c->next_frame();
        ASSERT_TRUE(f.has_value()) << f.error().message();
        EXPECT_EQ(f->format, k.format);
        EXPECT_EQ(f->width, kW);
        EXPECT_EQ(f->height, kH);
        EXPECT_GT(f->capture_ns, 1'600'000'000'000'000'000ULL);
        ASSERT_EQ(f->kind(), PayloadKind::Cpu);
        const auto* bytes = f->cpu();
        const std::size_t bpp = k.pixel.size();
        ASSERT_EQ(bytes->size(), kW * kH * bpp);  // packed rows, no padding
        for (std::size_t i = 0; i < bytes->size(); ++i) {
            const int want = k.pixel[i % bpp];
            if (want >= 0 && bytes->data()[i] != want) {
                FAIL() << "byte " << i << " is " << int(bytes->data()[i]) << ", want " << want;
            }
        }
        // try_latest drains to the newest frame; then the queue is empty.
        std::this_thread::sleep_for(300ms);
        auto latest = c->try_latest();
        ASSERT_TRUE(latest.has_value());
        EXPECT_TRUE(latest->has_value());
        c.reset();
        graph.stop_producers();
    }
}

TEST_F(PipeWireStream, AnOfferWithoutAUsableFormatNeverNegotiates) {
    graph.start_producer(gst_source("xRGB", "sx-test-xrgb"));
    const auto node = graph.node_id("sx-test-xrgb");
    ASSERT_TRUE(node.has_value());
    PortalTiming t;
    t.frame_wait = 3s;
    auto c = capture_node(*node, t);
    c->set_active(true);
    auto f = c->next_frame();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(),
              "no PipeWire frame within 10s (node " + std::to_string(*node) +
                  "): format negotiation never completed — the compositor offered no format this "
                  "consumer accepts (pixel-format/modifier mismatch) or the node never emitted a "
                  "Format param");
}

TEST_F(PipeWireStream, PausedCapturerGetsNoFramesAndReleaseQuitsTheLoop) {
    sxtest::LogCapture logs(strevalix::log::Level::Debug);
    graph.start_producer(gst_source("BGRx", "sx-test-paused"));
    const auto node = graph.node_id("sx-test-paused");
    ASSERT_TRUE(node.has_value());
    PortalTiming t;
    t.frame_wait = 2s;
    auto c = capture_node(*node, t);
    // Not active: the stream negotiates but no frame is produced.
    auto f = c->next_frame();
    ASSERT_FALSE(f.has_value());
    EXPECT_NE(f.error().message().find("format negotiated but no buffers arrived"),
              std::string::npos)
        << f.error().message();
    EXPECT_TRUE(logs.saw("pipewire format negotiated"));
    c.reset();
    EXPECT_EQ(logs.count("pipewire: quit signal received — stopping capture loop"), 1u);
    EXPECT_FALSE(logs.saw("pipewire capture thread failed"));

    // Released right after construction: the quit waits for the loop.
    logs.clear();
    for (int i = 0; i < 3; ++i) capture_node(*node).reset();
    EXPECT_EQ(logs.count("pipewire: quit signal received — stopping capture loop"), 3u);
}

TEST(PipeWireStreamStart, NoDaemonEndsTheThreadAtOnce) {
    sxtest::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", "/nonexistent-sx-runtime");
    env.unset("PIPEWIRE_REMOTE");
    env.unset("PIPEWIRE_RUNTIME_DIR");
    sxtest::LogCapture logs;
    auto c = capture_node(77);
    ASSERT_TRUE(c);
    auto f = c->next_frame();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), "PipeWire capture thread ended before a frame (node 77)");
    // The thread logs its failure after releasing the channel: join it first.
    c.reset();
    EXPECT_TRUE(logs.saw("pipewire capture thread failed"));
    // The cause names the daemon's socket and what to check.
    EXPECT_TRUE(
        logs.saw("pw connect (default daemon): no PipeWire daemon at "
                 "/nonexistent-sx-runtime/pipewire-0 ("));
    EXPECT_TRUE(logs.saw("): is PipeWire running in this desktop session?"));
}

TEST(PipeWireStreamStart, ARefusedThreadIsReported) {
    pw::StreamRequest req;
    req.fail_thread_start = true;
    auto h = pw::spawn_pipewire(std::move(req));
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().chain().front(), "spawn pipewire thread");
}

// Once the loop has been quit, PipeWire's data thread would call the process
// callback itself while the thread tears the stream's state down. No frame
// may be made after the loop has ended: the hook holds the thread right
// there and watches the frame channel while the producer goes on.
TEST_F(PipeWireStream, NoFrameIsMadeAfterTheLoopHasEnded) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "sx-test-teardown-" + std::to_string(round);
        const sx_producer_picture picture{SPA_VIDEO_FORMAT_BGRx, 4, 640, 480, 2560, 2560, 0, 0, 1};
        std::unique_ptr<sx_producer, void (*)(sx_producer*)> producer(
            sx_producer_start(name.c_str(), SX_PRODUCER_MEMFD, &picture), sx_producer_stop);
        ASSERT_TRUE(producer);
        const auto node = graph.node_id(name);
        ASSERT_TRUE(node.has_value());
        std::shared_ptr<chan::Receiver<CapturedFrame>> frames;
        std::size_t late = 0;
        pw::StreamRequest req;
        req.node_id = *node;
        req.loop_ended = [&] {
            while (frames->try_recv()) {
            }
            const auto until = std::chrono::steady_clock::now() + 700ms;
            while (frames->recv_until(until)) ++late;
        };
        auto h = pw::spawn_pipewire(std::move(req));
        ASSERT_TRUE(h.has_value());
        frames = std::make_shared<chan::Receiver<CapturedFrame>>(std::move(h->frames));
        h->active->store(true);
        const bool first = frames->recv_for(std::chrono::seconds(10)).has_value();
        h->quit->send();
        h->thread->join();
        ASSERT_TRUE(first) << "no frame from the producer";
        EXPECT_EQ(late, 0u) << "frames made after the capture loop ended";
        // The thread released the sending end: the channel reports the end.
        EXPECT_EQ(frames->try_recv().error(), chan::RecvError::closed);
    }
}
