// A running stream's view of its client's pings: where they come from, and
// whether they still come. It reads the stream's media port between sends;
// a proven ping from another port of the client moves the stream there.
//
//   PingWatch watch(peer);                // peer.first: the ping that taught the endpoint
//   if (watch.read()) log("moved");       // between sends
//   if (watch.lapsed()) stop();
#pragma once

#include <chrono>
#include <memory>

#include "gamestream/state/media_port.hpp"
#include "gamestream/state/stream_ping.hpp"

namespace strevalix_host::gamestream {

// Where a stream sends and how it hears its client: its media port, its
// share of the port's pings, and the ping it learned its endpoint from.
struct StreamPeer {
    std::shared_ptr<MediaPort> port;
    PingMark mark;
    ProvenPing first;
};

class PingWatch {
  public:
    using Clock = std::chrono::steady_clock;

    // The stream learned its endpoint from `peer.first` just now.
    explicit PingWatch(const StreamPeer& peer, Clock::duration deadline = kPingDeadline);

    // Reads what waits on the port. True when the newest proven ping came
    // from another port, which is then the endpoint.
    bool read();
    const sockaddr_in& endpoint() const { return endpoint_; }
    // Whether the deadline has passed since the last proven ping.
    bool lapsed() const { return Clock::now() - last_ >= deadline_; }

  private:
    std::shared_ptr<MediaPort> port_;
    PingMark seen_;
    sockaddr_in endpoint_;
    Clock::duration deadline_;
    Clock::time_point last_;
};

}  // namespace strevalix_host::gamestream
