/*
 * Follows a client by its proven pings: `read` keeps the newest ping's number, time and source.
 */
#include "gamestream/state/ping_watch.hpp"

#include <algorithm>

namespace strevalix_host::gamestream {

PingWatch::PingWatch(const StreamPeer& peer, Clock::duration deadline)
    : port_(peer.port),
      seen_{peer.mark.arming, std::max(peer.mark.after, peer.first.number)},
      endpoint_(peer.first.from),
      deadline_(deadline),
      last_(Clock::now()) {}

bool PingWatch::read() {
    port_->drain();
    const auto ping = port_->newest_after(seen_);
    if (!ping) return false;
    seen_.after = ping->number;
    // A ping's time may lie before construction; `max` keeps the deadline from moving back.
    last_ = std::max(last_, ping->at);
    if (same_endpoint(ping->from, endpoint_)) return false;
    endpoint_ = ping->from;
    return true;
}

}  // namespace strevalix_host::gamestream
