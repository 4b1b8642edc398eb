// How large a datagram payload may be on a connection.
#pragma once

#include <algorithm>
#include <cstdint>

#include "quic/common.hpp"

namespace strevalix::quic::detail {

inline std::uint64_t varint_len(std::uint64_t n) {
    if (n < 64) return 1;
    if (n < 16384) return 2;
    if (n < 1073741824) return 4;
    return 8;
}

// The largest payload whose whole DATAGRAM frame (type byte, length field,
// payload) fits a 1-RTT packet of `path_max` UDP payload bytes and the peer's
// largest accepted frame `peer_frame_max`; 0 when not even an empty one fits.
inline std::uint64_t datagram_payload_room(std::uint64_t path_max, std::uint64_t peer_frame_max) {
    if (path_max <= kShortPacketOverhead) return 0;
    const std::uint64_t frame_room = std::min(path_max - kShortPacketOverhead, peer_frame_max);
    if (frame_room < 2) return 0;
    std::uint64_t n = frame_room - 1 - varint_len(frame_room);
    while (1 + varint_len(n + 1) + n + 1 <= frame_room) ++n;
    return n;
}

}  // namespace strevalix::quic::detail
