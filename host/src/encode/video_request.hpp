// What a stream asks of its video encoder.
#pragma once

#include <cstdint>

#include "capture/pixel_format.hpp"
#include "encode/codec.hpp"

namespace strevalix_host {

struct VideoRequest {
    Codec codec = Codec::H265;
    // The first captured frame's format.
    capture::PixelFormat source = capture::PixelFormat::Bgrx;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 60;
    std::uint64_t bitrate = 0;  // bit/s
    // The frames will carry CUDA device buffers.
    bool cuda_input = false;
    std::uint8_t bit_depth = 8;
    bool yuv444 = false;
};

}  // namespace strevalix_host
