// Link probes: on a client's request, a burst of zero-filled filler frames
// at a target bitrate through the session's own media path, and what the
// socket took of it.
#pragma once

#include <atomic>
#include <cstdint>

#include "strevalix/messages.hpp"
#include "strevalix/session.hpp"
#include "strevalix1/channels.hpp"

namespace strevalix_host::strevalix1 {

inline constexpr std::uint32_t kProbeMaxKbps = 10'000'000;
inline constexpr std::uint32_t kProbeMaxMs = 5'000;
inline constexpr std::uint32_t kProbeFillerFlags = 8;

// Bytes of one filler access unit: what the rate carries in 1/240 s, within
// 1,200 .. 16,384 bytes.
std::size_t probe_filler_size(std::uint32_t target_kbps);

// One burst; returns at its end time or as soon as `stop` is seen.
strevalix::ProbeResult run_probe_burst(strevalix::Session& session, const std::atomic<bool>& stop,
                                       const strevalix::ProbeRequest& request);

// Runs every request already waiting, one after another, and sends each
// result back; returns when none is left. Never waits for a request.
// Without `bursts` (the peer never punched, so its address is only what it
// reported) every request gets a zero result and nothing is sent.
void service_probes(strevalix::Session& session, const std::atomic<bool>& stop,
                    const ProbeRequests& requests, const ProbeResults& results, bool bursts);

}  // namespace strevalix_host::strevalix1
