// The video codecs the host can encode.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace strevalix_host {

enum class Codec : std::uint8_t { H264 = 0, H265 = 1, Av1 = 2 };

// "H264", "H265", "Av1".
std::string_view codec_name(Codec codec);

// FFmpeg's NVENC encoder for the codec: "h264_nvenc", "hevc_nvenc", "av1_nvenc".
std::string_view nvenc_encoder_name(Codec codec);
// FFmpeg's VAAPI encoder for the codec: "h264_vaapi", "hevc_vaapi", "av1_vaapi".
std::string_view vaapi_encoder_name(Codec codec);
// The highest bit rate (bit/s) NVENC is asked for with the codec.
std::uint64_t nvenc_bitrate_ceiling(Codec codec);

// Accepts non-zero, even sizes up to 4096 (H264) or 8192 (H265, AV1).
Result<void> validate_dimensions(Codec codec, std::uint32_t width, std::uint32_t height);

}  // namespace strevalix_host
