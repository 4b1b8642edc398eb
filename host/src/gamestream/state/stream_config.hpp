// The video stream parameters a GameStream client negotiated over RTSP.
#pragma once

#include <cstdint>

#include "gamestream/state/api_codec.hpp"

namespace strevalix_host {

struct StreamConfig {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint64_t packet_size = 0;  // bytes of video payload per packet, 64..2048
    std::uint32_t bitrate_kbps = 0;
    ApiCodec codec = ApiCodec::H264;
    std::uint8_t min_fec = 0;  // the client's parity floor per FEC block, 0..16
    bool hdr = false;          // the host streams 8-bit SDR only
    bool operator==(const StreamConfig&) const = default;
};

}  // namespace strevalix_host
