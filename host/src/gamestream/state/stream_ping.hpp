// What the GameStream video and audio streams ask of a datagram before they
// send to its source: a ping that carries the current launch's 16-character
// payload followed by a 4-byte big-endian sequence number, from the
// launching client's IP address. The client pings both media ports every
// 0.5 s for as long as it plays; a stream whose proven pings stop for the
// deadline ends, whether its client stopped, vanished or lost its control
// connection. The media port (media_port.hpp) reads the pings; a stream
// watches its own (ping_watch.hpp).
//
//   PingCheck check{client_ip, launch.ping_payload};
//   if (check.proves(datagram, from)) ...
#pragma once

#include <netinet/in.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
    bool operator==(const PingCheck&) const = default;
};

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b);

// "address:port"
std::string endpoint_text(const sockaddr_in& a);

// How long a stream goes on without a proven ping: a few of the client's
// half-second intervals, so that loss alone never ends a stream.
inline constexpr std::chrono::seconds kPingDeadline{4};

}  // namespace strevalix_host::gamestream
