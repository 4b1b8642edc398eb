// The send thread of a virtual-source session ("strevalix-send"): seals each
// encoded frame with the session's media `Session`, sends a first burst of
// its datagrams at once and spreads the rest over 90 % of the time left
// until the frame's deadline. Between frames it serves link probes, applies
// the FEC percentage the control loop wants and every 2 s reports its
// measurements (the "perf" line, statistics samples while a capture is
// armed).
//
// Use from the stream loop:
//
//   auto [frames_tx, frames_rx] = chan::bounded<FrameMsg>(kFrameQueue);
//   SendStart s{.session = std::move(session), .frames = std::move(frames_rx),
//               .probe_requests = ..., .probe_results = ..., .stats = ...,
//               .stop = stop, .fec = fec, .burst_budget = burst_budget_from_env(),
//               .perf = CFG->perf};
//   auto thread = start_send_thread(std::move(s));   // Result<NamedThread>
//   ... frames_tx.send(FrameMsg{...}) per encoded frame; a `closed` status
//   means the send thread has ended (send failure or session stop) ...
//   frames_tx.reset(); thread->join();
//
// The thread ends when the frame channel closes (silently), when `stop` is
// set (after the current pass) or on a seal or send error (ERROR "send
// failed — stopping stream"). Ending drops its ends of the channels, so the
// stream loop's next send reports `closed`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "stats_recorder/stats_recorder.hpp"
#include "strevalix/session.hpp"
#include "strevalix1/channels.hpp"
#include "util/channel.hpp"
#include "util/named_thread.hpp"
#include "util/percentile.hpp"
#include "util/thread_priority.hpp"

namespace strevalix_host::strevalix1 {

// One encoded frame from the stream loop.
struct FrameMsg {
    std::vector<std::uint8_t> data;  // one access unit
    // By when the frame's datagrams should be out: the next frame slot.
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t timestamp_ns = 0;  // media timestamp, wall clock
    std::uint32_t flags = 1;         // bit 0 always, bit 2 keyframe
    std::uint32_t encode_us = 0;
    std::uint32_t cap_us = 0;
    std::uint32_t submit_us = 0;
    std::uint32_t wait_us = 0;
    bool repeat = false;  // re-encodes the previous picture
    bool timed = false;   // cap_us, submit_us and wait_us were measured
};

// The stream loop blocks on a full frame channel rather than dropping.
inline constexpr std::size_t kFrameQueue = 3;

// The stream's identity for the statistics recorder.
struct SendStats {
    std::string client;  // the session's client label
    std::shared_ptr<stats_recorder::StatsRecorder> recorder;
    std::string codec = "hevc";
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate_kbps = 0;
};

struct SendStart {
    std::unique_ptr<strevalix::Session> session;  // host role, owns the data-plane transport
    chan::Receiver<FrameMsg> frames;
    ProbeRequests probe_requests;
    ProbeResults probe_results;
    bool probe_bursts = true;  // false: the peer never punched (see service_probes)
    SendStats stats;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint8_t>> fec;
    std::uint64_t burst_budget = 131'072;
    bool perf = false;
};

inline constexpr std::uint64_t kDefaultBurstBytes = 131'072;
// Datagrams handed to the socket per call, in the burst and in each paced step.
inline constexpr std::size_t kChunk = 16;

// STREVALIX_PACE_BURST_KB × 1024, or 128 KiB when absent or not an unsigned
// decimal that fits 64 bits.
std::uint64_t burst_budget(const std::optional<std::string>& kb);
std::uint64_t burst_budget_from_env();

// Starts "strevalix-send" running send_loop.
Result<NamedThread> start_send_thread(SendStart start);

// The thread body.
void send_loop(SendStart start);

// --- pieces of the send path, for the stream loop's tests and benchmarks ---

// Datagrams in the burst: the shortest leading run whose lengths reach the
// budget, the whole frame when it stays below; at least one of a non-empty
// frame.
std::size_t burst_length(std::span<const std::vector<std::uint8_t>> datagrams,
                         std::uint64_t budget);

// The pacing window: 0.9 × the time left, in single precision.
std::chrono::nanoseconds pacing_window(std::chrono::nanoseconds remaining);

// Whether a wait of `left` is worth a sleep (more than 500 µs).
bool worth_sleeping(std::chrono::nanoseconds left);

struct PacedFrame {
    std::size_t datagrams = 0;
    std::size_t burst = 0;
    std::uint32_t pace_us = 0;  // burst and pacing
    std::size_t sleeps = 0;
};

// Seals one frame and sends it: burst, then paced chunks of at most 16.
// Errors: "seal_frame: …" or "send_sealed: …".
Result<PacedFrame> paced_submit(strevalix::Session& session, const FrameMsg& frame,
                                std::uint64_t budget);

}  // namespace strevalix_host::strevalix1
