// What the host tells GameStream clients about itself: the versions it
// claims and the fixed ports of the streaming planes.
#pragma once

#include <cstdint>
#include <string_view>

namespace strevalix_host {

inline constexpr std::string_view GAMESTREAM_APP_VERSION = "7.1.431.-1";
inline constexpr std::string_view GAMESTREAM_GFE_VERSION = "3.23.0.74";

inline constexpr std::uint16_t GAMESTREAM_RTSP_PORT = 48010;
inline constexpr std::uint16_t GAMESTREAM_VIDEO_PORT = 47998;
inline constexpr std::uint16_t GAMESTREAM_CONTROL_PORT = 47999;
inline constexpr std::uint16_t GAMESTREAM_AUDIO_PORT = 48000;

}  // namespace strevalix_host
