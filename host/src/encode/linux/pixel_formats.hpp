// How the captured pixel formats meet FFmpeg's pixel formats and DRM's
// fourccs.
#pragma once

#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "capture/pixel_format.hpp"

namespace strevalix_host::ffmpeg {

// NVENC's 4:2:0 input format for a source (3-byte sources are widened to
// rgb0/bgr0); nothing for the 10-bit sources, which NVENC here cannot take.
std::optional<AVPixelFormat> nvenc_input_format(capture::PixelFormat f);

// The software format of NVENC's CUDA surfaces for a source: the 4:2:0
// input format, except that bgra and rgba become bgr0 and rgb0 (FFmpeg's
// CUDA frames take no alpha formats; NVENC ignores alpha and the bytes are
// the same).
std::optional<AVPixelFormat> nvenc_cuda_surface_format(capture::PixelFormat f);

// The swscale source format of the six packed RGB-family sources.
std::optional<AVPixelFormat> packed_rgb_format(capture::PixelFormat f);

// The DRM fourcc a dmabuf of the source format carries ("XR24", "XB24",
// "AR24", "AB24").
std::optional<std::uint32_t> drm_fourcc(capture::PixelFormat f);

// The packed format a DRM fourcc names (of the four above).
std::optional<AVPixelFormat> fourcc_pixel_format(std::uint32_t fourcc);

}  // namespace strevalix_host::ffmpeg
