/*
 * Sorts raw datagrams and decides which connection attempts fit the current launch.
 * classify_datagram pulls the two connect numbers out of a CONNECT, launch_terms boils the session
 * down to what is compared, and admits sets one against the other. Nothing is kept between calls,
 * so terms taken from a session go stale once it changes.
 */
#include "gamestream/control/control_admission.hpp"

#include <cstddef>
#include <cstring>

#include <enet/enet.h>

namespace strevalix_host::control {

namespace {

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

}  // namespace

DatagramView classify_datagram(std::span<const std::uint8_t> datagram) {
    // The header: peer id with flag and session bits, then the sent time
    // when its flag is set. The host uses no checksum and no compressor.
    constexpr std::size_t kShortHeader = offsetof(ENetProtocolHeader, sentTime);
    if (datagram.size() < kShortHeader) return {};
    const std::uint16_t word = be16(datagram.data());
    // Clearing the flag and session bits leaves a 12-bit id: 0x8FFF has the sent-time flag set and
    // gives 0xFFF, the id that means no peer.
    const auto peer_id = static_cast<std::uint16_t>(
        word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK));
    if (peer_id != ENET_PROTOCOL_MAXIMUM_PEER_ID) return {DatagramKind::ForPeer};
    if (word & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) return {};
    const std::size_t header =
        word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME ? sizeof(ENetProtocolHeader) : kShortHeader;
    // Every later read relies on this check, since the offsets below stay within one whole
    // CONNECT.
    if (datagram.size() < header + sizeof(ENetProtocolConnect)) return {};
    const std::uint8_t* command = datagram.data() + header;
    if ((command[0] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT) return {};
    std::uint32_t connect_id = 0;
    // Copied bytewise because the command may be unaligned, and left unswapped, unlike the data
    // field.
    std::memcpy(&connect_id, command + offsetof(ENetProtocolConnect, connectID), sizeof connect_id);
    return {DatagramKind::Connect, be32(command + offsetof(ENetProtocolConnect, data)), connect_id};
}

std::optional<LaunchTerms> launch_terms(const std::optional<LaunchSession>& session) {
    if (!session) return std::nullopt;
    LaunchTerms terms;
    terms.key = session->rikey;
    terms.connect_data = session->connect_data;
    if (session->client_ip) {
        const auto& ip = *session->client_ip;
        if (ip.is_v4()) {
            terms.client_ipv4 = ip.to_v4().to_uint();
        } else if (ip.to_v6().is_v4_mapped()) {
            terms.client_ipv4 =
                boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_uint();
        }
    }
    return terms;
}

bool admits(const LaunchTerms& terms, std::uint32_t source_ipv4, std::uint32_t data) {
    // Without a known IPv4 address the optional is empty and equals no source, so every CONNECT is
    // refused.
    return terms.client_ipv4 == source_ipv4 && terms.connect_data == data;
}

}  // namespace strevalix_host::control
