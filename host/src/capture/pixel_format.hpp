// The pixel layouts a captured frame can carry.
#pragma once

#include <cstdint>
#include <string_view>

namespace strevalix_host::capture {

enum class PixelFormat : std::uint8_t {
    Bgrx = 0,     // 4 bytes: blue, green, red, unused
    Rgbx = 1,     // 4 bytes: red, green, blue, unused
    Bgra = 2,     // 4 bytes: blue, green, red, alpha
    Rgba = 3,     // 4 bytes: red, green, blue, alpha
    Rgb = 4,      // 3 bytes: red, green, blue
    Bgr = 5,      // 3 bytes: blue, green, red
    Rgb10a2 = 6,  // 10-bit red, green, blue and 2-bit alpha in 32 bits
    Nv12 = 7,     // 8-bit luma plane, then interleaved half-resolution U/V plane
    P010 = 8,     // as Nv12 with 16-bit samples carrying 10 significant bits
};

// The variant name ("Bgrx", ...).
constexpr std::string_view pixel_format_name(PixelFormat f) {
    switch (f) {
        case PixelFormat::Bgrx:
            return "Bgrx";
        case PixelFormat::Rgbx:
            return "Rgbx";
        case PixelFormat::Bgra:
            return "Bgra";
        case PixelFormat::Rgba:
            return "Rgba";
        case PixelFormat::Rgb:
            return "Rgb";
        case PixelFormat::Bgr:
            return "Bgr";
        case PixelFormat::Rgb10a2:
            return "Rgb10a2";
        case PixelFormat::Nv12:
            return "Nv12";
        case PixelFormat::P010:
            return "P010";
    }
    return "?";
}

// Bytes per pixel of the packed formats (3 for Rgb and Bgr, 4 for the
// others); 0 for the planar Nv12 and P010.
constexpr unsigned packed_bytes_per_pixel(PixelFormat f) {
    switch (f) {
        case PixelFormat::Rgb:
        case PixelFormat::Bgr:
            return 3;
        case PixelFormat::Nv12:
        case PixelFormat::P010:
            return 0;
        default:
            return 4;
    }
}

}  // namespace strevalix_host::capture
