// Test support: the pings a GameStream client sends to the video and audio
// ports, as the client library builds them (the 16 payload characters from
// SETUP, then a 4-byte big-endian sequence number), and forged variants.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sxtest {

inline constexpr std::array<char, 16> kPingPayload = {'3', 'f', '0', '9', 'a', 'c', '7', '1',
                                                      'e', '5', 'd', '2', 'b', '8', '4', '6'};

inline std::vector<std::uint8_t> ping_datagram(std::string_view payload, std::uint32_t seq) {
    std::vector<std::uint8_t> d(payload.begin(), payload.end());
    for (int shift = 24; shift >= 0; shift -= 8)
        d.push_back(static_cast<std::uint8_t>(seq >> shift));
    return d;
}

inline std::vector<std::uint8_t> ping_datagram(std::uint32_t seq) {
    return ping_datagram(std::string_view(kPingPayload.data(), kPingPayload.size()), seq);
}

// Sends `datagram` from `fd` to 127.0.0.1:`port`.
inline void send_to_port(int fd, std::uint16_t port, const std::vector<std::uint8_t>& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
}

// Datagrams from the client's address that must not count as its ping:
// each with a name for the failure message.
struct ForgedPing {
    const char* name;
    std::vector<std::uint8_t> bytes;
};
inline std::vector<ForgedPing> forged_pings() {
    auto longer = ping_datagram(7);
    longer.push_back(0);
    auto wrong = ping_datagram(7);
    wrong[5] ^= 1;
    return {
        {"empty", {}},
        {"the payload-less ping", {'P', 'I', 'N', 'G'}},
        {"another payload", wrong},
        {"the payload alone", std::vector<std::uint8_t>(kPingPayload.begin(), kPingPayload.end())},
        {"a byte too long", longer},
    };
}

}  // namespace sxtest
