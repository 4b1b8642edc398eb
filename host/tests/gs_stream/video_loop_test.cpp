/*
 * Runs the GameStream video loop against scripted capture sources and checks what comes out at a
 * loopback socket. A ScriptedCapturer feeds numbered pictures to stream_body, LoopSeams swap in a
 * software encoder and the test's own rebuild function, and LoopRun collects the datagrams, which
 * headers() turns into fields to compare. The stream runs on a second thread that shares AppState
 * with the test: the test sets flags there, and it reads the stream's result after the thread is
 * joined. A test sets up its RecordingSeam and its AppState fields before it calls run(). The
 * VideoLoopParts tests call the loop's helper functions directly, without a stream.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <thread>

#include "../encode/encode_support.hpp"
#include "encode/open_video.hpp"
#include "gamestream/state/media_port.hpp"
#include "gamestream/video_stream/video_loop.hpp"
#include "log_capture.hpp"
#include "udp_pair.hpp"

using namespace strevalix_host;
using namespace strevalix_host::gamestream;
using namespace std::chrono_literals;
using capture::CapturedFrame;
using capture::PixelFormat;

namespace {

// Small enough to count by hand: a BGRx picture is 64 * 32 * 4 = 8192 bytes, an NV12 one 3072.
constexpr std::uint32_t kW = 64, kH = 32;

// The index alone picks the pattern, so a test can compute the same bytes again and tell which
// picture a packet carried.
CapturedFrame picture(unsigned index, std::uint32_t w = kW, std::uint32_t h = kH) {
    const auto px = sxtest::pattern(w, h, 4, index);
    return sxtest::cpu_frame(w, h, PixelFormat::Bgrx, px);
}

// A moving NV12 picture (luma, then interleaved chroma), for libx264.
CapturedFrame nv12_picture(unsigned index) {
    // One byte of luma a pixel (2048) and half as much chroma (1024), hence 3 / 2.
    std::vector<std::uint8_t> px(kW * kH * 3 / 2);
    for (std::size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<std::uint8_t>(i * 3 + index * 11);
    return sxtest::cpu_frame(kW, kH, PixelFormat::Nv12, px);
}

// A source that plays a script: each try_latest takes the next step (a new
// picture, "no new picture" or a loss); past the end it has nothing new.
class ScriptedCapturer : public capture::Capturer {
  public:
    enum Step { Fresh, Same, Lost };
    explicit ScriptedCapturer(std::deque<Step> script, unsigned first = 0, bool nv12 = false)
        : script_(std::move(script)), index_(first), nv12_(nv12) {}
    // Takes an index but no script step, so the first try_latest picture after one next_frame call
    // is number first + 1.
    Result<CapturedFrame> next_frame() override { return make(index_++); }
    // The step is removed before it is acted on: a loss is reported once and a further call goes
    // on with the rest of the script. Only Fresh advances the index, so Same and Lost leave no
    // hole in the picture numbers.
    Result<std::optional<CapturedFrame>> try_latest() override {
        if (script_.empty()) return std::optional<CapturedFrame>();
        const Step s = script_.front();
        script_.pop_front();
        if (s == Lost) return err("output removed");
        if (s == Same) return std::optional<CapturedFrame>();
        return std::optional<CapturedFrame>(make(index_++));
    }

  private:
    CapturedFrame make(unsigned index) const {
        return nv12_ ? nv12_picture(index) : picture(index);
    }

    std::deque<Step> script_;
    // Number of the next picture, shared by next_frame and try_latest.
    unsigned index_;
    bool nv12_;
};

// An encoder that counts the requests it gets.
class CountingEncoder : public Encoder {
  public:
    std::uint32_t caps_bits = 0;
    bool accept_invalidation = false;
    int keyframes = 0, invalidations = 0;
    std::pair<std::uint64_t, std::uint64_t> last_range{};

    Result<void> submit(const CapturedFrame&) override { return {}; }
    std::uint32_t caps() const override { return caps_bits; }
    void request_keyframe() override { ++keyframes; }
    // Counts the call before it answers, so a refused invalidation shows up in the count as well.
    bool invalidate_ref_frames(std::uint64_t first, std::uint64_t last) override {
        ++invalidations;
        last_range = {first, last};
        return accept_invalidation;
    }
    Result<std::optional<EncodedFrame>> poll() override { return std::optional<EncodedFrame>(); }
    Result<void> flush() override { return {}; }
};

// The tests below count with a fixed 1008 payload bytes a packet, which goes with packet_size
// 1024; change them together. The bitrate of 5000 is also expected again in the recorder's sample.
StreamConfig config(std::uint32_t fps = 60) {
    StreamConfig c;
    c.width = kW;
    c.height = kH;
    c.fps = fps;
    c.packet_size = 1024;
    c.bitrate_kbps = 5000;
    c.codec = ApiCodec::Av1;
    c.min_fec = 2;
    return c;
}

// rawvideo in place of the hardware encoder: each access unit is the frame.
LoopSeams raw_seams() {
    LoopSeams s;
    // Asks for nvenc by name; the RecordingSeam alive in the test decides which encoder is opened
    // instead, so it has to outlive the run.
    s.open_encoder = [](const VideoRequest& r) { return open_video_for(r, "nvenc", false); };
    // A test that expects a rebuild replaces this one.
    s.rebuild_source = [](const SourceRecipe&) -> Result<VirtualSource> {
        return err("no rebuild");
    };
    return s;
}

// The header fields the tests look at. In info the bits from 22 up hold the number of data
// packets, bits 12 to 21 the packet's index in its unit, and bits 4 to 11 the parity percentage.
struct Packet {
    std::uint16_t seq;
    std::uint32_t ts, frame;
    std::uint32_t info;
};
// Reads the first 32 bytes of each datagram without a length check, so it needs datagrams at least
// that long. The result keeps the order of arrival, and entry i belongs to got[i].
std::vector<Packet> headers(const std::vector<sxtest::Datagram>& got) {
    std::vector<Packet> out;
    for (const auto& d : got) {
        const auto& b = d.bytes;
        // Sequence and timestamp are big-endian, frame and info little-endian. The top byte is
        // widened to unsigned before its shift, because 128 << 24 no longer fits an int.
        out.push_back({static_cast<std::uint16_t>(b[2] << 8 | b[3]),
                       static_cast<std::uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7],
                       b[20] | b[21] << 8 | b[22] << 16 | static_cast<std::uint32_t>(b[23]) << 24,
                       b[28] | b[29] << 8 | b[30] << 16 | static_cast<std::uint32_t>(b[31]) << 24});
    }
    return out;
}

// The packets' sequence numbers follow one another without a gap. A loop
// whose sender fell behind (a loaded machine stops its thread) drops whole
// frames and says so: then a gap may fall only between two frames.
testing::AssertionResult numbered_in_order(const std::vector<Packet>& h, sxtest::LogCapture& logs) {
    const bool dropped = logs.saw("video: send queue full — frame dropped");
    for (std::size_t i = 1; i < h.size(); ++i) {
        // The cast makes the difference wrap at 16 bits: 65535 followed by 0 is a step of 1.
        const auto step = static_cast<std::uint16_t>(h[i].seq - h[i - 1].seq);
        if (step == 1) continue;
        // Step 0 is a duplicate, and one above 0x8000 is a step backwards: 10 then 8 gives 65534.
        // Both fail even when frames were dropped. A forward gap passes only with a logged drop
        // and a higher frame number after it.
        if (!dropped || step == 0 || step > 0x8000 || h[i].frame <= h[i - 1].frame) {
            return testing::AssertionFailure()
                   << "packet " << i << ": sequence " << h[i - 1].seq << " then " << h[i].seq
                   << ", frame " << h[i - 1].frame << " then " << h[i].frame
                   << (dropped ? " (frames were dropped)" : "");
        }
    }
    // An empty list or a single packet also ends here.
    return testing::AssertionSuccess();
}

// Runs stream_body on its own thread until `stop_after` returns true for
// the receiver's count, then clears the running flag.
struct LoopRun {
    sxtest::UdpReceiver rx;
    // Made along with the LoopRun, so a test can put a recorder in it, or keep a pointer to it,
    // before the stream starts.
    std::shared_ptr<AppState> app = std::make_shared<AppState>();
    Result<void> result;
    std::vector<sxtest::Datagram> got;

    // Stops receiving at the first of four events: enough datagrams, the time limit, the end of
    // the stream itself, or `enough` returning true. It returns void because ASSERT_TRUE needs
    // that; a failed one leaves run() but not the calling test.
    void run(std::unique_ptr<capture::Capturer> source, const std::optional<SourceRecipe>& recipe,
             const StreamConfig& cfg, const LoopSeams& seams, std::size_t datagrams,
             std::chrono::milliseconds limit = 10s,
             const std::function<bool(std::size_t)>& enough = {}) {
        // A port of the system's choice, armed for nobody: no ping comes, and
        // the sender ends the stream once their deadline has passed.
        auto port = MediaPort::open(0, strevalix::MediaClass::Video);
        ASSERT_TRUE(port) << port.error().message();
        const auto mark = (*port)->claim();
        // The ready-made ping carries the mark's own arming and the receiver's address, so the
        // stream takes rx for the client and sends there without waiting for a ping.
        const StreamPeer peer{
            *port, mark,
            ProvenPing{0, mark.arming, rx.addr(), 0, std::chrono::steady_clock::now()}};
        // Set before the thread starts, since the loop takes a cleared flag as the order to stop.
        app->video_running = true;
        // stream_body gets this pointer by reference and may put a rebuilt source in it; it stays
        // valid because the thread is joined before run() returns.
        std::unique_ptr<capture::Capturer> holder = std::move(source);
        // Lets the receiving loop end at once when the stream fails, rather than wait out the
        // limit.
        std::atomic<bool> done{false};
        std::thread t([&] {
            result = stream_body(holder, recipe, peer, cfg, app, "127.0.0.1", seams);
            done = true;
        });
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < datagrams && std::chrono::steady_clock::now() < end && !done &&
               !(enough && enough(got.size()))) {
            // The cap of 16 matters: at 60 fps a frame comes about every 17 ms, so 50 ms of quiet
            // may not occur while the stream runs, and an uncapped drain would not come back to
            // check the other conditions.
            auto more = rx.drain(50ms, 16);
            got.insert(got.end(), std::make_move_iterator(more.begin()),
                       std::make_move_iterator(more.end()));
        }
        // Cleared before the join, which would otherwise wait for a stream nobody has told to
        // stop.
        app->video_running = false;
        t.join();
        // Picks up what was still queued in the socket, so `got` can hold more than the number
        // asked for.
        auto rest = rx.drain(100ms);
        got.insert(got.end(), std::make_move_iterator(rest.begin()),
                   std::make_move_iterator(rest.end()));
    }
};

}  // namespace

// The timestamp counts 90000 ticks a second, rounded down, modulo 2^32. 11,111 ns is just under
// one tick and gives 0. 13 h 18 min is 47,880 s, or 4,309,200,000 ticks; less 4,294,967,296 that
// leaves 14,232,704. A negative time gives 0.
TEST(VideoLoopParts, RtpTimestampWrapsInsteadOfSaturating) {
    const std::pair<std::chrono::nanoseconds, std::uint32_t> cases[] = {
        {0ns, 0},
        {11'111ns, 0},
        {1s, 90000},
        {1500ms, 135000},
        {47'721s + 858'835'555ns, 4'294'967'295u},  // the last tick before the wrap
        {std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(13) + 18min),
         14'232'704u},
        {-5ms, 0},
    };
    for (const auto& [elapsed, want] : cases)
        EXPECT_EQ(rtp_timestamp(elapsed), want) << elapsed.count();
}

TEST(VideoLoopParts, CycleRateAndEncoderRequest) {
    // The loop's rate is held between 1 and 240 cycles a second, so 500 becomes 240 and 0 becomes
    // 1 instead of a division by zero.
    EXPECT_EQ(cycle_interval(500), 1'000'000'000ns / 240);
    EXPECT_EQ(cycle_interval(0), 1s);
    EXPECT_EQ(cycle_interval(60), 1'000'000'000ns / 60);
    auto cfg = config(500);
    cfg.bitrate_kbps = 4'000'000'000u;
    cfg.codec = ApiCodec::H265;
    // The 80x48 picture differs from the configured 64x32 on purpose: the encoder's size must
    // follow the captured frame.
    auto r = encoder_request(cfg, picture(0, 80, 48));
    EXPECT_EQ(r.fps, 500u);  // unclamped
    // 4,000,000,000 kbit/s times 1000 is far beyond 32 bits, so this fails if the product is
    // formed in 32 bits.
    EXPECT_EQ(r.bitrate, 4'000'000'000'000ull);
    EXPECT_EQ(r.codec, Codec::H265);
    EXPECT_EQ(r.width, 80u);
    EXPECT_EQ(r.height, 48u);
    EXPECT_EQ(r.bit_depth, 8);
    EXPECT_FALSE(r.cuda_input);
    EXPECT_FALSE(r.yuv444);
    // Only the format is changed, not the pixels: the bit depth is read from the format, 10 for
    // P010 and Rgb10a2.
    auto p010 = picture(0);
    p010.format = PixelFormat::P010;
    EXPECT_EQ(encoder_request(cfg, p010).bit_depth, 10);
    p010.format = PixelFormat::Rgb10a2;
    EXPECT_EQ(encoder_request(cfg, p010).bit_depth, 10);
}

// A lost range becomes a keyframe request unless the capability bit is set and the encoder accepts
// the invalidation. The range and the flag are handled separately, so "range and flag" without the
// bit asks for two keyframes.
TEST(VideoLoopParts, InvalidationAndKeyframeRequests) {
    struct Case {
        const char* name;
        bool range, idr;
        std::uint32_t caps;
        bool accepts;
        int keyframes, invalidations;
    } cases[] = {
        {"nothing", false, false, 0, false, 0, 0},
        {"range without the bit", true, false, 0, false, 1, 0},
        {"range and flag", true, true, 0, false, 2, 0},
        {"flag only", false, true, 0, false, 1, 0},
        {"bit set, encoder refuses", true, false, kCapsRefInvalidation, false, 1, 1},
        {"bit set, encoder invalidates", true, false, kCapsRefInvalidation, true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppState app;
        CountingEncoder enc;
        enc.accept_invalidation = c.accepts;
        if (c.range) app.rfi_range.value = std::pair<std::int64_t, std::int64_t>{5, 9};
        app.idr_requested = c.idr;
        // The capabilities come in as an argument, so the cases vary them without touching the
        // encoder's own caps_bits.
        apply_frame_requests(enc, c.caps, app);
        EXPECT_EQ(enc.keyframes, c.keyframes);
        EXPECT_EQ(enc.invalidations, c.invalidations);
        EXPECT_FALSE(app.rfi_range.value.has_value());
        EXPECT_FALSE(app.idr_requested.load());
        apply_frame_requests(enc, c.caps, app);  // both were taken
        EXPECT_EQ(enc.keyframes, c.keyframes);
    }
}

// Synthetic pictures through rawvideo: the packets carry the exact frames,
// one access unit per cycle, sequence numbers without gaps, the frame
// repeated while the source has nothing new.
TEST(VideoLoop, SendsEveryCycleExactFramesInOrder) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    sxtest::LogCapture logs;
    LoopRun run;
    using S = ScriptedCapturer;
    // Picture 0 goes to next_frame. The script then yields picture 1, a repeat of it, and picture
    // 2; after that the source has nothing new and the loop keeps repeating.
    run.run(std::make_unique<S>(std::deque<S::Step>{S::Fresh, S::Same, S::Fresh}), std::nullopt,
            config(), raw_seams(), 40);
    ASSERT_TRUE(run.result) << run.result.error().message();
    const auto h = headers(run.got);
    ASSERT_GE(h.size(), 40u);
    const std::size_t frame_bytes = kW * kH * 4;
    // Rounded up: 8192 bytes and the 8-byte unit header make 8200, which needs 9 packets of 1008.
    const std::size_t per_unit = (frame_bytes + 8 + 1007) / 1008;  // data packets
    EXPECT_TRUE(numbered_in_order(h, logs));
    EXPECT_EQ(h[0].seq, 0);
    // Clients drop frames numbered before 1.
    EXPECT_EQ(h[0].frame, 1u);
    // Reassemble the first units: frames 1 (the try_latest picture), 1, 2.
    const unsigned expect_index[] = {1, 1, 2};
    std::size_t at = 0;
    for (unsigned u = 0; u < 3; ++u) {
        std::vector<std::uint8_t> joined;
        // Walks the units by their headers: `at` is the first packet of unit u, whose d data
        // packets come before its parity. The fixed frame numbers 1, 2, 3 assume that none of
        // these first frames was dropped.
        const std::size_t d = (h[at].info >> 22);
        ASSERT_EQ(d, per_unit);
        for (std::size_t k = 0; k < d; ++k) {
            ASSERT_EQ(h[at + k].frame, u + 1);
            joined.insert(joined.end(), run.got[at + k].bytes.begin() + 32,
                          run.got[at + k].bytes.end());
        }
        const auto want = sxtest::pattern(kW, kH, 4, expect_index[u]);
        // At least, not exactly: 9 packets of 1008 carry 9072 bytes, more than the 8200 in use.
        ASSERT_GE(joined.size(), 8 + want.size());
        if (u == 0) {
            // Byte 3 of the unit header is the frame type, 2 for a keyframe; the X264 test counts
            // by the same value.
            EXPECT_EQ(joined[3], 2) << "the first frame is not a keyframe";
        }
        EXPECT_TRUE(std::equal(want.begin(), want.end(), joined.begin() + 8)) << u;
        // Skips the parity packets, their number rounded up. With 9 data packets and, say, 20
        // percent, 180 / 100 gives 1 and the remainder adds 1, so `at` moves by 11.
        at += d + (h[at].info >> 4 & 0xFF) * d / 100 + ((h[at].info >> 4 & 0xFF) * d % 100 != 0);
    }
    EXPECT_EQ(logs.count("captured size != negotiated size"), 0u);
}

TEST(VideoLoop, CapturedSizeDifferenceIsWarnedOnce) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    sxtest::LogCapture logs;
    LoopRun run;
    auto cfg = config();
    cfg.width = 1920;
    cfg.height = 1080;
    run.run(std::make_unique<ScriptedCapturer>(std::deque<ScriptedCapturer::Step>{}), std::nullopt,
            cfg, raw_seams(), 10);
    // The size difference is worth a warning but does not fail the stream.
    ASSERT_TRUE(run.result);
    EXPECT_EQ(logs.count("captured size != negotiated size — Moonlight expects the negotiated "
                         "size; resize the output captured=(64, 32) negotiated=(1920, 1080)"),
              1u);
}

TEST(VideoLoop, TimestampsWrapLateInAStream) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    LoopRun run;
    auto seams = raw_seams();
    // Starts the stream's clock past the 32-bit wrap, so the first timestamp is 14,232,704 or a
    // little more. The upper bound allows 30 s for a slow start, and a value stuck at the 32-bit
    // maximum would exceed it.
    seams.clock_offset = std::chrono::hours(13) + 18min;
    run.run(std::make_unique<ScriptedCapturer>(std::deque<ScriptedCapturer::Step>{}), std::nullopt,
            config(), seams, 5);
    ASSERT_FALSE(run.got.empty());
    const auto h = headers(run.got);
    EXPECT_GE(h[0].ts, 14'232'704u);
    EXPECT_LT(h[0].ts, 14'232'704u + 90000 * 30);
}

// Without a recipe there is nothing to rebuild from, so the capturer's error ends the stream with
// "capture frame: " in front. The 1000 datagrams are out of reach; the run ends when stream_body
// returns.
TEST(VideoLoop, LossWithoutRecipeEndsWithCaptureFrame) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    LoopRun run;
    using S = ScriptedCapturer;
    run.run(std::make_unique<S>(std::deque<S::Step>{S::Fresh, S::Lost}), std::nullopt, config(),
            raw_seams(), 1000, 5s);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "capture frame: output removed");
}

// A lost virtual source comes back: the stream goes on with the same
// sequence numbers and frame indices.
TEST(VideoLoop, RebuiltSourceContinuesTheSequence) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    sxtest::LogCapture logs;
    LoopRun run;
    using S = ScriptedCapturer;
    auto seams = raw_seams();
    // Counted on the stream's thread and read after run() has joined it, so a plain int is enough.
    int rebuilds = 0;
    seams.rebuild_source = [&](const SourceRecipe&) -> Result<VirtualSource> {
        if (++rebuilds == 1) return err("compositor not up");
        // The new source numbers its pictures from 100, well apart from those of the lost one.
        return VirtualSource{std::make_unique<S>(std::deque<S::Step>{S::Fresh}, 100),
                             vdisplay::Compositor::Wlroots};
    };
    run.run(std::make_unique<S>(std::deque<S::Step>{S::Fresh, S::Fresh, S::Lost}),
            SourceRecipe{config(), std::nullopt}, config(), seams, 60);
    ASSERT_TRUE(run.result) << run.result.error().message();
    const auto h = headers(run.got);
    ASSERT_TRUE(numbered_in_order(h, logs));
    if (!logs.saw("video: send queue full — frame dropped")) {
        // The difference is unsigned, so a frame number that went backwards turns into a huge
        // value and fails too.
        for (std::size_t i = 1; i < h.size(); ++i) ASSERT_LE(h[i].frame - h[i - 1].frame, 1u);
    }
    // One failed try and one that worked. Both belong to the same loss, which is why the
    // "rebuild=1" line appears once.
    EXPECT_EQ(rebuilds, 2);
    EXPECT_EQ(logs.count("gamestream: capture lost — rebuilding source in place (following a "
                         "session switch) error=output removed rebuild=1"),
              1u);
    EXPECT_EQ(logs.count("gamestream: source not up yet — retrying error=compositor not up"), 1u);
    EXPECT_EQ(logs.count("gamestream: source rebuilt — stream continues"), 1u);
}

// Every rebuilt source is lost again before a new picture: the sixth loss
// ends the stream.
TEST(VideoLoop, SixthLossWithoutNewFrameEnds) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    LoopRun run;
    using S = ScriptedCapturer;
    auto seams = raw_seams();
    int rebuilds = 0;
    seams.rebuild_source = [&](const SourceRecipe&) -> Result<VirtualSource> {
        ++rebuilds;
        return VirtualSource{std::make_unique<S>(std::deque<S::Step>{S::Lost}),
                             vdisplay::Compositor::Wlroots};
    };
    // The first source and the five rebuilt ones are lost once each, which makes six losses but
    // five rebuilds. No script holds a Fresh step that could start the count again.
    run.run(std::make_unique<S>(std::deque<S::Step>{S::Lost}), SourceRecipe{config(), std::nullopt},
            config(), seams, 100000, 10s);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(),
              "capture lost — rebuild attempts exhausted: output removed");
    EXPECT_EQ(rebuilds, 5);
}

TEST(VideoLoop, ClearedFlagEndsAWaitingRebuild) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    LoopRun run;
    using S = ScriptedCapturer;
    auto seams = raw_seams();
    seams.rebuild_source = [&](const SourceRecipe&) -> Result<VirtualSource> {
        return err("compositor not up");
    };
    std::thread stopper([&] {
        // The pause also keeps the order right: run() sets the flag to true at its start and would
        // overwrite an earlier clearing.
        std::this_thread::sleep_for(1200ms);
        run.app->video_running = false;
    });
    run.run(std::make_unique<S>(std::deque<S::Step>{S::Lost}), SourceRecipe{config(), std::nullopt},
            config(), seams, 100000, 20s);
    stopper.join();
    // Stopping while the source is gone counts as a failure and reports the last rebuild error,
    // unlike a stop during normal streaming.
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(),
              "capture lost — no source within the rebuild budget: compositor not up");
}

// While a capture is armed each window of about a second pushes one sample
// with the four stage timings; the window line is logged either way.
TEST(VideoLoop, ArmedRecorderGetsWindowSamples) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    sxtest::LogCapture logs;
    LoopRun run;
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("gs-loop-{}", ::getpid());
    run.app->stats = stats_recorder::StatsRecorder::create(dir);
    run.app->stats->start_capture();
    auto recorder = run.app->stats;
    // With SIZE_MAX the datagram count cannot end the run; the first recorded sample does, or the
    // 20 s limit. The predicate dereferences live_capture(), so the capture has to be started
    // before.
    run.run(std::make_unique<ScriptedCapturer>(std::deque<ScriptedCapturer::Step>{}), std::nullopt,
            config(), raw_seams(), SIZE_MAX, 20s,
            [&](std::size_t) { return !recorder->live_capture()->samples.empty(); });
    ASSERT_TRUE(run.result);
    const auto capture = run.app->stats->live_capture();
    ASSERT_TRUE(capture);
    ASSERT_GE(capture->samples.size(), 1u);
    const auto& s = capture->samples[0];
    ASSERT_EQ(s.stages.size(), 4u);
    EXPECT_EQ(s.stages[0].name, "capture");
    EXPECT_EQ(s.stages[1].name, "encode");
    EXPECT_EQ(s.stages[2].name, "packetize");
    EXPECT_EQ(s.stages[3].name, "send");
    EXPECT_EQ(s.bitrate_kbps, 5000u);
    EXPECT_GT(s.repeat_fps, 1.0f);  // the source had nothing new: repeats
    EXPECT_GT(s.mbps, 0.0f);
    EXPECT_GE(logs.count("video: streaming fps="), 1u);
    std::filesystem::remove_all(dir);
}

// libx264 in place of NVENC: the access units put back together from the
// packets decode, and a keyframe request mid-stream makes a keyframe.
TEST(VideoLoop, X264UnitsReassembleAndDecode) {
    sxtest::RecordingSeam seam(sxtest::always("libx264", sxtest::x26x_options()));
    LoopRun run;
    auto cfg = config();
    cfg.codec = ApiCodec::H264;
    // About one second of new pictures at 60 fps; after them the last one is repeated.
    std::deque<ScriptedCapturer::Step> script(60, ScriptedCapturer::Fresh);
    // A keyframe request once the stream is well under way.
    run.run(std::make_unique<ScriptedCapturer>(script, 0, true), std::nullopt, cfg, raw_seams(),
            400, 10s, [&, asked = false](std::size_t n) mutable {
                // Asks once, on the first check with 60 datagrams or more, and then returns false
                // so that the run goes on to its 400.
                if (n >= 60 && !asked) run.app->idr_requested = asked = true;
                return false;
            });
    ASSERT_TRUE(run.result) << run.result.error().message();
    std::vector<EncodedFrame> units;
    // No real frame has this number here, so the first data packet opens a unit.
    std::uint32_t frame = UINT32_MAX;
    for (const auto& d : run.got) {
        const auto info = d.bytes[28] | d.bytes[29] << 8 | d.bytes[30] << 16 |
                          static_cast<std::uint32_t>(d.bytes[31]) << 24;
        // Data packets have the indices below the data count: with 9 of them, 0 to 8 are data and
        // 9 onwards parity.
        if ((info >> 12 & 0x3FF) >= (info >> 22)) continue;  // parity
        const std::uint32_t f = d.bytes[20] | d.bytes[21] << 8 | d.bytes[22] << 16 |
                                static_cast<std::uint32_t>(d.bytes[23]) << 24;
        if (f != frame) {
            units.emplace_back();
            frame = f;
        }
        units.back().data.insert(units.back().data.end(), d.bytes.begin() + 32, d.bytes.end());
    }
    ASSERT_GE(units.size(), 10u);
    units.pop_back();  // may be cut short by the end of the capture
    int keyframes = 0;
    for (auto& u : units) {
        // Bytes 4 and 5 tell how much of the unit's last packet is in use. A unit of 2500 bytes
        // fills 3 packets, 3024 bytes, with 2500 - 2016 = 484 in the last; 3024 - 1008 + 484 is
        // 2500 again. These fields must be read before the 8-byte header is erased, and the
        // decoder gets the unit without padding or header.
        const std::size_t last = u.data[4] | u.data[5] << 8;
        const std::size_t shard = 1008;
        keyframes += u.data[3] == 2;
        u.data.resize(u.data.size() - shard + last);
        u.data.erase(u.data.begin(), u.data.begin() + 8);
    }
    const auto decoded = sxtest::decode_all(AV_CODEC_ID_H264, units);
    // One picture for each unit: a unit put together wrongly would show up as a missing picture.
    ASSERT_EQ(decoded.size(), units.size());
    EXPECT_TRUE(decoded[0].key);
    EXPECT_EQ(decoded[0].width, 64);
    EXPECT_EQ(decoded[0].height, 32);
    EXPECT_GE(keyframes, 2);  // the first and the requested one
    EXPECT_EQ(units[0].data.empty(), false);
}
