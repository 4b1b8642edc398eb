/*
 * Drains a queue of packet batches on a detached thread and writes each one to the client in timed
 * bursts. The producer hands batches over with enqueue_batch, and run_sender takes them one at a
 * time through simulated loss, the ping check and the burst loop. pacing_window is worked out once
 * per stream, burst_gap once per non-empty batch. A send error or lapsed pings go through
 * stop_sending, while a closed and drained queue just ends the loop.
 */
#include "gamestream/video_stream/video_sender.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#include "gamestream/video_stream/live_threads.hpp"
#include "gamestream/video_stream/stream_log.hpp"
#include "strevalix/log.hpp"
#include "util/named_thread.hpp"
#include "util/parse_unsigned.hpp"
#include "util/thread_priority.hpp"

namespace strevalix_host::gamestream {

namespace {

using Clock = std::chrono::steady_clock;
using strevalix::log::kv;
using strevalix::log::Level;

constexpr auto kShortestSleep = std::chrono::microseconds(500);

// Returns at once when under 500 µs remain or the target has passed. Targets count from the
// batch's start, so skipped waits do not add up: with a 200 µs gap and quick writes, 200 and 400
// pass without sleeping and the thread sleeps until 600.
void sleep_to(Clock::time_point target) {
    if (target - Clock::now() >= kShortestSleep) std::this_thread::sleep_until(target);
}

std::optional<std::string> write_burst(BurstWriter& writer, const SenderStart& s,
                                       const PacketBatch& batch, std::size_t first,
                                       std::size_t count, const sockaddr_in& to) {
    // A fault replaces the write and gives the same system text as a real errno, so run_sender
    // handles both on one path.
    if (s.send_fault) {
        if (const auto fault = s.send_fault()) {
            return std::error_code(*fault, std::system_category()).message();
        }
    }
    return writer.write(batch, first, count, to);
}

// Ends the stream from the sender's side.
void stop_sending(SenderStart& s) {
    // Stopping comes before closing, so a producer that finds the queue closed here does so after
    // stop_stream has returned.
    if (s.stop_stream) s.stop_stream();
    s.batches.close();
}

}  // namespace

// count must not exceed kBurstPackets, the size of both arrays; run_sender caps it. The headers
// point into the batch and to_, so both must stay put until the last sendmmsg returns.
std::optional<std::string> BurstWriter::write(const PacketBatch& batch, std::size_t first,
                                              std::size_t count, const sockaddr_in& to) {
    to_ = to;
    for (std::size_t i = 0; i < count; ++i) {
        const auto p = batch.packet(first + i);
        iov_[i] = {const_cast<std::uint8_t*>(p.data()), p.size()};
        msgs_[i] = {};
        msgs_[i].msg_hdr.msg_name = &to_;
        msgs_[i].msg_hdr.msg_namelen = sizeof to_;
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < count) {
        const int r = ::sendmmsg(fd_, msgs_.data() + done, static_cast<unsigned>(count - done), 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::error_code(errno, std::system_category()).message();
        }
        // The kernel may take only some: with 16 messages and r = 10, the next call starts at
        // msgs_[10] with 6 left.
        done += static_cast<std::size_t>(r);
    }
    return std::nullopt;
}

std::uint32_t loss_pct_from(const std::optional<std::string>& text) {
    if (!text) return 0;
    // Not capped at 100: run_sender drops a packet whose draw from 0 to 99 is below this, so 5
    // drops on draws 0 to 4, and 100 or more drops everything.
    return parse_unsigned<std::uint32_t>(*text).value_or(0);
}

std::chrono::nanoseconds pacing_window(std::chrono::nanoseconds interval) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(interval);
    const float seconds =
        static_cast<float>(secs.count()) + static_cast<float>((interval - secs).count()) / 1e9f;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<float>(0.75f * seconds));
}

