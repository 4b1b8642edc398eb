/*
 * Measures what a session's link can take by pushing filler frames through the session's own frame
 * path at a requested rate. service_probes empties the request queue, run_probe_burst paces one
 * burst on the calling thread, and the session's counters, read before and after, tell how many
 * datagrams were sealed and how many went unsent. A burst occupies its caller for its whole
 * length, capped at kProbeMaxMs, and `stop` cuts it short.
 */
#include "strevalix1/link_probe.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "strevalix/log.hpp"
#include "strevalix1/log_target.hpp"
#include "strevalix1/wall_clock.hpp"

namespace strevalix_host::strevalix1 {

namespace {

namespace sx = strevalix;
using strevalix::log::kv;
using Clock = std::chrono::steady_clock;

std::uint32_t delta32(std::uint64_t now, std::uint64_t before) {
    return static_cast<std::uint32_t>(now - before);
}

}  // namespace

std::size_t probe_filler_size(std::uint32_t target_kbps) {
    // Kilobits per second times 125 is bytes per second. 20,000 kbps gives 10,416 bytes; 1,000
    // kbps gives 520, raised to 1,200; from 31,458 kbps on the upper bound applies. The 64-bit
    // product cannot overflow for any 32-bit rate.
    const std::uint64_t raw = std::uint64_t{target_kbps} * 125 / 240;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(raw, 1'200, 16'384));
}

sx::ProbeResult run_probe_burst(sx::Session& session, const std::atomic<bool>& stop,
                                const sx::ProbeRequest& request) {
    const std::uint32_t target = std::min(request.target_kbps, kProbeMaxKbps);
    if (target == 0 || request.duration_ms == 0) return {};
    const std::vector<std::uint8_t> filler(probe_filler_size(target), 0);
    const double rate = static_cast<double>(target) * 125.0;  // bytes per second
    const auto& stats = session.stats();
    const std::uint64_t sent_before = stats.datagrams_sealed.load();
    const std::uint64_t dropped_before = stats.datagrams_unsent.load();

    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(std::min(request.duration_ms, kProbeMaxMs));
    std::uint64_t bytes = 0;
    std::uint32_t aus = 0;
    for (auto now = Clock::now(); now < end && !stop.load(); now = Clock::now()) {
        const double secs = std::chrono::duration<double>(now - start).count();
        const double allowed_d = secs * rate;
        const std::uint64_t allowed = allowed_d >= 18446744073709551615.0
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(allowed_d);
        // Sends whenever the total is behind what the elapsed time allows, so a late wake-up is
        // made good by frames back to back, and the total can run ahead by at most one filler
        // frame.
        if (bytes < allowed) {
            (void)session.submit_frame(filler, wall_clock_ns(), kProbeFillerFlags);
            bytes += filler.size();
            ++aus;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    const auto elapsed = Clock::now() - start;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole).count();
    const auto elapsed_ms = static_cast<std::uint32_t>(whole.count() * 1000 + ns / 1'000'000);

    const std::uint32_t offered = delta32(stats.datagrams_sealed.load(), sent_before);
    const std::uint32_t dropped = delta32(stats.datagrams_unsent.load(), dropped_before);
    // Guards the unsigned subtraction: 1,000 sealed and 30 unsent give 970, while more unsent than
    // sealed gives 0 instead of wrapping.
    const std::uint32_t accepted = offered > dropped ? offered - dropped : 0;
    SX_INFO(kTarget, "speed-test probe burst complete", kv("target_kbps", target),
            kv("duration_ms", elapsed_ms), kv("bytes_sent", bytes), kv("au_count", aus),
            kv("wire_offered", offered), kv("wire_packets_sent", accepted),
            kv("send_dropped", dropped));
    sx::ProbeResult r;
    r.bytes_sent = bytes;
    r.au_count = aus;
    r.duration_ms = elapsed_ms;
    r.wire_packets_sent = accepted;
    r.send_dropped = dropped;
    return r;
}

void service_probes(sx::Session& session, const std::atomic<bool>& stop,
                    const ProbeRequests& requests, const ProbeResults& results, bool bursts) {
    if (!requests) return;
    // When `stop` is already set the queue is still emptied: each burst ends at once and its
    // result is sent.
    while (true) {
        auto request = requests.try_recv();
        if (!request) return;
        (void)results.send(bursts ? run_probe_burst(session, stop, *request) : sx::ProbeResult{});
    }
}

}  // namespace strevalix_host::strevalix1
