/*
 * Drives one GameStream video stream from captured frames to queued packets. stream_body builds a
 * VideoLoop on its caller's objects: set_up takes a first frame, opens an encoder shaped by that
 * frame and starts the sender thread, then cycles run until a stop, an error or a vanished sender.
 * A cycle submits the current frame, drains the encoder into one batch and hands it over through a
 * bounded queue. The free functions below the class hold the timing arithmetic, the encoder
 * request and the request handling the loop relies on. Stops, keyframe requests and invalidation
 * ranges arrive through AppState.
 */
#include "gamestream/video_stream/video_loop.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <thread>
#include <vector>

#include "config.hpp"
#include "encode/open_video.hpp"
#include "gamestream/state/peer_lines.hpp"
#include "gamestream/state/stream_flags.hpp"
#include "gamestream/video_packets/video_packets.hpp"
#include "gamestream/video_stream/stream_log.hpp"
#include "gamestream/video_stream/video_sender.hpp"
#include "strevalix/log.hpp"
#include "util/env_var.hpp"
#include "util/percentile.hpp"

namespace strevalix_host::gamestream {

namespace {

using Clock = std::chrono::steady_clock;
using strevalix::log::kv;
using strevalix::log::Level;

// H264 leaves the switch and shares the final return, so a value outside the enumerators also gets
// H264.
Codec loop_encoder_codec(ApiCodec c) {
    switch (c) {
        case ApiCodec::H265:
            return Codec::H265;
        case ApiCodec::Av1:
            return Codec::Av1;
        case ApiCodec::H264:
            break;
    }
    return Codec::H264;
}

// The name registered with the stats recorder; H265 is reported as "hevc".
std::string_view stats_codec_name(ApiCodec c) {
    switch (c) {
        case ApiCodec::H265:
            return "hevc";
        case ApiCodec::Av1:
            return "av1";
        case ApiCodec::H264:
            break;
    }
    return "h264";
}

// Saturates instead of wrapping: a negative duration gives 0, and anything beyond about 71 minutes
// gives UINT32_MAX.
std::uint32_t micros(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(us, 0, UINT32_MAX));
}

double seconds_of(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::duration<double>>(d).count();
}

// Per-window counters and per-cycle stage times.
struct Window {
    Clock::time_point start;
    std::uint32_t cycles = 0;
    // Cycles that received a new frame; the remaining cycles encoded the previous one again.
    std::uint32_t uniq = 0;
    std::size_t max_pkts = 0;
    std::uint64_t bytes = 0;
    // The drop counter runs for the whole stream, so its value at the window's start is kept to
    // get the window's share by subtraction.
    std::uint64_t dropped_at_start = 0;
    std::array<std::uint32_t, 4> max_us{};  // capture, encode, packetize, send
    // One entry per timed cycle and stage, in the order of max_us; the source of the percentiles
    // in close_window.
    std::array<std::vector<std::uint32_t>, 4> us;

    void reset(Clock::time_point now, std::uint64_t dropped) {
        *this = Window{};
        start = now;
        dropped_at_start = dropped;
    }
};

// Keeps references to the holder, recipe, config, client address and seams, so these must outlive
// the loop; the AppState is shared.
class VideoLoop {
  public:
    VideoLoop(std::unique_ptr<capture::Capturer>& holder, const std::optional<SourceRecipe>& recipe,
              const StreamConfig& cfg, const std::shared_ptr<AppState>& app,
              const std::string& client_ip, const LoopSeams& seams, std::uint64_t generation)
        : holder_(holder),
          recipe_(recipe),
          cfg_(cfg),
          app_(app),
          client_ip_(client_ip),
          seams_(seams),
          generation_(generation) {}

    Result<void> run(const StreamPeer& peer);
    // The loop ended because the stream was stopped (its flag cleared or a
    // newer stream started).
    bool stopped() const { return stopped_; }

  private:
    Result<void> set_up(const StreamPeer& peer);
    Result<void> open_encoder(const char* context);
    // False when the loop ends with success.
    Result<bool> cycle();
    Result<void> rebuild(Error cause);
    void close_window(Clock::time_point now);
    // Needs both the flag and the generation: a newer stream sets the same flag again, so the flag
    // alone would keep an old loop going.
    bool running() const {
        return app_->video_running.load() && is_newest_video(*app_, generation_);
    }

