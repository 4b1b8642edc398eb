/*
 * A single thread takes encoded frames from a channel, seals each into datagrams and sends a first
 * burst at once, spreading the rest over most of the time left before the frame's deadline.
 * Between frames it serves link probes and applies changes to the recovery percentage, so it is
 * this loop that orders their use of the session. Timings gather in a window that is turned into a
 * log line, a statistics sample or both about every two seconds, then replaced. It ends on the
 * stop flag, a closed channel or a failed send.
 */
#include "strevalix1/send_thread.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "strevalix/log.hpp"
#include "strevalix1/link_probe.hpp"
#include "strevalix1/log_target.hpp"
#include "util/parse_unsigned.hpp"
#include "util/session_store.hpp"

namespace strevalix_host::strevalix1 {

namespace {

namespace sx = strevalix;
using strevalix::log::kv;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sends one chunk; a shortfall counts as send-dropped.
Result<void> send_chunk(sx::Session& session, std::span<const sx::Datagram> chunk) {
    // The transport returns how many datagrams it took. Fewer than asked is not an error: if 10 of
    // 16 go out, 6 are counted as unsent and the stream carries on.
    auto sent = session.transport().send_gso(chunk);
    if (!sent) {
        // Errors of other kinds are wrapped as I/O errors, so the message has the same form
        // whatever went wrong.
        auto e = sent.error().kind() == sx::StrevalixError::Kind::Io
                     ? sent.error()
                     : sx::StrevalixError::io(sx::IoError::custom(sent.error().to_string()));
        return err(Error("send_sealed: " + e.debug_string()));
    }
    if (*sent < chunk.size()) session.count_unsent(chunk.size() - *sent);
    return {};
}

std::uint32_t micros(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // Clamped before narrowing, so a negative duration gives 0 and one beyond about 71 minutes
    // stays at the maximum instead of wrapping.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(us, 0, UINT32_MAX));
}

std::uint32_t counter_delta(std::uint64_t now, std::uint64_t before) {
    // A total lower than its baseline counts as no change, as the unsigned subtraction would
    // otherwise give a huge number.
    return now >= before ? static_cast<std::uint32_t>(now - before) : 0;
}

// What the thread measures between two reports.
struct Window {
    // The last three lists grow only for timed frames, so they may be shorter than encode and
    // pace.
    std::vector<std::uint32_t> encode, pace, capture, submit, wait;
    std::uint64_t immediate = 0, paced = 0, fresh = 0, repeated = 0;
    Clock::time_point last = Clock::now();
    // These are running session totals as they stood when the window opened, not counts for the
    // window; report subtracts them from the current totals.
    std::uint64_t bytes = 0, send_dropped = 0, frames_dropped = 0, packets_dropped = 0,
                  fec_recovered = 0;

    // Call once for each frame sent. A frame counts as paced when it had more datagrams than its
    // burst, even if no sleep was needed.
    void note(const FrameMsg& f, const PacedFrame& p) {
        encode.push_back(f.encode_us);
        pace.push_back(p.pace_us);
        if (f.timed) {
            capture.push_back(f.cap_us);
            submit.push_back(f.submit_us);
            wait.push_back(f.wait_us);
        }
        (p.datagrams > p.burst ? paced : immediate) += 1;
        (f.repeat ? repeated : fresh) += 1;
    }
};

struct Reporter {
    const SendStats& stats;
    bool perf;
    std::optional<std::uint32_t> stats_session;

