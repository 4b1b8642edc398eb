/*
 * Maps a codec to its display name, FFmpeg encoder names and NVENC rate ceiling, and checks a
 * picture size against the codec's limit. These are stateless functions that can be called in any
 * order.
 */
#include "encode/codec.hpp"

namespace strevalix_host {

std::string_view codec_name(Codec codec) {
    switch (codec) {
        case Codec::H264:
            return "H264";
        case Codec::H265:
            return "H265";
        case Codec::Av1:
            return "Av1";
    }
    // Reached only by a value outside the enumerators, which is treated as H265 here and in the
    // other lookups below.
    return "H265";
}

std::string_view nvenc_encoder_name(Codec codec) {
    switch (codec) {
        case Codec::H264:
            return "h264_nvenc";
        case Codec::H265:
            return "hevc_nvenc";
        case Codec::Av1:
            return "av1_nvenc";
    }
    return "hevc_nvenc";
}

std::string_view vaapi_encoder_name(Codec codec) {
    switch (codec) {
        case Codec::H264:
            return "h264_vaapi";
        case Codec::H265:
            return "hevc_vaapi";
        case Codec::Av1:
            return "av1_vaapi";
    }
    return "hevc_vaapi";
}

std::uint64_t nvenc_bitrate_ceiling(Codec codec) {
    switch (codec) {
        case Codec::H264:
            return 480'000'000;
        case Codec::H265:
            return 800'000'000;
        case Codec::Av1:
            return 1'200'000'000;
    }
    return 800'000'000;
}

Result<void> validate_dimensions(Codec codec, std::uint32_t width, std::uint32_t height) {
    // Zero needs its own test because it would pass the evenness check below.
    if (width == 0 || height == 0) {
        return errf("invalid encode resolution {}x{}: dimensions must be non-zero", width, height);
    }
    if (width % 2 != 0 || height % 2 != 0) {
        return errf("invalid encode resolution {}x{}: dimensions must be even", width, height);
    }
    // The limit itself is accepted and applies to width and height separately: 5120x1440 is
    // refused for H264 but passes for H265.
    const std::uint32_t limit = codec == Codec::H264 ? 4096 : 8192;
    if (width > limit || height > limit) {
        return errf(
            "{} max dimension is {}px; requested {}x{} (use HEVC/AV1 above 4096, or lower the "
            "client resolution)",
            codec_name(codec), limit, width, height);
    }
    return {};
}

}  // namespace strevalix_host
