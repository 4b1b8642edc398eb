// The NVIDIA NVENC encoder on FFmpeg ("h264_nvenc", "hevc_nvenc",
// "av1_nvenc"), tuned for the lowest latency. CPU mode copies packed rows
// into one reused frame (or converts them to planar 4:4:4); CUDA mode takes
// device buffers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "capture/pixel_format.hpp"
#include "encode/bitrate_ladder.hpp"
#include "encode/codec.hpp"
#include "encode/encoder.hpp"
#include "encode/linux/ffmpeg_util.hpp"
#include "encode/linux/stand_in.hpp"
#include "encode/video_request.hpp"

namespace strevalix_host {

class NvencEncoder final : public Encoder {
  public:
    using Params = VideoRequest;

    // The open failure keeps FFmpeg's code of the open call, which the
    // bit-rate ladder reads.
    static std::expected<std::unique_ptr<NvencEncoder>, EncoderOpenFailure> open(
        const Params& params);

    Result<void> submit(const capture::CapturedFrame& frame) override;
    std::uint32_t caps() const override;
    void request_keyframe() override { keyframe_request_ = true; }
    Result<std::optional<EncodedFrame>> poll() override;
    Result<void> flush() override;

  private:
    NvencEncoder() = default;
    Result<void> submit_cpu(const capture::CapturedFrame& frame, std::uint64_t index, bool key);
    Result<void> open_cuda(const ffmpeg::EncoderSettings& settings);
    Result<void> submit_cuda(const capture::CapturedFrame& frame, std::uint64_t index, bool key);

    // Released in reverse order: converter, encoder, CPU frame, CUDA frames
    // context, CUDA device context.
    ffmpeg::BufferPtr cuda_device_;
    ffmpeg::BufferPtr cuda_frames_;
    ffmpeg::FramePtr cpu_frame_;
    ffmpeg::CodecContextPtr ctx_;
    ffmpeg::SwsPtr yuv444_;

    bool stand_in_ = false;
    std::uint64_t frame_counter_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t fps_ = 0;
    bool widen_ = false;
    bool keyframe_request_ = false;
    capture::PixelFormat source_ = capture::PixelFormat::Bgrx;
};

}  // namespace strevalix_host