    // The loop ended because the stream was stopped.
    bool stopped_ = false;

    std::unique_ptr<capture::Capturer>& holder_;
    const std::optional<SourceRecipe>& recipe_;
    const StreamConfig& cfg_;
    std::shared_ptr<AppState> app_;
    const std::string& client_ip_;
    const LoopSeams& seams_;
    std::uint64_t generation_;

    // Kept between cycles so that a cycle without a new frame can submit it again; also gives the
    // encoder its size and format.
    capture::CapturedFrame current_;
    std::unique_ptr<Encoder> encoder_;
    std::uint32_t caps_ = 0;
    std::optional<VideoPacketizer> packetizer_;
    chan::Sender<PacketBatch> queue_;
    QueueCounters counters_;
    // Rebuilds since try_latest last gave a new frame. The first frame read inside rebuild does
    // not clear it, so a source that fails right after each reopening still runs out of attempts.
    std::uint32_t rebuilds_ = 0;
    bool perf_ = false;
    std::chrono::nanoseconds interval_{};
    Clock::time_point stream_start_;
    Clock::time_point next_tick_;
    Window window_;
    // Empty until a window closes with the recorder armed, then reused for later samples of this
    // stream.
    std::optional<std::uint32_t> stats_session_;
};

// Requires current_ to be set, because the request is built from that frame. The capabilities are
// read again with each encoder, as apply_frame_requests depends on them.
Result<void> VideoLoop::open_encoder(const char* context) {
    auto enc = seams_.open_encoder(encoder_request(cfg_, current_));
    if (!enc) return err(std::move(enc.error()).context(context));
    encoder_ = std::move(*enc);
    caps_ = encoder_->caps();
    return {};
}

Result<void> VideoLoop::set_up(const StreamPeer& peer) {
    auto first = holder_->next_frame();
    if (!first) return err(std::move(first.error()).context("capture first frame"));
    current_ = std::move(*first);
    // A mismatch only warns: the encoder is then opened with the captured size, not the negotiated
    // one.
    if (current_.width != cfg_.width || current_.height != cfg_.height) {
        SX_LOG(Level::Warn, kStreamTarget,
               "captured size != negotiated size — Moonlight expects the negotiated size; resize "
               "the output",
               kv("captured", fmt::format("({}, {})", current_.width, current_.height)),
               kv("negotiated", fmt::format("({}, {})", cfg_.width, cfg_.height)));
    }
    if (auto ok = open_encoder("open video encoder for stream"); !ok) return ok;
    const auto settings =
        video_fec_settings(cfg_.packet_size, cfg_.min_fec, env_var("STREVALIX_FEC_PCT"));
    // Clients take frame 1 for the first: anything numbered before it is
    // dropped, and with it the opening keyframe.
    packetizer_.emplace(settings, 0, 1);
    interval_ = cycle_interval(cfg_.fps);
    const auto now = Clock::now();
    window_.reset(now, 0);
    // Origin of the RTP timestamps; a rebuild leaves it alone, so timestamps keep advancing across
    // one.
    stream_start_ = now;
    const auto loss = loss_pct_from(env_var("STREVALIX_VIDEO_DROP"));
    auto [tx, rx] = chan::bounded<PacketBatch>(kSendQueue);
    // Captures the shared state and generation by value, since the sender thread may outlive this
    // loop. The generation keeps an old sender from stopping a newer stream.
    auto stop = [app = app_, generation = generation_] { lower_video_if_newest(*app, generation); };
    SenderStart start{std::move(rx), interval_, loss, peer, std::move(stop), seams_.send_fault};
    // A ping that moves the stream proves itself only when the launch
    // sealed its payload.
    start.moved_line = [app = app_, client = peer.first.from] {
        // The socket address is in network byte order, while address_v4 takes a host-order
        // integer.
        return peer_line(*app, boost::asio::ip::address_v4(ntohl(client.sin_addr.s_addr)),
                         launch_sealed(*app), kStreamTarget);
    };
    auto spawned = spawn_sender(std::move(start));
    if (!spawned) return err(std::move(spawned.error()).context("spawn send thread"));
    queue_ = std::move(tx);
    perf_ = CFG->perf;
    // Set after the slow opening steps, so their duration does not count as lateness in the first
    // cycle.
    next_tick_ = Clock::now();
    return {};
}

Result<void> VideoLoop::run(const StreamPeer& peer) {
    if (auto ok = set_up(peer); !ok) return ok;
    while (running()) {
        auto more = cycle();
        if (!more) return err(std::move(more.error()));
        if (!*more) return {};
    }
    // Reached only through running(); errors and a vanished sender return earlier and leave
    // stopped_ false.
    stopped_ = true;
    return {};
}

Result<bool> VideoLoop::cycle() {
    const auto t0 = Clock::now();
    // Decided once per cycle, so a recorder armed midway cannot leave a cycle with only some of
    // its stages recorded.
    const bool timed = perf_ || (app_->stats && app_->stats->armed());
    auto latest = holder_->try_latest();
    if (!latest) {
        // Without a recipe there is nothing to reopen, so a capture error ends the stream.
        if (!recipe_) return err(std::move(latest.error()).context("capture frame"));
        if (auto ok = rebuild(std::move(latest.error())); !ok) return err(std::move(ok.error()));
        return true;  // the next cycle at once
    }
    // The result holds an optional: an empty one means no newer frame, and current_ stays as it
    // was.
    if (*latest) {
        current_ = std::move(**latest);
        ++window_.uniq;
        rebuilds_ = 0;
    }
    const auto captured = Clock::now() - t0;
    // Comes before submit so that a pending request is in place for this cycle's frame.
    apply_frame_requests(*encoder_, caps_, *app_);
    if (auto ok = encoder_->submit(current_); !ok) {
        return err(std::move(ok.error()).context("encoder submit"));
    }
    const auto submitted = Clock::now() - t0;
    // Taken once per cycle, so all access units drained below carry the same timestamp.
    const auto ts = rtp_timestamp(Clock::now() - stream_start_ + seams_.clock_offset);
    PacketBatch batch(packetizer_->settings().packet_len());
    // One submit may yield no unit or several; polling goes on until the encoder has nothing more
    // to give.
    for (;;) {
        auto unit = encoder_->poll();
        if (!unit) return err(std::move(unit.error()).context("encoder poll"));
        if (!*unit) break;
        packetizer_->append(batch, (*unit)->data, (*unit)->keyframe, ts);
    }
    const auto polled = Clock::now() - t0;
    // Read before the batch is moved into the queue.
    const std::size_t packets = batch.size();
    const std::uint64_t bytes = batch.bytes();
    if (!batch.empty()) {
        switch (enqueue_batch(queue_, std::move(batch), counters_)) {
            case Enqueued::sender_gone:
                // Ends the loop as a success, though not as a stop.
                return false;
            case Enqueued::accepted:
                if (timed) window_.bytes += bytes;
                break;
            case Enqueued::dropped:
                break;
        }
    }
    if (timed) {
        const auto sent = Clock::now() - t0;
        // The marks are offsets from t0, so neighbours are subtracted: marks of 300, 900, 4900 and
        // 5000 µs give 300, 600, 4000 and 100. The second stage includes request handling and
        // submit; the third includes the encoder's poll as well as packetizing.
        const std::array<std::uint32_t, 4> stage = {micros(captured), micros(submitted - captured),
                                                    micros(polled - submitted),
                                                    micros(sent - polled)};
        for (std::size_t i = 0; i < stage.size(); ++i) {
            window_.max_us[i] = std::max(window_.max_us[i], stage[i]);
            window_.us[i].push_back(stage[i]);
        }
        window_.max_pkts = std::max(window_.max_pkts, packets);
    }
    ++window_.cycles;
    const auto now = Clock::now();
    if (now - window_.start >= std::chrono::seconds(1)) close_window(now);
    // Ticks advance by whole intervals, so a late wake-up does not shift later ones. A cycle that
    // overruns restarts the schedule from now; otherwise the missed ticks would be made up in a
    // burst of cycles without sleep.
    next_tick_ += interval_;
    if (next_tick_ > Clock::now()) {
        std::this_thread::sleep_until(next_tick_);
    } else {
        next_tick_ = Clock::now();
    }
    return true;
}

// Replaces the capturer and encoder but keeps the packetizer and sender, so packet and frame
// numbers continue for the client.
Result<void> VideoLoop::rebuild(Error cause) {
    // Counts before comparing: with a limit of 5, the fifth rebuild in a row still runs and the
    // sixth loss returns its cause.
    if (++rebuilds_ > kMaxRebuilds) {
        return err(std::move(cause).context("capture lost — rebuild attempts exhausted"));
    }
    SX_LOG(Level::Warn, kStreamTarget,
           "gamestream: capture lost — rebuilding source in place (following a session switch)",
           kv("error", cause.message()), kv("rebuild", rebuilds_));
    const auto deadline = Clock::now() + kRebuildBudget;
    VirtualSource source;
    for (;;) {
        auto opened = seams_.rebuild_source(*recipe_);
        if (opened) {
            source = std::move(*opened);
            break;
        }
        // Checked after a failed attempt, so at least one is made, and a slow attempt may end past
        // the deadline.
        if (!running() || Clock::now() >= deadline) {
            return err(std::move(opened.error())
                           .context("capture lost — no source within the rebuild budget"));
        }
        SX_LOG(Level::Warn, kStreamTarget, "gamestream: source not up yet — retrying",
               kv("error", opened.error().message()));
        std::this_thread::sleep_for(kRebuildPause);
    }
    // Assigning here releases the lost capturer, after its replacement is open, and leaves the new
    // one with the caller.
    holder_ = std::move(source.capturer);
    holder_->set_active(true);
    auto first = holder_->next_frame();
    if (!first) return err(std::move(first.error()).context("first frame after rebuild"));
    current_ = std::move(*first);
    // Releases the old encoder before the new one opens, so the two do not hold resources
    // together. If opening fails, the error ends the loop before the empty pointer is used.
    encoder_.reset();
    if (auto ok = open_encoder("reopen encoder after rebuild"); !ok) return ok;
    // The client's decoder holds references from the old encoder, which the new one cannot build
    // on.
    encoder_->request_keyframe();
    next_tick_ = Clock::now();
    SX_LOG(Level::Info, kStreamTarget, "gamestream: source rebuilt — stream continues");
    return {};
}

void VideoLoop::close_window(Clock::time_point now) {
    auto& w = window_;
    if (perf_) {
        SX_LOG(Level::Info, kStreamTarget, "video: streaming (perf)", kv("fps", w.cycles),
               kv("uniq", w.uniq), kv("enc_us", w.max_us[1]), kv("pkt_us", w.max_us[2]),
               kv("send_us", w.max_us[3]), kv("cap_us", w.max_us[0]), kv("max_pkts", w.max_pkts));
    } else {
        // These two are totals since the stream began, unlike fps, which covers this window.
        SX_LOG(Level::Info, kStreamTarget, "video: streaming", kv("fps", w.cycles),
               kv("sent_batches", counters_.sent_batches),
               kv("dropped_batches", counters_.dropped_batches));
    }
    const auto& recorder = app_->stats;
    if (recorder && recorder->armed()) {
        if (!stats_session_) {
            stats_session_ =
                recorder->register_session("gamestream", cfg_.width, cfg_.height, cfg_.fps,
                                           stats_codec_name(cfg_.codec), client_ip_);
        }
        // At least 1, because cycle closes a window no earlier than that, so the rates can divide
        // by it.
        const double secs = seconds_of(now - w.start);
        stats_recorder::StatsSample s;
        static constexpr const char* kStages[] = {"capture", "encode", "packetize", "send"};
        for (std::size_t i = 0; i < 4; ++i) {
            s.stages.push_back({kStages[i], static_cast<float>(percentile(w.us[i], 0.5)),
                                static_cast<float>(percentile(w.us[i], 0.99))});
        }
        // With 60 cycles, 45 of them with new frames, in one second, fps is 45 and repeat_fps 15.
        s.fps = static_cast<float>(w.uniq / secs);
        s.repeat_fps = static_cast<float>((w.cycles > w.uniq ? w.cycles - w.uniq : 0) / secs);
        // Bytes of accepted batches in megabits per second: 2,500,000 bytes in one second give 20.
        s.mbps = static_cast<float>(static_cast<double>(w.bytes) * 8 / secs / 1e6);
        s.bitrate_kbps = cfg_.bitrate_kbps;
        s.frames_dropped =
            static_cast<std::uint32_t>(counters_.dropped_batches - w.dropped_at_start);
        recorder->push_sample(*stats_session_, std::move(s));
    }
    w.reset(now, counters_.dropped_batches);
}

}  // namespace

