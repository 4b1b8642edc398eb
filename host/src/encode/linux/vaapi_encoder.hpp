// The VAAPI encoder on FFmpeg ("h264_vaapi", "hevc_vaapi", "av1_vaapi") on
// a DRM render node. The first submitted frame picks the input path for the
// encoder's life: dmabuf frames are imported and converted to NV12 on the
// GPU by a filter graph; CPU frames are converted with swscale and uploaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "capture/pixel_format.hpp"
#include "encode/codec.hpp"
#include "encode/encoder.hpp"
#include "encode/linux/ffmpeg_util.hpp"
#include "encode/linux/stand_in.hpp"

namespace strevalix_host {

// "STREVALIX_RENDER_NODE" when set to valid text, else "/dev/dri/renderD128".
std::string render_node();

// A VAAPI device context on the render node and a frames context of NV12
// surfaces on it.
struct VaapiHw {
    ffmpeg::BufferPtr device;
    ffmpeg::BufferPtr frames;

    static Result<VaapiHw> create(std::uint32_t width, std::uint32_t height, int pool_size);
};

// What the VAAPI encoder of a codec is opened with.
ffmpeg::EncoderSettings vaapi_settings(Codec codec, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t fps, std::uint64_t bitrate);

// Opens the codec's VAAPI encoder on the device and frames contexts (or the
// stand-in given for it).
Result<ffmpeg::CodecContextPtr> open_vaapi_encoder(Codec codec, const ffmpeg::EncoderSettings& s,
                                                   const std::optional<ffmpeg::StandIn>& stand_in,
                                                   const ffmpeg::BufferPtr& device,
                                                   const ffmpeg::BufferPtr& frames);

// Whether the VAAPI device encodes the codec (opens it at 640 × 480 with the
// FFmpeg log level lowered; the level is restored).
bool probe_can_encode(Codec codec);

class VaapiEncoder final : public Encoder {
  public:
    static Result<std::unique_ptr<VaapiEncoder>> open(Codec codec, capture::PixelFormat source,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t fps, std::uint64_t bitrate,
                                                      std::uint8_t bit_depth, bool yuv444);

    Result<void> submit(const capture::CapturedFrame& frame) override;
    void request_keyframe() override { keyframe_request_ = true; }
    Result<std::optional<EncodedFrame>> poll() override;
    Result<void> flush() override;

  private:
    struct CpuInner {
        VaapiHw hw;
        ffmpeg::CodecContextPtr ctx;
        ffmpeg::SwsPtr sws;
        ffmpeg::FramePtr host;  // NV12, reused
        bool stand_in = false;
    };
    struct DmabufInner {
        ffmpeg::BufferPtr drm_device;
        ffmpeg::BufferPtr vaapi_device;
        ffmpeg::BufferPtr drm_frames;
        ffmpeg::GraphPtr graph;
        AVFilterContext* in = nullptr;
        AVFilterContext* out = nullptr;
        ffmpeg::CodecContextPtr ctx;
        std::uint32_t fourcc = 0;
        // Stand-in only: the dmabuf read back and converted on the CPU.
        bool stand_in = false;
        ffmpeg::SwsPtr sws;
        ffmpeg::FramePtr host;
    };

    VaapiEncoder() = default;
    Result<void> ensure_inner(bool dmabuf);
    Result<void> build_cpu_inner();
    Result<void> build_dmabuf_inner();
    Result<void> submit_cpu(const capture::CapturedFrame& frame, std::uint64_t index, bool key);
    Result<void> submit_dmabuf(const capture::CapturedFrame& frame, std::uint64_t index, bool key);
    AVCodecContext* context() const;

    std::variant<std::monostate, CpuInner, DmabufInner> inner_;
    std::uint64_t bitrate_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t fps_ = 0;
    Codec codec_ = Codec::H265;
    capture::PixelFormat source_ = capture::PixelFormat::Bgrx;
    std::uint64_t frame_counter_ = 0;
    bool keyframe_request_ = false;
};

}  // namespace strevalix_host