    // Expects now to be later than w.last, since the rates divide by the time between them. The
    // window is replaced even when nothing is published, so a recorder armed later does not get
    // old totals as one big jump.
    void report(Window& w, const sx::SessionStats& s, Clock::time_point now) {
        const double elapsed = std::chrono::duration<double>(now - w.last).count();
        const std::uint64_t bytes = s.bytes_sealed.load();
        const std::uint64_t dropped = s.datagrams_unsent.load();
        const std::uint64_t frames_dropped = s.frames_evicted.load();
        const std::uint64_t packets_dropped = s.packets_dropped.load();
        const std::uint64_t recovered = s.shards_repaired.load();
        // For example, 5,000,000 bytes sealed over 2 seconds is 20 Mbps.
        const double mbps = static_cast<double>(bytes - w.bytes) * 8.0 / elapsed / 1'000'000.0;
        if (perf) {
            // Sorting puts the largest value last; an empty list gives 0.
            const std::uint32_t pace_max = [&] {
                std::sort(w.pace.begin(), w.pace.end());
                return w.pace.empty() ? 0u : w.pace.back();
            }();
            SX_INFO(kTarget, "perf", kv("tx_mbps", fmt::format("{:.0f}", mbps)),
                    kv("send_dropped", dropped - w.send_dropped), kv("send_dropped_total", dropped),
                    kv("encode_us_p50", percentile(w.encode, 0.5)),
                    kv("encode_us_p99", percentile(w.encode, 0.99)),
                    kv("pace_us_p50", percentile(w.pace, 0.5)),
                    kv("pace_us_p99", percentile(w.pace, 0.99)), kv("pace_us_max", pace_max),
                    kv("immediate_frames", w.immediate), kv("paced_frames", w.paced));
        }
        if (stats.recorder && stats.recorder->armed()) {
            // Registration waits until the recorder is first found armed, and the identity is then
            // kept, so later samples join the same session.
            if (!stats_session) {
                stats_session = stats.recorder->register_session(
                    "native", stats.width, stats.height, stats.fps, stats.codec, stats.client);
            }
            auto stage = [](std::string name, std::vector<std::uint32_t>& v) {
                stats_recorder::StageTiming t;
                t.name = std::move(name);
                t.p50_us = static_cast<float>(percentile(v, 0.5));
                t.p99_us = static_cast<float>(percentile(v, 0.99));
                return t;
            };
            stats_recorder::StatsSample sample;
            sample.session_id = *stats_session;
            sample.stages.push_back(stage("capture", w.capture));
            sample.stages.push_back(stage("submit", w.submit));
            sample.stages.push_back(stage("encode", w.wait));
            sample.stages.push_back(stage("send", w.pace));
            // Fresh and repeated frames are rated apart: 100 fresh and 20 repeated over 2 seconds
            // give 50 and 10.
            sample.fps = static_cast<float>(static_cast<double>(w.fresh) / elapsed);
            sample.repeat_fps = static_cast<float>(static_cast<double>(w.repeated) / elapsed);
            sample.mbps = static_cast<float>(mbps);
            sample.bitrate_kbps = stats.bitrate_kbps;
            sample.frames_dropped = counter_delta(frames_dropped, w.frames_dropped);
            sample.packets_dropped = counter_delta(packets_dropped, w.packets_dropped);
            sample.send_dropped = counter_delta(dropped, w.send_dropped);
            sample.fec_recovered = counter_delta(recovered, w.fec_recovered);
            stats.recorder->push_sample(*stats_session, std::move(sample));
        }
        // The new window starts with empty samples and the totals just read, so changes that
        // arrive during the report count towards the next one.
        Window fresh;
        fresh.last = now;
        fresh.bytes = bytes;
        fresh.send_dropped = dropped;
        fresh.frames_dropped = frames_dropped;
        fresh.packets_dropped = packets_dropped;
        fresh.fec_recovered = recovered;
        w = std::move(fresh);
    }
};

}  // namespace

// A missing or unparsable value falls back to the default instead of failing.
std::uint64_t burst_budget(const std::optional<std::string>& kb) {
    if (!kb) return kDefaultBurstBytes;
    const auto v = parse_unsigned<std::uint64_t>(*kb);
    if (!v) return kDefaultBurstBytes;
    // A budget beyond what the counter holds is no budget at all: every
    // datagram goes at once (rather than a product that wraps to a small one).
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // "64" gives 65,536 bytes. The check precedes the product because 2^54 times 1024 would wrap
    // to exactly 0.
    return *v > kMax / 1024 ? kMax : *v * 1024;
}

std::uint64_t burst_budget_from_env() {
    return burst_budget(session_var("STREVALIX_PACE_BURST_KB"));
}

std::size_t burst_length(std::span<const std::vector<std::uint8_t>> datagrams,
                         std::uint64_t budget) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        sum += datagrams[i].size();
        // The datagram that reaches the budget still belongs to the burst. With 1,200-byte
        // datagrams and a budget of 3,000 the sums are 1,200, 2,400 and 3,600, so the burst is 3;
        // a budget of 0 still sends one.
        if (sum >= budget) return i + 1;
    }
    return datagrams.size();
}

// Uses nine tenths of the time left, so 10 ms gives about 9 ms and leaves a margin before the
// deadline. No time left gives no window.
std::chrono::nanoseconds pacing_window(std::chrono::nanoseconds remaining) {
    if (remaining <= 0ns) return 0ns;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining);
    // Whole seconds and the remainder are converted apart, because a float cannot hold a large
    // nanosecond count exactly.
    const float secs =
        static_cast<float>(whole.count()) + static_cast<float>((remaining - whole).count()) / 1e9f;
    const float window = secs * 0.9f;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(window) * 1e9));
}

bool worth_sleeping(std::chrono::nanoseconds left) {
    // Short waits are skipped, as a thread often wakes later than asked and could overshoot by
    // more than the wait itself.
    return left > 500us;
}