// Leaves clock_offset at zero and send_fault empty.
LoopSeams LoopSeams::platform() {
    LoopSeams s;
    s.open_encoder = [](const VideoRequest& r) {
        return open_video(r.codec, r.source, r.width, r.height, r.fps, r.bitrate, r.cuda_input,
                          r.bit_depth, r.yuv444);
    };
    s.rebuild_source = open_gs_virtual_source;
    return s;
}

// Whole seconds count 90,000 ticks each and the rest is scaled by 9/100,000, which is 90,000 over
// 10^9: 1.5 s gives 90,000 + 45,000 = 135,000. The final cast makes the value wrap after about 13
// hours; a negative time gives 0.
std::uint32_t rtp_timestamp(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() < 0) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto ns = static_cast<std::uint64_t>((elapsed - secs).count());
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs.count()) * 90000 +
                                      ns * 9 / 100000);
}

// The lower bound also prevents division by zero: 0 gives one second, 60 gives 16,666,666 ns and
// 500 is treated as 240.
std::chrono::nanoseconds cycle_interval(std::uint32_t fps) {
    const std::uint32_t rate = std::clamp<std::uint32_t>(fps, 1, 240);
    return std::chrono::nanoseconds(1'000'000'000) / rate;
}

// Size, pixel format and memory kind come from the frame; codec, rate and bitrate come from the
// negotiated config.
VideoRequest encoder_request(const StreamConfig& cfg, const capture::CapturedFrame& frame) {
    VideoRequest r;
    r.codec = loop_encoder_codec(cfg.codec);
    r.source = frame.format;
    r.width = frame.width;
    r.height = frame.height;
    r.fps = cfg.fps;
    // Widened before multiplying, since 5,000,000 kbps is 5 × 10^9 bits per second, too much for
    // 32 bits.
    r.bitrate = static_cast<std::uint64_t>(cfg.bitrate_kbps) * 1000;
    r.cuda_input = frame.kind() == capture::PayloadKind::Cuda;
    // Follows the captured format alone: the two 10-bit formats give 10, others 8.
    r.bit_depth =
        frame.format == capture::PixelFormat::Rgb10a2 || frame.format == capture::PixelFormat::P010
            ? 10
            : 8;
    r.yuv444 = false;
    return r;
}

void apply_frame_requests(Encoder& encoder, std::uint32_t caps, AppState& app) {
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
    {
        std::lock_guard lock(app.rfi_range.mutex);
        // Taken and cleared under one lock, so a range is handled once; the encoder is called
        // after the lock is released.
        range = std::exchange(app.rfi_range.value, std::nullopt);
    }
    if (range) {
        // Without the capability bit the encoder is not asked at all.
        const bool invalidated =
            (caps & kCapsRefInvalidation) != 0 &&
            encoder.invalidate_ref_frames(static_cast<std::uint64_t>(range->first),
                                          static_cast<std::uint64_t>(range->second));
        if (!invalidated) encoder.request_keyframe();
    }
    // Reads and clears in one step, so a request raised just afterwards stays set for the next
    // cycle, and several raised before it count as one.
    if (app.idr_requested.exchange(false)) encoder.request_keyframe();
}

Result<void> stream_body(std::unique_ptr<capture::Capturer>& holder,
                         const std::optional<SourceRecipe>& recipe, const StreamPeer& peer,
                         const StreamConfig& cfg, const std::shared_ptr<AppState>& app,
                         const std::string& client_ip, const LoopSeams& seams,
                         std::uint64_t generation, bool* stopped) {
    VideoLoop loop(holder, recipe, cfg, app, client_ip, seams, generation);
    auto result = loop.run(peer);
    // Written after success and failure alike, and set to false when the loop ended by itself.
    if (stopped) *stopped = loop.stopped();
    return result;
}

}  // namespace strevalix_host::gamestream
