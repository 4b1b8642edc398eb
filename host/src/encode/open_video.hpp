// The one entry point that picks and opens a stream's video encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "capture/pixel_format.hpp"
#include "encode/codec.hpp"
#include "encode/encoder.hpp"
#include "encode/video_request.hpp"
#include "error.hpp"

namespace strevalix_host {

// Checks the size and rate, then opens NVENC or VAAPI as the encoder word
// ("STREVALIX_ENCODER") and the NVIDIA device nodes decide.
Result<std::unique_ptr<Encoder>> open_video(Codec codec, capture::PixelFormat source,
                                            std::uint32_t width, std::uint32_t height,
                                            std::uint32_t fps, std::uint64_t bitrate,
                                            bool cuda_input, std::uint8_t bit_depth, bool yuv444);
// The same with the encoder word and NVIDIA presence given.
Result<std::unique_ptr<Encoder>> open_video_for(const VideoRequest& request,
                                                std::string_view encoder_word, bool nvidia);

// Opens NVENC through the bit-rate ladder.
Result<std::unique_ptr<Encoder>> open_nvenc_probed(const VideoRequest& request);

}  // namespace strevalix_host
