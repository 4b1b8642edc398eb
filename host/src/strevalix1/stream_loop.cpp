/*
 * Drives one client's video stream on the calling thread. virtual_stream wraps the start data and
 * hooks in a StreamLoop; start_up makes the display, the pipeline, the send thread and perhaps the
 * session watcher, and iterate then runs once per frame slot. Pictures go from the capturer to the
 * encoder, wait in in_flight_, and leave as FrameMsg on the frame channel. Session switches, mode
 * switches and capture losses replace the pipeline through install, which keeps in_flight_ in step
 * with the encoder in use. They also reset pacing_, the clock the slots are counted on.
 */
#include "strevalix1/stream_loop.hpp"

#include <deque>
#include <system_error>
#include <thread>

#include "config.hpp"
#include "strevalix/datagram.hpp"
#include "strevalix/hex.hpp"
#include "strevalix/log.hpp"
#include "strevalix/messages.hpp"
#include "strevalix/quic.hpp"
#include "strevalix1/log_target.hpp"
#include "strevalix1/wall_clock.hpp"
#include "vdisplay/compositor.hpp"
#include "vdisplay/linux/displays.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::strevalix1 {

namespace {

namespace sx = strevalix;
using strevalix::log::kv;
using Clock = std::chrono::steady_clock;

// Measures on the real steady clock, not h_.now, so a replaced hook clock does not affect the
// figures. The result saturates: UINT32_MAX microseconds is about 71 minutes, and a longer span
// reads as that.
std::uint32_t micros_since(Clock::time_point start) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return us < 0 ? 0 : static_cast<std::uint32_t>(std::min<long long>(us, UINT32_MAX));
}

// Asked by session_switch and capture_loss before they make a new display: for these two
// compositors the desktop portal is settled first.
bool settles_portal(vdisplay::Compositor c) {
    return c == vdisplay::Compositor::Kwin || c == vdisplay::Compositor::Mutter;
}

// One picture submitted to the encoder whose access unit has not come back.
struct InFlight {
    // Wall-clock time just before the submit; it becomes the media timestamp and the starting
    // point of encode_us.
    std::uint64_t timestamp_ns = 0;
    Clock::time_point deadline;
};

// The measurements of one iteration.
struct Timing {
    // Latched once per iteration, so arming the recorder midway cannot leave a half-measured one;
    // when false the durations stay 0.
    bool timed = false;
    std::uint32_t cap_us = 0;
    std::uint32_t submit_us = 0;
    std::uint32_t wait_us = 0;
    bool repeat = false;
};

// Keeps references to the start data and the hooks, so both must outlive it. It can run once, as
// start_up moves the session and the probe channels out of the start data.
class StreamLoop {
  public:
    StreamLoop(VirtualStreamStart& s, StreamHooks& h) : s_(s), h_(h) {}

    Result<void> run();

  private:
    enum class Step { Next, End };

    Result<void> start_up();
    Result<Step> iterate();
    void session_switch();
    void mode_switch();
    Result<void> capture_loss(Error lost);
    Result<Step> drain(const Timing& t, const std::optional<capture::HdrMeta>& meta);
    // Makes P the streamed pipeline and moves the session's input to its
    // output.
    void install(Pipeline p);
    void end();
    void perf_report();

    VirtualStreamStart& s_;
    StreamHooks& h_;
    SessionPlan plan_;
    vdisplay::Compositor compositor_{};
    // Declared before pipe_, so on destruction the pipeline goes first and its display afterwards.
    std::unique_ptr<vdisplay::VirtualDisplay> display_;
    strevalix::Mode mode_;
    Pipeline pipe_;
    // The start of the next frame slot, on the h_.now clock.
    Clock::time_point pacing_;
    Clock::time_point deadline_;
    // Oldest first: the next unit polled is paired with the front entry, which relies on the
    // encoder returning units in submit order.
    std::deque<InFlight> in_flight_;
    // Capture losses since the last new picture; a repeat does not reset it.
    unsigned losses_ = 0;
    std::uint64_t sent_ = 0;
    std::optional<capture::HdrMeta> last_meta_;
    bool hdr_pending_ = false;
    chan::Sender<FrameMsg> frames_;
    std::optional<NamedThread> sender_;
    chan::Receiver<SessionSwitch> switches_;
    // Performance logging.
    std::vector<std::uint32_t> cap_us_, submit_us_, wait_us_;
    std::uint64_t new_frames_ = 0, repeats_ = 0;
    Clock::time_point last_report_;
};

