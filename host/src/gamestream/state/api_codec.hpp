// The video codec identifier of the management API and of the negotiated
// stream: "h264", "h265", "av1".
#pragma once

#include <cstdint>
#include <string_view>

namespace strevalix_host {

enum class ApiCodec : std::uint8_t { H264 = 0, H265 = 1, Av1 = 2 };

inline constexpr ApiCodec ALL_API_CODECS[] = {ApiCodec::H264, ApiCodec::H265, ApiCodec::Av1};

// "h264", "h265", "av1".
constexpr std::string_view api_codec_text(ApiCodec codec) {
    switch (codec) {
        case ApiCodec::H264:
            return "h264";
        case ApiCodec::H265:
            return "h265";
        case ApiCodec::Av1:
            return "av1";
    }
    return "h264";
}

}  // namespace strevalix_host