std::chrono::nanoseconds burst_gap(std::chrono::nanoseconds window, std::size_t packets) {
    // Rounds up to count a part-filled last burst: 100 packets make 7 bursts, so a 12.5 ms window
    // gives a gap of about 1.79 ms. Zero packets would divide by zero, hence the fallback.
    const auto bursts = static_cast<std::int64_t>((packets + kBurstPackets - 1) / kBurstPackets);
    return bursts == 0 ? window : window / bursts;
}

Result<void> spawn_sender(SenderStart start) {
    try {
        // Alive from before the stream thread can end: a wait for the idle
        // stream threads covers the sender as well.
        NamedThread thread("strevalix-send",
                           [s = std::move(start),
                            alive = std::make_unique<LiveThread>()](std::stop_token) mutable {
                               boost_thread_priority(false, kStreamTarget);
                               run_sender(std::move(s));  // lets the port go as it returns
                               alive.reset();
                           });
        thread.detach();
        return {};
    } catch (const std::system_error& e) {
        return err(e.code().message());
    }
}

void run_sender(SenderStart s) {
    const auto window = pacing_window(s.interval);
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<std::uint32_t> draw(0, 99);
    BurstWriter writer(s.peer.port->fd());
    PingWatch pings(s.peer, s.ping_deadline);
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;
    for (;;) {
        auto batch = s.batches.recv();
        if (!batch) break;
        if (s.loss_pct != 0) {
            batch->retain([&](std::size_t) {
                if (draw(rng) >= s.loss_pct) return true;
                ++dropped;
                return false;
            });
        }
        // moved_line gates only the log line; the bursts use the new endpoint either way.
        if (pings.read() && (!s.moved_line || s.moved_line())) {
            SX_LOG(Level::Info, kStreamTarget, "video: client endpoint moved",
                   kv("client", endpoint_text(pings.endpoint())));
        }
        // Tested before the empty-batch skip, so a batch emptied by simulated loss still notices
        // lapsed pings.
        if (pings.lapsed()) {
            SX_LOG(Level::Info, kStreamTarget, "video: client pings stopped — stopping stream",
                   kv("sent", sent));
            stop_sending(s);
            return;
        }
        const std::size_t n = batch->size();
        if (n == 0) continue;
        const auto gap = burst_gap(window, n);
        const auto start = Clock::now();
        std::int64_t burst = 0;
        for (std::size_t first = 0; first < n; first += kBurstPackets) {
            const std::size_t count = std::min(kBurstPackets, n - first);
            ++burst;
            auto failure = write_burst(writer, s, *batch, first, count, pings.endpoint());
            if (failure) {
                SX_LOG(Level::Info, kStreamTarget, "video: client unreachable — stopping stream",
                       kv("error", *failure), kv("sent", sent));
                stop_sending(s);
                return;
            }
            sent += count;
            // Also waits after the last burst, which keeps the next batch from starting much
            // before this window ends.
            sleep_to(start + burst * gap);
        }
    }
    SX_LOG(Level::Debug, kStreamTarget, "video sender exiting", kv("sent", sent),
           kv("dropped", dropped));
}

Enqueued enqueue_batch(const chan::Sender<PacketBatch>& queue, PacketBatch batch,
                       QueueCounters& counters) {
    switch (queue.try_send(std::move(batch))) {
        case chan::SendStatus::full:
            // A lasting jam logs little: 100 drops write 7 lines, the last at 64.
            if (std::has_single_bit(++counters.dropped_batches)) {
                SX_LOG(Level::Warn, kStreamTarget, "video: send queue full — frame dropped",
                       kv("dropped_batches", counters.dropped_batches));
            }
            return Enqueued::dropped;
        case chan::SendStatus::closed:
            // Neither counter moves for a batch refused by a closed queue.
            return Enqueued::sender_gone;
        default:
            ++counters.sent_batches;
            return Enqueued::accepted;
    }
}

}  // namespace strevalix_host::gamestream