Result<void> StreamLoop::start_up() {
    boost_thread_priority(true, kTarget);
    plan_ = native_session_plan(s_.bit_depth, s_.yuv444);
    SX_INFO(kTarget, "resolved session plan", kv("plan", to_string(plan_)));
    compositor_ = s_.compositor;
    mode_ = s_.mode;
    SX_INFO(kTarget, "strevalix/1 virtual display",
            kv("compositor", vdisplay::compositor_word(compositor_)),
            kv("mode", sx::to_string(mode_)), kv("bitrate_kbps", s_.bitrate_kbps),
            kv("bit_depth", unsigned{s_.bit_depth}));
    display_ = h_.make_display(compositor_);
    display_->set_client_identity(s_.client_identity);

    // Nothing has been moved out of s_ yet, so a failed build returns before the session is handed
    // over.
    auto built = build_pipeline_with_retry(*display_, mode_, s_.bitrate_kbps, s_.bit_depth, plan_,
                                           h_.pipeline);
    if (!built) return err(std::move(built.error()));
    install(std::move(*built));

    auto [frames_tx, frames_rx] = chan::bounded<FrameMsg>(kFrameQueue);
    SendStart send;
    send.session = std::move(s_.session);
    send.frames = std::move(frames_rx);
    send.probe_requests = std::move(s_.probe_requests);
    send.probe_results = std::move(s_.probe_results);
    send.probe_bursts = s_.probe_bursts;
    send.stats = SendStats{s_.client_label, s_.recorder,        "hevc",         s_.mode.width,
                           s_.mode.height,  s_.mode.refresh_hz, s_.bitrate_kbps};
    send.stop = s_.stop;
    send.fec = s_.fec;
    send.burst_budget = h_.burst_budget;
    send.perf = h_.perf;
    // A failed spawn comes back under "spawn send thread".
    auto sender = h_.start_sender(std::move(send));
    if (!sender) return err(std::move(sender.error()));
    sender_ = std::move(*sender);
    frames_ = std::move(frames_tx);

    // The receiving end lives in this object, so destroying the loop also ends the watcher. When
    // no watcher is started, the sending end dies with this function and session_switch finds no
    // messages.
    auto [switch_tx, switch_rx] = chan::unbounded<SessionSwitch>();
    switches_ = std::move(switch_rx);
    if (!h_.compositor_forced && h_.watch_session()) {
        SX_INFO(kTarget, "session watcher on — following a mid-stream Gaming↔Desktop switch");
        try {
            // The thread is detached and can outlive this object, hence its own copies of the stop
            // pointer and the operations.
            NamedThread watcher("strevalix1-watcher", [tx = std::move(switch_tx), stop = s_.stop,
                                                       ops = h_.watcher](std::stop_token) mutable {
                session_watcher_loop(std::move(tx), std::move(stop), ops);
            });
            watcher.detach();
        } catch (const std::system_error&) {
            // The session runs without a watcher.
        }
    }

    // The clocks start after the build, so setup time is not taken from the session's seconds.
    const auto now = h_.now();
    deadline_ = now + std::chrono::seconds(s_.seconds);
    pacing_ = now;
    last_report_ = now;
    return {};
}

Result<void> StreamLoop::run() {
    if (auto up = start_up(); !up) return up;
    for (;;) {
        auto step = iterate();
        if (!step) {
            // The send thread ends on its own once the frame channel closes.
            frames_.reset();
            // Detached, not joined, so the error returns without waiting for queued frames to go
            // out; end() joins.
            if (sender_) sender_->detach();
            return err(std::move(step.error()));
        }
        if (*step == Step::End) break;
    }
    end();
    return {};
}

