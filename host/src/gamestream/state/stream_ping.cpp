/*
 * Decides whether a datagram is the client's ping, and compares and prints IPv4 endpoints.
 * `proves` runs its cheap checks first and the payload comparison last.
 */
#include "gamestream/state/stream_ping.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace strevalix_host::gamestream {

namespace {

// An IPv4-mapped client address is reduced to its IPv4 form first; any other IPv6 client matches
// nothing. Asio's `to_uint` gives host byte order, hence the `ntohl`.
bool same_ip(const boost::asio::ip::address& client, const sockaddr_in& from) {
    boost::asio::ip::address_v4 v4;
    if (client.is_v4()) {
        v4 = client.to_v4();
    } else if (client.to_v6().is_v4_mapped()) {
        v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, client.to_v6());
    } else {
        return false;
    }
    return v4.to_uint() == ntohl(from.sin_addr.s_addr);
}

// Compares every byte whatever the first difference, so the time taken
// tells nothing about the payload.
bool same_payload(const std::uint8_t* got, const PingPayload& want) {
    unsigned diff = 0;
    for (std::size_t i = 0; i < kPingPayloadLen; ++i) {
        diff |= static_cast<unsigned>(got[i] ^ static_cast<std::uint8_t>(want[i]));
    }
    return diff == 0;
}

}  // namespace

bool PingCheck::proves(std::span<const std::uint8_t> datagram, const sockaddr_in& from) const {
    // The length test must stay ahead of `same_payload`, which reads 16 bytes unchecked. The
    // 4-byte sequence number after them is not compared.
    return datagram.size() == kPingLen && from.sin_family == AF_INET && same_ip(client, from) &&
           same_payload(datagram.data(), payload);
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

std::string endpoint_text(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

}  // namespace strevalix_host::gamestream
