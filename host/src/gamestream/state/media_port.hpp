// A media port of the GameStream streams (video 47998, audio 48000): one UDP
// socket, bound once and handed from stream to stream, through which each
// stream sends to its client and reads the client's pings. The socket stays
// unconnected, so that a later proven ping from another port of the client
// (a NAT rebinding) can move the stream there.
//
// What a stranger can take of it: nothing. The kernel queues only datagrams
// that look like a ping of the launch (ping_filter.hpp), and whoever reads
// takes everything that waits, up to more than the queue can hold, so the
// client's pings are read whatever arrives around them.
//
// The pings it reads are numbered and kept (the newest one) for every
// stream of the port, so that an ending stream and the one replacing it,
// both reading, take nothing from each other. Arming the port for a launch
// (RTSP SETUP) marks where the pings of the next stream begin: the client's
// first ping after SETUP, sent before PLAY, is heard by the stream PLAY
// starts.
//
//   auto port = MediaPort::open(47998, MediaClass::Video);   // SETUP
//   (*port)->arm(check);
//   auto mark = (*port)->claim();                             // PLAY
//   auto first = (*port)->await(mark, 10s, still_running);    // the stream
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "error.hpp"
#include "gamestream/state/stream_ping.hpp"
#include "strevalix/transport.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::gamestream {

// The pings a stream may take: those of one arming, numbered after `after`.
struct PingMark {
    std::uint64_t arming = 0;
    std::uint64_t after = 0;
};

// A ping the port proved, numbered from 1 in the order it was read.
struct ProvenPing {
    std::uint64_t number = 0;
    std::uint64_t arming = 0;
    sockaddr_in from{};
    // The client's count, from 1 (the ping's last four bytes).
    std::uint32_t sequence = 0;
    std::chrono::steady_clock::time_point at{};
};

class MediaPort {
  public:
    using Clock = std::chrono::steady_clock;

    // Binds 0.0.0.0:`port` (0: a port of the system's choice), with the
    // buffers grown and the socket marked with `media_class`; it admits no
    // datagram until it is armed.
    static Result<std::shared_ptr<MediaPort>> open(std::uint16_t port,
                                                   strevalix::MediaClass media_class);

    int fd() const { return fd_.get(); }
    std::uint16_t port() const { return port_; }

    // From now on the port admits only the pings `check` proves; the pings
    // that came before are not the next stream's. A new check (another
    // launch, new stream secrets) is a new arming: streams of the old one
    // see no more pings.
    Result<void> arm(const PingCheck& check);
    bool armed_for(const PingCheck& check) const;

    // Taken by a stream as it starts: the first stream after an arming may
    // learn its endpoint from every ping since the arming, a later one only
    // from those that come after it started.
    PingMark claim();

    // Reads every datagram that waits, up to more than the queue can hold,
    // and keeps the newest proven ping.
    void drain();

    // The newest ping of `mark`'s arming numbered after it.
    std::optional<ProvenPing> newest_after(const PingMark& mark) const;

    // Waits up to `limit` for such a ping, reading the socket; asks
    // `go_on` between short waits and gives up (nothing) when it says no.
    // A timeout is the error ETIMEDOUT.
    Result<std::optional<ProvenPing>> await(const PingMark& mark, std::chrono::milliseconds limit,
                                            const std::function<bool()>& go_on);

    MediaPort(UniqueFd fd, std::uint16_t port, std::size_t drain_bound);

  private:
    void drain_locked();

    UniqueFd fd_;
    std::uint16_t port_;
    // How many datagrams one drain reads at most: more than the receive
    // queue holds, so that everything waiting is read, and not more, so
    // that a flood as fast as the reader cannot hold it for ever.
    std::size_t drain_bound_;
    // One reader at a time; taken before `mu_`.
    std::mutex read_mu_;
    mutable std::mutex mu_;
    std::optional<PingCheck> check_;
    std::uint64_t arming_ = 0;
    std::uint64_t proven_ = 0;
    // The next stream's pings are those numbered after this.
    std::uint64_t fresh_after_ = 0;
    bool claimed_ = false;
    std::optional<ProvenPing> newest_;
};

}  // namespace strevalix_host::gamestream