void StreamLoop::install(Pipeline p) {
    // The old encoder's pictures in flight never come back.
    in_flight_.clear();
    // The input follows the output only now that it is the one streamed.
    if (h_.on_eis_relay) h_.on_eis_relay(p.eis_relay);
    pipe_ = std::move(p);
}

// The order matters: both switches come before the keyframe drain, so a request reaches the
// encoder now in use, and capture comes before the HDR step, because a loss may replace the
// capturer. A failed switch leaves the stream running, while a failed recovery, submit or poll
// ends it.
Result<StreamLoop::Step> StreamLoop::iterate() {
    // 1. The session's time is up.
    if (h_.now() >= deadline_) return Step::End;

    // 2-4. Session switch, mode switch, keyframe requests: the latest of
    // each burst.
    session_switch();
    mode_switch();
    bool keyframe = false;
    while (s_.keyframes.try_recv()) keyframe = true;
    if (keyframe) {
        SX_DEBUG(kTarget, "forcing keyframe (client decode recovery)");
        pipe_.encoder->request_keyframe();
    }

    // 5. Capture.
    Timing t;
    t.timed = h_.perf || (s_.recorder && s_.recorder->armed());
    const auto cap_start = Clock::now();
    // An error means the capture is lost, an empty value that there is no new picture, and a value
    // is a fresh picture.
    auto latest = pipe_.capturer->try_latest();
    if (t.timed) t.cap_us = micros_since(cap_start);
    if (h_.perf) cap_us_.push_back(t.cap_us);
    if (!latest) {
        if (auto rebuilt = capture_loss(std::move(latest.error())); !rebuilt) {
            return err(std::move(rebuilt.error()));
        }
    } else if (*latest) {
        // Despite its name first_frame holds the latest picture. A repeat leaves it alone, so the
        // submit below encodes it again and the stream keeps its rate on a still screen.
        pipe_.first_frame = std::move(**latest);
        ++new_frames_;
        losses_ = 0;
    } else {
        ++repeats_;
        t.repeat = true;
    }

    // 6. Performance report.
    if (h_.perf) perf_report();

    // 7. HDR metadata.
    const auto meta = pipe_.capturer->hdr_meta();
    pipe_.encoder->set_hdr_meta(meta);
    // Compared in encoded form, so a change counts when the bytes for the client differ. Metadata
    // that vanishes and returns counts as changed, since last_meta_ was empty in between.
    if (meta && (!last_meta_ || sx::encode_hdr_meta_datagram(*last_meta_) !=
                                    sx::encode_hdr_meta_datagram(*meta))) {
        hdr_pending_ = true;
    }
    last_meta_ = meta;

    // 8. Submit.
    const auto timestamp_ns = wall_clock_ns();
    const auto submit_start = Clock::now();
    if (auto r = pipe_.encoder->submit(pipe_.first_frame); !r) {
        return err(std::move(r.error()).context("encoder submit"));
    }
    if (t.timed) t.submit_us = micros_since(submit_start);
    if (h_.perf) submit_us_.push_back(t.submit_us);
    // With 10 ms slots, a slot starting at 100 ms gives its picture the deadline 110 ms, which is
    // also when the next iteration is due.
    pacing_ += pipe_.frame_interval;
    in_flight_.push_back({timestamp_ns, pacing_});

    // 9. Drain.
    auto drained = drain(t, meta);
    if (!drained || *drained == Step::End) return drained;

    // 10. Pacing: a late frame re-anchors the clock instead of bursting.
    const auto now = h_.now();
    // With 10 ms slots, pacing_ at 110 ms and the clock at 135 ms, the next slot is counted from
    // 135 and its picture is due at 145. Left at 110, the next slots would already be past and run
    // without a sleep.
    if (pacing_ > now) {
        h_.sleep_until(pacing_);
    } else {
        pacing_ = now;
    }

    // 11.
    return s_.stop->load() ? Step::End : Step::Next;
}

