#include "encode/linux/vaapi_encoder.hpp"

#include <fmt/format.h>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
}

#include "encode/linux/codec_open.hpp"
#include "encode/linux/pixel_formats.hpp"
#include "strevalix/log.hpp"
#include "util/env_var.hpp"
#include "util/text.hpp"

namespace strevalix_host {

using capture::PixelFormat;
using strevalix::log::kv;

namespace {

constexpr const char* kVaapiTarget = "strevalix_host::encode::vaapi";

}  // namespace

std::string render_node() {
    auto node = env_var("STREVALIX_RENDER_NODE");
    // The path reaches FFmpeg through c_str(), where an embedded NUL would cut it short, so such a
    // value falls back to the default node.
    if (node && text::is_valid_utf8(*node) && node->find('\0') == std::string::npos) return *node;
    return "/dev/dri/renderD128";
}

Result<VaapiHw> VaapiHw::create(std::uint32_t width, std::uint32_t height, int pool_size) {
    const std::string node = render_node();
    AVBufferRef* device = nullptr;
    if (const int rc =
            av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
        rc < 0) {
        return errf("no VAAPI device ({:?}): {}", node, ffmpeg::error_text(rc));
    }
    // From here hw owns the device reference, so each early return below releases it.
    VaapiHw hw;
    hw.device.reset(device);
    hw.frames.reset(av_hwframe_ctx_alloc(hw.device.get()));
    if (!hw.frames) return err("av_hwframe_ctx_alloc(VAAPI) failed");
    auto* fc = reinterpret_cast<AVHWFramesContext*>(hw.frames->data);
    // These fields must be set before av_hwframe_ctx_init(), which builds the pool from them:
    // surfaces live in VAAPI memory and hold NV12 pixels.
    fc->format = AV_PIX_FMT_VAAPI;
    fc->sw_format = AV_PIX_FMT_NV12;
    fc->width = static_cast<int>(width);
    fc->height = static_cast<int>(height);
    fc->initial_pool_size = pool_size;
    if (const int rc = av_hwframe_ctx_init(hw.frames.get()); rc < 0) {
        return errf("av_hwframe_ctx_init(VAAPI) failed ({})", ffmpeg::error_text(rc));
    }
    return hw;
}

// The stream's size and rate become codec settings tuned for low delay. Probe and real encoder
// both take them from here, so a codec is probed with the same options it later runs with.
ffmpeg::EncoderSettings vaapi_settings(Codec codec, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t fps, std::uint64_t bitrate) {
    ffmpeg::EncoderSettings s;
    s.encoder = std::string(vaapi_encoder_name(codec));
    s.width = static_cast<int>(width);
    s.height = static_cast<int>(height);
    s.pix_fmt = AV_PIX_FMT_VAAPI;
    s.sw_format = AV_PIX_FMT_NV12;
    // One tick is one frame: at 60 fps the time base is 1/60 s and the frame rate 60/1.
    s.time_base = AVRational{1, static_cast<int>(fps)};
    s.framerate = AVRational{static_cast<int>(fps), 1};
    s.bit_rate = static_cast<std::int64_t>(bitrate);
    // A peak rate equal to the target asks for a constant bit rate; the buffer size bounds how far
    // single frames may stray from it.
    s.rc_max_rate = static_cast<std::int64_t>(bitrate);
    s.rc_buffer_size = ffmpeg::vbv_buffer_size(bitrate, fps);
    // Without B-frames no frame waits for a later one, so packets come out in input order.
    s.max_b_frames = 0;
    // The largest int as GOP length means practically no periodic keyframes; after the first, they
    // come from request_keyframe().
    s.gop_size = 2147483647;
    s.bt709_limited = true;
    // A depth of one keeps the encoder from queuing several frames in parallel, which would add
    // delay.
    s.options = {{"async_depth", "1"}};
    return s;
}

Result<ffmpeg::CodecContextPtr> open_vaapi_encoder(Codec codec, const ffmpeg::EncoderSettings& s,
                                                   const std::optional<ffmpeg::StandIn>& stand_in,
                                                   const ffmpeg::BufferPtr& device,
                                                   const ffmpeg::BufferPtr& frames) {
    if (!stand_in && !ffmpeg::has_encoder(s.encoder)) {
        return errf("{} not built into libavcodec (no VAAPI encoder for {})", s.encoder,
                    codec_name(codec));
    }
    auto ctx = ffmpeg::open_codec(s, stand_in, device, frames,
                                  fmt::format("open {} ({}x{}@{}, {} bps)", s.encoder, s.width,
                                              s.height, s.framerate.num, s.bit_rate));
    if (!ctx) return err(std::move(ctx.error().error));
    return std::move(*ctx);
}

// Opens a small encoder and drops it again; no frame is encoded. A missing device and a codec that
// will not open both give false, without a reason.
bool probe_can_encode(Codec codec) {
    avdevice_register_all();
    ffmpeg::LogLevelGuard quiet(AV_LOG_FATAL);
    const auto s = vaapi_settings(codec, 640, 480, 30, 2'000'000);
    const auto stand_in = ffmpeg::consult_seam(s);
    ffmpeg::BufferPtr device;
    ffmpeg::BufferPtr frames;
    if (!stand_in) {
        auto hw = VaapiHw::create(640, 480, 2);
        if (!hw) return false;
        device = std::move(hw->device);
        frames = std::move(hw->frames);
    }
    return open_vaapi_encoder(codec, s, stand_in, device, frames).has_value();
}

Result<std::unique_ptr<VaapiEncoder>> VaapiEncoder::open(Codec codec, PixelFormat source,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps, std::uint64_t bitrate,
                                                         std::uint8_t bit_depth, bool yuv444) {
    // Unsupported depth or chroma does not fail the open: the stream goes on as 8-bit 4:2:0 and
    // the log says so.
    if (bit_depth != 8) {
        SX_WARN(kVaapiTarget, "VAAPI 10-bit not yet wired — encoding 8-bit",
                kv("bit_depth", unsigned{bit_depth}));
    }
    if (yuv444) SX_WARN(kVaapiTarget, "VAAPI 4:4:4 encode not implemented — encoding 4:2:0");
    ffmpeg::prepare_library();
    if (!ffmpeg::packed_rgb_format(source)) {
        return errf("VAAPI CPU-input path supports packed RGB/BGR only; got {}",
                    capture::pixel_format_name(source));
    }
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<VaapiEncoder> enc(new VaapiEncoder());
    enc->bitrate_ = bitrate;
    enc->width_ = width;
    enc->height_ = height;
    enc->fps_ = fps;
    enc->codec_ = codec;
    enc->source_ = source;
    return enc;
}

// Once a path is built, the argument no longer matters and this succeeds even for the other kind
// of frame. Callers must therefore check which alternative inner_ holds.
Result<void> VaapiEncoder::ensure_inner(bool dmabuf) {
    if (!std::holds_alternative<std::monostate>(inner_)) return {};
    return dmabuf ? build_dmabuf_inner() : build_cpu_inner();
}

Result<void> VaapiEncoder::build_cpu_inner() {
    const auto from = ffmpeg::packed_rgb_format(source_);
    if (!from) {
        return errf("VAAPI CPU-input path supports packed RGB/BGR only; got {}",
                    capture::pixel_format_name(source_));
    }
    // Everything is assembled in a local and moved into inner_ only at the end. A failure on the
    // way frees the parts and leaves inner_ empty, so the next CPU frame tries again.
    CpuInner inner;
    const auto s = vaapi_settings(codec_, width_, height_, fps_, bitrate_);
    const auto stand_in = ffmpeg::consult_seam(s);
    inner.stand_in = stand_in.has_value();
    if (!stand_in) {
        auto hw = VaapiHw::create(width_, height_, 16);
        if (!hw) return err(std::move(hw.error()));
        inner.hw = std::move(*hw);
    }
    auto ctx = open_vaapi_encoder(codec_, s, stand_in, inner.hw.device, inner.hw.frames);
    if (!ctx) return err(std::move(ctx.error()));
    inner.ctx = std::move(*ctx);
    inner.sws = ffmpeg::rgb_to_yuv_converter(s.width, s.height, *from, AV_PIX_FMT_NV12);
    if (!inner.sws) return err("sws_getContext(RGB→NV12) failed");
    inner.host.reset(av_frame_alloc());
    if (!inner.host) return err("av_frame_alloc(NV12) failed");
    // av_frame_get_buffer() sizes the planes from format, width and height, so they come first;
    // alignment 0 lets FFmpeg choose.
    inner.host->format = AV_PIX_FMT_NV12;
    inner.host->width = s.width;
    inner.host->height = s.height;
    if (av_frame_get_buffer(inner.host.get(), 0) < 0)
        return err("av_frame_get_buffer(NV12) failed");
    inner_ = std::move(inner);
    SX_INFO(
        kVaapiTarget,
        fmt::format("VAAPI encode active ({}x{}@{}, CPU→NV12 upload path)", width_, height_, fps_),
        kv("encoder", s.encoder));
    return {};
}

Result<void> VaapiEncoder::submit(const capture::CapturedFrame& frame) {
    // A frame of the wrong size is refused before the counter and the keyframe request are
    // touched, so both carry over to the next frame.
    if (frame.width != width_ || frame.height != height_) {
        return errf("captured frame {}x{} != encoder {}x{}", frame.width, frame.height, width_,
                    height_);
    }
    const std::uint64_t index = frame_counter_++;
    // Reading the request also clears it, so one request marks one frame, however often it was
    // made before.
    const bool key = std::exchange(keyframe_request_, false);
    switch (frame.kind()) {
        case capture::PayloadKind::Cpu:
            return submit_cpu(frame, index, key);
        case capture::PayloadKind::Dmabuf:
            return submit_dmabuf(frame, index, key);
        case capture::PayloadKind::Cuda:
            return err(
                "VAAPI encoder received a CUDA frame — that payload is NVENC-only; unset "
                "STREVALIX_ZEROCOPY or don't force STREVALIX_ENCODER=vaapi on an NVIDIA host");
    }
    return err("unknown frame payload");
}

Result<void> VaapiEncoder::submit_cpu(const capture::CapturedFrame& frame, std::uint64_t index,
                                      bool key) {
    if (auto built = ensure_inner(false); !built) return built;
    auto* inner = std::get_if<CpuInner>(&inner_);
    // ensure_inner() leaves an existing dmabuf path in place, so a CPU frame arriving after it
    // ends here.
    if (inner == nullptr) return err("VAAPI encoder built for dmabuf got a CPU frame");
    if (frame.format != source_) {
        return errf("captured format {} != encoder source {}",
                    capture::pixel_format_name(frame.format), capture::pixel_format_name(source_));
    }
    // Rows are taken as tightly packed, with 3 bytes per pixel for Rgb and Bgr and 4 otherwise. A
    // 1920x1080 frame with 4 bytes has rows of 7680 bytes and needs at least 8294400 bytes; a
    // shorter buffer would be read past its end.
    const std::size_t row =
        std::size_t{width_} * (source_ == PixelFormat::Rgb || source_ == PixelFormat::Bgr ? 3 : 4);
    const auto& bytes = *frame.cpu();
    if (bytes.size() < row * height_) return err("captured buffer too small");
    AVFrame* host = inner->host.get();
    if (av_frame_make_writable(host) < 0) return err("sws_scale RGB→NV12 failed");
    const std::uint8_t* planes[1] = {bytes.data()};
    const int strides[1] = {static_cast<int>(row)};
    if (sws_scale(inner->sws.get(), planes, strides, 0, static_cast<int>(height_), host->data,
                  host->linesize) < 0) {
        return err("sws_scale RGB→NV12 failed");
    }
    if (inner->stand_in) {
        // No device: the stand-in encodes the host frame the surface would
        // have been uploaded from.
        ffmpeg::stamp(host, index, key);
        if (const int rc = avcodec_send_frame(inner->ctx.get(), host); rc < 0) {
            return errf("avcodec_send_frame(VAAPI) failed ({})", ffmpeg::error_text(rc));
        }
        return {};
    }
    // Each frame gets its own pool surface. The codec takes its own reference on sending, so
    // dropping ours on return does not pull the surface away while it is being encoded.
    ffmpeg::FramePtr surface(av_frame_alloc());
    if (!surface) return err("av_frame_alloc(hw) failed");
    if (av_hwframe_get_buffer(inner->hw.frames.get(), surface.get(), 0) < 0) {
        return err("av_hwframe_get_buffer(VAAPI) failed");
    }
    if (av_hwframe_transfer_data(surface.get(), host, 0) < 0) {
        return err("av_hwframe_transfer_data(→VAAPI) failed");
    }
    // The index and key mark go on the surface, not on the host frame, because the surface is what
    // the codec receives.
    ffmpeg::stamp(surface.get(), index, key);
    if (const int rc = avcodec_send_frame(inner->ctx.get(), surface.get()); rc < 0) {
        return errf("avcodec_send_frame(VAAPI) failed ({})", ffmpeg::error_text(rc));
    }
    return {};
}

// Borrowed pointer to the active path's codec, or null before a path is built. On null, poll()
// reports no packet and flush() succeeds without doing anything.
AVCodecContext* VaapiEncoder::context() const {
    if (const auto* cpu = std::get_if<CpuInner>(&inner_)) return cpu->ctx.get();
    if (const auto* dma = std::get_if<DmabufInner>(&inner_)) return dma->ctx.get();
    return nullptr;
}

Result<std::optional<EncodedFrame>> VaapiEncoder::poll() {
    AVCodecContext* ctx = context();
    if (ctx == nullptr) return std::optional<EncodedFrame>();
    return ffmpeg::receive(ctx, fps_);
}

Result<void> VaapiEncoder::flush() {
    AVCodecContext* ctx = context();
    if (ctx == nullptr) return {};
    return ffmpeg::send_eof(ctx);
}

}  // namespace strevalix_host
