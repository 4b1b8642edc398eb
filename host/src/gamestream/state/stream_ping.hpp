// What the GameStream video and audio streams ask of a datagram before they
// send to its source: a ping that carries the current launch's 16-character
// payload followed by a 4-byte big-endian sequence number, from the
// launching client's IP address. The streams' sockets stay unconnected, so
// a later proven ping from another port (a NAT rebinding) can move the
// endpoint. The client pings both media ports every 0.5 s for as long as it
// plays; a stream whose proven pings stop for the deadline ends, whether
// its client stopped, vanished or lost its control connection.
//
//   PingCheck check{client_ip, launch.ping_payload};
//   if (check.proves(datagram, from)) endpoint = from;
//   PingWatch watch(check, endpoint);
//   watch.read(fd);                      // between sends
//   if (watch.lapsed()) stop();
#pragma once

#include <netinet/in.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace strevalix_host::gamestream {

inline constexpr std::size_t kPingPayloadLen = 16;
inline constexpr std::size_t kPingLen = kPingPayloadLen + 4;
using PingPayload = std::array<char, kPingPayloadLen>;

struct PingCheck {
    boost::asio::ip::address client;
    PingPayload payload{};

    // Whether `datagram`, received from `from`, is a ping of this launch
    // from the client's address (an IPv4-mapped client address matches its
    // IPv4 form).
    bool proves(std::span<const std::uint8_t> datagram, const sockaddr_in& from) const;
};

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b);

// "address:port"
std::string endpoint_text(const sockaddr_in& a);

// How long a stream goes on without a proven ping: a few of the client's
// half-second intervals, so that loss alone never ends a stream.
inline constexpr std::chrono::seconds kPingDeadline{4};

// The client's proven pings as a running stream reads them between sends:
// where they come from, and whether they still come.
class PingWatch {
  public:
    using Clock = std::chrono::steady_clock;

    // ENDPOINT is where the first proven ping came from, just now.
    PingWatch(PingCheck check, const sockaddr_in& endpoint,
              Clock::duration deadline = kPingDeadline);

    // Reads what waits on `fd` without blocking, at most `most` datagrams so
    // that a flood cannot hold the stream up; everything but a proven ping
    // is dropped. True when the last proven ping came from another port,
    // which is then the endpoint.
    bool read(int fd, std::size_t most = 64);
    const sockaddr_in& endpoint() const { return endpoint_; }
    // Whether the deadline has passed since the last proven ping.
    bool lapsed() const { return Clock::now() - last_ >= deadline_; }

  private:
    PingCheck check_;
    sockaddr_in endpoint_;
    Clock::duration deadline_;
    Clock::time_point last_;
};

}  // namespace strevalix_host::gamestream