Result<StreamLoop::Step> StreamLoop::drain(const Timing& t,
                                           const std::optional<capture::HdrMeta>& meta) {
    // Depth 1, also used when the capturer reports 0, polls for a picture right after its submit.
    // At depth 2 the first submit returns without a poll; the second makes two entries, one is
    // polled and one stays in flight while the next picture is captured.
    const std::size_t depth = std::max(pipe_.capturer->pipeline_depth(), 1u);
    while (in_flight_.size() >= depth) {
        Timing got = t;
        const auto poll_start = Clock::now();
        auto polled = pipe_.encoder->poll();
        if (got.timed) got.wait_us = micros_since(poll_start);
        if (h_.perf) wait_us_.push_back(got.wait_us);
        if (!polled) return err(std::move(polled.error()).context("encoder poll"));
        // No unit is ready; the entries stay queued and the next iteration polls again.
        if (!*polled) break;
        const InFlight entry = in_flight_.front();
        in_flight_.pop_front();
        const EncodedFrame& unit = **polled;
        // QUIC datagrams are not retransmitted, so sending the metadata again with keyframes gives
        // a client that missed it another chance.
        if (meta && (hdr_pending_ || unit.keyframe)) {
            if (s_.datagrams) (void)s_.datagrams(sx::encode_hdr_meta_datagram(*meta));
            hdr_pending_ = false;
        }
        FrameMsg msg;
        msg.data = std::move((*polled)->data);
        msg.deadline = entry.deadline;
        msg.timestamp_ns = entry.timestamp_ns;
        msg.flags = unit.keyframe ? 5 : 1;
        const auto now_ns = wall_clock_ns();
        // The wall clock can step back between submit and poll, and the unsigned difference would
        // then wrap; that case reads 0. Otherwise 4,500,000 ns become 4500 µs.
        msg.encode_us = now_ns > entry.timestamp_ns
                            ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                  (now_ns - entry.timestamp_ns) / 1000, UINT32_MAX))
                            : 0;
        msg.cap_us = got.cap_us;
        msg.submit_us = got.submit_us;
        msg.wait_us = got.wait_us;
        msg.repeat = got.repeat;
        msg.timed = got.timed;
        if (frames_.send(std::move(msg)) == chan::SendStatus::closed) return Step::End;
        ++sent_;
    }
    return Step::Next;
}

// Called in each iteration, but logs once two seconds have passed and then starts a new window.
// Rates use the real elapsed time: 120 new pictures and 24 repeats in 2.4 s print as 50 and 10.
void StreamLoop::perf_report() {
    const auto now = h_.now();
    const auto elapsed = now - last_report_;
    if (elapsed < std::chrono::seconds(2)) return;
    const double s = std::chrono::duration<double>(elapsed).count();
    SX_INFO(kTarget,
            "capture diag: NEW frames from the source vs REPEATS (low new_fps at high send rate ⇒ "
            "the source isn't producing frames, not an encode stall)",
            kv("new_fps", fmt::format("{:.0f}", static_cast<double>(new_frames_) / s)),
            kv("repeat_fps", fmt::format("{:.0f}", static_cast<double>(repeats_) / s)));
    std::uint32_t wait_max = 0;
    for (auto w : wait_us_) wait_max = std::max(wait_max, w);
    SX_INFO(kTarget,
            "stage perf (µs/call): cap=try_latest(ring+convert) submit=encode_picture "
            "wait=lock_bitstream(sched+ASIC)",
            kv("cap_us_p50", percentile(cap_us_, 0.5)), kv("cap_us_p99", percentile(cap_us_, 0.99)),
            kv("submit_us_p50", percentile(submit_us_, 0.5)),
            kv("submit_us_p99", percentile(submit_us_, 0.99)),
            kv("wait_us_p50", percentile(wait_us_, 0.5)),
            kv("wait_us_p99", percentile(wait_us_, 0.99)), kv("wait_us_max", wait_max));
    cap_us_.clear();
    submit_us_.clear();
    wait_us_.clear();
    new_frames_ = 0;
    repeats_ = 0;
    last_report_ = now;
}

