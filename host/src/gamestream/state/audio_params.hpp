// The audio stream parameters a GameStream client negotiated over RTSP.
#pragma once

#include <cstdint>

namespace strevalix_host {

struct AudioParams {
    std::uint8_t channels = 2;  // 2, 6 or 8
    bool high_quality = false;
    std::uint8_t packet_duration_ms = 5;  // 5 or 10
    // Whether the audio packets are sealed with the session key.
    bool encrypt = false;
    bool operator==(const AudioParams&) const = default;
};

}  // namespace strevalix_host
