// The GameStream video sender ("strevalix-send"): takes the stream loop's
// send batches from a queue of two, optionally throws packets away to
// simulate loss, and writes each batch to the client from the stream's video
// port in bursts of at most 16 datagrams (one sendmmsg each), spreading the
// bursts evenly over 0.75 × the cycle interval.
//
//   auto [tx, rx] = chan::bounded<PacketBatch>(kSendQueue);
//   spawn_sender({std::move(rx), interval, loss, peer, stop});
//   enqueue_batch(tx, std::move(batch), counters);         // per cycle, never waits
//
// The stream's media port is not connected: every burst goes to the
// client's endpoint, which a proven ping from another port of the client
// moves (the port is read between batches). The sender ends when the queue is closed and drained
// (after sending what was queued); at the first send error, or once the client's proven pings have
// stopped for their deadline, it logs INFO, calls `stop_stream` and closes the queue, so the
// producer's next attempt sees it gone.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "gamestream/state/ping_watch.hpp"
#include "gamestream/video_packets/video_batch.hpp"
#include "util/channel.hpp"

namespace strevalix_host::gamestream {

inline constexpr std::size_t kSendQueue = 2;
inline constexpr std::size_t kBurstPackets = 16;

// STREVALIX_VIDEO_DROP: an unsigned 32-bit decimal as written; anything
// else, or nothing, gives 0.
std::uint32_t loss_pct_from(const std::optional<std::string>& text);

// 0.75 × the cycle interval, computed in single precision.
std::chrono::nanoseconds pacing_window(std::chrono::nanoseconds interval);

// The spacing of the bursts of an n-packet batch: the window over the number
// of bursts, so the last burst ends at the start plus the window.
std::chrono::nanoseconds burst_gap(std::chrono::nanoseconds window, std::size_t packets);

// One sendmmsg per burst of at most 16 packets of a batch, called again
// with the rest until every message is taken.
class BurstWriter {
  public:
    explicit BurstWriter(int fd) : fd_(fd) {}

    // Sends packets [first, first + count) to `to`. The system's text of
    // the error on failure.
    std::optional<std::string> write(const PacketBatch& batch, std::size_t first, std::size_t count,
                                     const sockaddr_in& to);

  private:
    int fd_;
    sockaddr_in to_{};
    std::array<::mmsghdr, kBurstPackets> msgs_{};
    std::array<::iovec, kBurstPackets> iov_{};
};

struct SenderStart {
    chan::Receiver<PacketBatch> batches;
    std::chrono::nanoseconds interval{};
    std::uint32_t loss_pct = 0;
    // The video port, and the ping the stream learned its endpoint from.
    StreamPeer peer;
    // Ends the stream after a send error; only the newest stream's sender
    // lowers the running flag through it.
    std::function<void()> stop_stream;
    // Test seam: an errno to fail the next burst with, asked before each.
    std::function<std::optional<int>()> send_fault;
    // How long the stream goes on without a proven ping.
    std::chrono::steady_clock::duration ping_deadline = kPingDeadline;
    // Whether the line of an endpoint move may be written; empty: always.
    std::function<bool()> moved_line{};
};

// Starts "strevalix-send" running run_sender and lets it run on its own.
Result<void> spawn_sender(SenderStart start);

// The thread body.
void run_sender(SenderStart start);

// The stream's producer-side counts.
struct QueueCounters {
    std::uint64_t sent_batches = 0;
    std::uint64_t dropped_batches = 0;
};

enum class Enqueued { accepted, dropped, sender_gone };

// Queues a batch without waiting. A full queue drops it, counts it and
// warns at the 1st, 2nd, 4th, 8th ... drop.
Enqueued enqueue_batch(const chan::Sender<PacketBatch>& queue, PacketBatch batch,
                       QueueCounters& counters);

}  // namespace strevalix_host::gamestream