// Builds the new back-end beside the old one and swaps on success; after a failure the new display
// is dropped and the old pipeline streams on.
void StreamLoop::session_switch() {
    std::optional<SessionSwitch> latest;
    while (auto m = switches_.try_recv()) latest = std::move(*m);
    // Only the newest message counts, so a switch there and back within one slot costs no rebuild,
    // nor does a message for a compositor that capture_loss has already moved to.
    if (!latest || latest->compositor == compositor_) return;
    const vdisplay::Compositor to = latest->compositor;
    SX_INFO(kTarget, "session switch — rebuilding backend in place",
            kv("from", vdisplay::compositor_word(compositor_)),
            kv("to", vdisplay::compositor_word(to)),
            kv("kind", watched_kind_name(latest->session.kind)));
    h_.apply_session_env(latest->session);
    h_.apply_input_env(to);
    if (settles_portal(to)) h_.settle_desktop_portal(to);
    auto display = h_.make_display(to);
    display->set_client_identity(s_.client_identity);
    auto built = build_pipeline_with_retry(*display, mode_, s_.bitrate_kbps, s_.bit_depth, plan_,
                                           h_.pipeline);
    if (!built) {
        const std::string text = built.error().message();
        SX_ERROR(kTarget, "session-switch rebuild failed — staying on the current backend",
                 kv("error", text),
                 kv("kind", is_permanent_build_error(text) ? "permanent" : "transient"));
        return;
    }
    // The old pipeline is replaced here, before the display it captured from is released on the
    // next line.
    install(std::move(*built));
    display_ = std::move(display);
    compositor_ = to;
    // Without this the next picture would carry a deadline that passed during the build.
    pacing_ = h_.now();
    SX_INFO(kTarget, "session switch — backend rebuilt, stream continues",
            kv("compositor", vdisplay::compositor_word(compositor_)));
}

// Keeps the display back-end and tries the build once, without the retry wrapper. When a session
// switch is pending too, it has already run, so the new mode is built on the new back-end.
void StreamLoop::mode_switch() {
    std::optional<strevalix::Mode> latest;
    while (auto m = s_.modes.try_recv()) latest = *m;
    if (!latest) return;
    SX_INFO(kTarget, "rebuilding pipeline for mode switch", kv("new_mode", sx::to_string(*latest)));
    auto built =
        build_pipeline(*display_, *latest, s_.bitrate_kbps, s_.bit_depth, plan_, h_.pipeline);
    if (!built) {
        SX_ERROR(kTarget, "mode-switch rebuild failed — staying on the current mode",
                 kv("error", built.error().message()), kv("new_mode", sx::to_string(*latest)));
        return;
    }
    install(std::move(*built));
    // Set after success, so later rebuilds use the mode really streamed.
    mode_ = *latest;
    pacing_ = h_.now();
}

Result<void> StreamLoop::capture_loss(Error lost) {
    // Losses one to five are rebuilt and the sixth ends the stream. A rebuild alone does not reset
    // the count, so a capture that keeps dying before it yields a new picture is given up.
    if (++losses_ >= kCaptureLossLimit) {
        return err(std::move(lost).context("capture lost — rebuild attempts exhausted"));
    }
    SX_WARN(kTarget, "capture lost — rebuilding pipeline in place", kv("error", lost.message()),
            kv("rebuild", losses_));
    // Checked after a failed attempt, so at least one is made, and one begun within the budget may
    // finish past it.
    const auto budget = h_.now() + kCaptureLossBudget;
    for (;;) {
        if (!h_.compositor_forced) {
            // Scanned again before each attempt, because the new session may come up in between.
            // When none is found, the build is tried on the display in hand.
            const vdisplay::ActiveSession live = h_.detect_session();
            if (live.kind) {
                const auto found = vdisplay::compositor_for_kind(*live.kind);
                h_.apply_session_env(live);
                h_.apply_input_env(found);
                if (found != compositor_) {
                    if (settles_portal(found)) h_.settle_desktop_portal(found);
                    auto display = h_.make_display(found);
                    display->set_client_identity(s_.client_identity);
                    SX_INFO(kTarget,
                            "capture loss: active session switched compositor — retargeting",
                            kv("from", vdisplay::compositor_word(compositor_)),
                            kv("to", vdisplay::compositor_word(found)));
                    display_ = std::move(display);
                    compositor_ = found;
                }
            }
        }
        auto built = build_pipeline_with_retry(*display_, mode_, s_.bitrate_kbps, s_.bit_depth,
                                               plan_, h_.pipeline);
        if (built) {
            install(std::move(*built));
            pipe_.encoder->request_keyframe();
            pacing_ = h_.now();
            SX_INFO(kTarget, "capture loss: pipeline rebuilt — stream resumes",
                    kv("compositor", vdisplay::compositor_word(compositor_)));
            return {};
        }
        if (s_.stop->load() || h_.now() > budget) {
            return err(std::move(built.error())
                           .context("capture lost — no compositor came up within the rebuild "
                                    "budget"));
        }
        SX_WARN(kTarget, "capture lost — new session not up yet, retrying",
                kv("error", built.error().message()));
    }
}

