// The element types and ends of a session's channels that more than one of
// its threads and loops use.
#pragma once

#include <cstddef>

#include "strevalix/messages.hpp"
#include "util/async_queue.hpp"
#include "util/channel.hpp"

namespace strevalix_host::strevalix1 {

// Control loop to the thread that owns the media session. Probe bursts run
// one at a time for up to 5 s each; a client has no reason to queue more
// than a few, and the bound keeps one that floods requests from growing the
// host's memory (a full queue drops the new request).
inline constexpr std::size_t kProbeRequestQueue = 16;
using ProbeRequests = chan::Receiver<strevalix::ProbeRequest>;
using ProbeRequestSender = chan::Sender<strevalix::ProbeRequest>;

// That thread back to the control loop, one per finished burst.
using ProbeResults = async_queue::Sender<strevalix::ProbeResult>;
using ProbeResultReceiver = async_queue::Receiver<strevalix::ProbeResult>;

}  // namespace strevalix_host::strevalix1