// Seals and sends one frame, blocking until its last datagram is handed over. A failed send
// returns at once and leaves the rest of the frame unsent.
Result<PacedFrame> paced_submit(sx::Session& session, const FrameMsg& frame, std::uint64_t budget) {
    auto sealed = session.seal_frame(frame.data, frame.timestamp_ns, frame.flags);
    if (!sealed) return err(Error("seal_frame: " + sealed.error().debug_string()));
    // Views of the session's buffers; they stay valid until the next seal,
    // when the session reuses the same buffers.
    thread_local std::vector<sx::Datagram> views;
    views.assign(sealed->begin(), sealed->end());
    // Started after sealing, so pace_us measures sending and waiting only.
    const auto t0 = Clock::now();
    PacedFrame out;
    out.datagrams = views.size();
    out.burst = burst_length(*sealed, budget);
    const std::span<const sx::Datagram> all(views);
    for (std::size_t at = 0; at < out.burst; at += kChunk) {
        if (auto r = send_chunk(session, all.subspan(at, std::min(kChunk, out.burst - at))); !r) {
            return err(r.error());
        }
    }
    const std::size_t rest = out.datagrams - out.burst;
    if (rest > 0) {
        const auto pace_start = Clock::now();
        const auto remaining =
            frame.deadline > pace_start ? frame.deadline - pace_start : Clock::duration::zero();
        const double window = std::chrono::duration<double>(pacing_window(remaining)).count();
        // Rounded up so that a partial last chunk has its own place in the schedule.
        const double chunks = std::ceil(static_cast<double>(rest) / kChunk);
        std::size_t at = out.burst;
        for (std::size_t k = 1; at < out.datagrams; ++k) {
            const std::size_t n = std::min(kChunk, out.datagrams - at);
            if (auto r = send_chunk(session, all.subspan(at, n)); !r) return err(r.error());
            at += n;
            // Targets are measured from pace_start, not from the previous chunk, so a late wake-up
            // or a skipped sleep does not add up. Four chunks over 8 ms aim at 2, 4, 6 and 8 ms.
            const auto target =
                pace_start +
                std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(k) / chunks * window));
            if (worth_sleeping(target - Clock::now())) {
                std::this_thread::sleep_until(target);
                ++out.sleeps;
            }
        }
    }
    out.pace_us = micros(Clock::now() - t0);
    return out;
}

void send_loop(SendStart s) {
    boost_thread_priority(false, kTarget);
    Window window;
    Reporter reporter{s.stats, s.perf, std::nullopt};
    sx::Session& session = *s.session;
    while (!s.stop->load()) {
        service_probes(session, *s.stop, s.probe_requests, s.probe_results, s.probe_bursts);
        const std::uint8_t wanted = s.fec->load();
        if (wanted != session.recovery_pct()) {
            // The percentage is cut to 90 at most, and it is set before the next frame is sealed
            // so that the frame already uses it.
            session.set_recovery_pct(std::min<std::uint8_t>(wanted, 90));
        }
        // The 50 ms limit keeps the stop flag, probes and recovery setting attended to when no
        // frames arrive. A timeout falls through to the report check; only a closed channel ends
        // the loop.
        auto frame = s.frames.recv_for(50ms);
        if (!frame && frame.error() == chan::RecvError::closed) break;
        if (frame) {
            auto sent = paced_submit(session, *frame, s.burst_budget);
            if (!sent) {
                SX_ERROR(kTarget, "send failed — stopping stream",
                         kv("error", sent.error().message()));
                break;
            }
            // Samples are kept only while something will read them.
            if (s.perf || (s.stats.recorder && s.stats.recorder->armed()))
                window.note(*frame, *sent);
        }
        const auto now = Clock::now();
        // Checked on idle turns too, so a stream without frames still reports.
        if (now - window.last >= 2s) reporter.report(window, session.stats(), now);
    }
    // Ending drops, in this order: the measurements, the statistics identity,
    // the shared cells, the probe ends, the frame receiver, the session.
    window = Window{};
    // The reporter holds a reference to these statistics, so nothing may report from here on.
    s.stats = SendStats{};
    s.fec.reset();
    s.stop.reset();
    s.probe_results.reset();
    s.probe_requests.reset();
    s.frames.reset();
    // The local session reference points into this object and must not be used after the reset.
    s.session.reset();
}

Result<NamedThread> start_send_thread(SendStart start) {
    try {
        // The lambda is mutable so that its captured state can be moved on into the loop. The stop
        // token is ignored: stopping goes through the shared flag or by closing the frame channel.
        return NamedThread("strevalix-send", [s = std::move(start)](std::stop_token) mutable {
            send_loop(std::move(s));
        });
    } catch (const std::system_error& e) {
        // Thread creation reports failure by throwing; it is turned into an error result here so
        // that callers handle it like other failures.
        return err(Error(e.what()).context("spawn send thread"));
    }
}

}  // namespace strevalix_host::strevalix1