// Collects the units still in flight after an orderly end. A poll error or an empty poll stops the
// flush and drops the rest without failing the stream.
void StreamLoop::end() {
    while (!in_flight_.empty()) {
        const InFlight entry = in_flight_.front();
        in_flight_.pop_front();
        auto polled = pipe_.encoder->poll();
        if (!polled || !*polled) break;
        FrameMsg msg;
        msg.data = std::move((*polled)->data);
        msg.deadline = entry.deadline;
        msg.timestamp_ns = entry.timestamp_ns;
        msg.flags = (*polled)->keyframe ? 5 : 1;
        const auto now_ns = wall_clock_ns();
        msg.encode_us = now_ns > entry.timestamp_ns
                            ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                  (now_ns - entry.timestamp_ns) / 1000, UINT32_MAX))
                            : 0;
        if (frames_.send(std::move(msg)) == chan::SendStatus::closed) break;
        ++sent_;
    }
    // Close, then join: the send thread ends on the closed channel, so joining first would wait
    // forever.
    frames_.reset();
    if (sender_) sender_->join();
    SX_INFO(kTarget, "strevalix/1 virtual stream complete", kv("sent", sent_));
    pipe_ = Pipeline{};
    display_.reset();
}

}  // namespace

void use_connection(VirtualStreamStart& start,
                    const std::shared_ptr<strevalix::quic::Connection>& conn) {
    // Cleared first, so no earlier identity remains when there is no connection or no certificate.
    // A null connection leaves the datagram sender as it was.
    start.client_identity.reset();
    if (!conn) return;
    start.datagrams = connection_datagrams(conn);
    if (auto hex = strevalix::quic::peer_fingerprint(*conn)) {
        start.client_identity = sx::from_hex_exact<32>(*hex);
    }
}

// The configuration values are read once here, so the stream keeps them to its end. on_eis_relay
// stays unset; a caller that wants the relay file sets it.
StreamHooks StreamHooks::platform() {
    StreamHooks h;
    h.make_display = vdisplay::display_for;
    h.detect_session = [] { return vdisplay::detect_active_session(); };
    h.apply_session_env = [](const vdisplay::ActiveSession& s) { vdisplay::apply_session_env(s); };
    h.apply_input_env = [](vdisplay::Compositor c) { vdisplay::apply_input_env(c); };
    h.settle_desktop_portal = [](vdisplay::Compositor c) { vdisplay::settle_desktop_portal(c); };
    h.watch_session = [] { return session_watch_enabled(); };
    h.compositor_forced = CFG->compositor.has_value();
    h.perf = CFG->perf;
    h.burst_budget = burst_budget_from_env();
    h.start_sender = [](SendStart s) { return start_send_thread(std::move(s)); };
    h.now = [] { return Clock::now(); };
    // sleep_until goes on after a signal until the instant has passed.
    h.sleep_until = [](Clock::time_point t) { std::this_thread::sleep_until(t); };
    return h;
}

Result<void> virtual_stream(VirtualStreamStart start, StreamHooks hooks) {
    // The loop raises its thread's priority; the thread is a pooled one that
    // serves other work afterwards, so it gets its own level back.
    const ThreadNiceRestore restore;
    // The loop refers to both parameters, which live until the return. Declared after restore, it
    // is destroyed before the thread gets its level back.
    StreamLoop loop(start, hooks);
    return loop.run();
}

}  // namespace strevalix_host::strevalix1
