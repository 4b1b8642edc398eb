// What the GameStream video and audio streams ask of a datagram before they
// send to its source: a ping that carries the current launch's 16-character
// payload followed by a 4-byte big-endian sequence number, from the
// launching client's IP address. The streams' sockets stay unconnected, so
// a later proven ping from another port (a NAT rebinding) can move the
// endpoint, and an ICMP port-unreachable never ends a stream.
//
//   PingCheck check{client_ip, launch.ping_payload};
//   if (check.proves(datagram, from)) endpoint = from;
//   if (auto moved = moved_endpoint(fd, check, endpoint)) endpoint = *moved;
#pragma once

#include <netinet/in.h>

#include <array>
#include <boost/asio/ip/address.hpp>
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

// Reads what waits on `fd` without blocking, at most `most` datagrams so
// that a flood cannot hold the stream up, and returns the source of the last
// proven ping when it differs from `current`. Everything else is dropped.
std::optional<sockaddr_in> moved_endpoint(int fd, const PingCheck& check,
                                          const sockaddr_in& current, std::size_t most = 64);

// Whether a send error leaves the stream running: a port-unreachable that
// the kernel reports on a later send says nothing about the next datagram.
bool is_refusal(int error);

}  // namespace strevalix_host::gamestream
