/*
 * Maps capture pixel formats to the FFmpeg formats used for NVENC input, CUDA surfaces and swscale
 * sources, and to and from DRM fourccs. The functions are stateless and return nothing for a
 * format they do not cover, which callers report as an unsupported source. The NVENC mappings
 * widen or rename formats, while the swscale mapping describes the bytes exactly as captured.
 */
#include "encode/linux/pixel_formats.hpp"

namespace strevalix_host::ffmpeg {

using capture::PixelFormat;

namespace {

// The first letter lands in the lowest byte, as DRM defines it: 'X','R','2','4' gives 0x34325258.
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 |
           static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
}

constexpr std::uint32_t kXr24 = fourcc('X', 'R', '2', '4');
constexpr std::uint32_t kXb24 = fourcc('X', 'B', '2', '4');
constexpr std::uint32_t kAr24 = fourcc('A', 'R', '2', '4');
constexpr std::uint32_t kAb24 = fourcc('A', 'B', '2', '4');

}  // namespace

std::optional<AVPixelFormat> nvenc_input_format(PixelFormat f) {
    switch (f) {
        case PixelFormat::Bgrx:
        case PixelFormat::Bgr:
            // Bgr shares the four-byte format with Bgrx because submit_cpu adds the fourth byte
            // while copying.
            return AV_PIX_FMT_BGR0;
        case PixelFormat::Rgbx:
        case PixelFormat::Rgb:
            return AV_PIX_FMT_RGB0;
        case PixelFormat::Bgra:
            return AV_PIX_FMT_BGRA;
        case PixelFormat::Rgba:
            return AV_PIX_FMT_RGBA;
        case PixelFormat::Nv12:
            return AV_PIX_FMT_NV12;
        case PixelFormat::Rgb10a2:
        case PixelFormat::P010:
            return std::nullopt;
    }
    // Reached only by a value that no case lists.
    return std::nullopt;
}

std::optional<AVPixelFormat> nvenc_cuda_surface_format(PixelFormat f) {
    switch (f) {
        case PixelFormat::Bgra:
            return AV_PIX_FMT_BGR0;
        case PixelFormat::Rgba:
            return AV_PIX_FMT_RGB0;
        default:
            return nvenc_input_format(f);
    }
}

std::optional<AVPixelFormat> packed_rgb_format(PixelFormat f) {
    switch (f) {
        case PixelFormat::Bgrx:
            return AV_PIX_FMT_BGR0;
        case PixelFormat::Rgbx:
            return AV_PIX_FMT_RGB0;
        case PixelFormat::Bgra:
            return AV_PIX_FMT_BGRA;
        case PixelFormat::Rgba:
            return AV_PIX_FMT_RGBA;
        case PixelFormat::Rgb:
            // The three-byte formats stay three bytes here, unlike in nvenc_input_format, because
            // swscale reads the captured rows unwidened.
            return AV_PIX_FMT_RGB24;
        case PixelFormat::Bgr:
            return AV_PIX_FMT_BGR24;
        default:
            return std::nullopt;
    }
}

std::optional<std::uint32_t> drm_fourcc(PixelFormat f) {
    switch (f) {
        case PixelFormat::Bgrx:
            return kXr24;
        case PixelFormat::Rgbx:
            return kXb24;
        case PixelFormat::Bgra:
            return kAr24;
        case PixelFormat::Rgba:
            return kAb24;
        default:
            return std::nullopt;
    }
}

// Reverses drm_fourcc: Bgrx gives XR24, which gives BGR0 here.
std::optional<AVPixelFormat> fourcc_pixel_format(std::uint32_t code) {
    if (code == kXr24) return AV_PIX_FMT_BGR0;
    if (code == kXb24) return AV_PIX_FMT_RGB0;
    if (code == kAr24) return AV_PIX_FMT_BGRA;
    if (code == kAb24) return AV_PIX_FMT_RGBA;
    return std::nullopt;
}

}  // namespace strevalix_host::ffmpeg
