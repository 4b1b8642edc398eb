/*
 * Opens an FFmpeg NVENC encoder for one fixed size, source format and frame rate, then feeds it
 * frames and hands back packets. Opening turns the request into encoder settings, lets a test seam
 * replace the hardware encoder, prepares the CUDA contexts or the 4:4:4 converter, and opens the
 * codec last, since it needs those contexts. Each submitted frame is checked, numbered and routed
 * by its payload to the CPU or the CUDA path, which must be the one chosen at open. A keyframe
 * request is a flag used up by the next frame of the right size. Packets are fetched separately
 * through poll, and flush sends the end-of-stream marker.
 */
#include "encode/linux/nvenc_encoder.hpp"

#include <cstring>

#include <fmt/format.h>

#include "encode/linux/codec_open.hpp"
#include "encode/linux/pixel_formats.hpp"
#include "strevalix/log.hpp"
#include "util/env_var.hpp"
#include "util/text.hpp"

namespace strevalix_host {

using capture::PixelFormat;
using strevalix::log::kv;

namespace {

constexpr const char* kNvencTarget = "strevalix_host::encode::linux";

// Code 0 stands for a failure that did not come from the codec-open call and so has no FFmpeg code
// for the bit-rate ladder to read.
std::unexpected<EncoderOpenFailure> open_failure(std::string text) {
    return std::unexpected(EncoderOpenFailure{Error(std::move(text)), 0});
}

// Private options, in order.
ffmpeg::Options nvenc_options(const NvencEncoder::Params& p, bool yuv444) {
    // These options serve latency: the fastest preset, ultra-low-latency tuning, constant bit
    // rate, no B-frames and no output delay. With forced-idr, a frame stamped as intra becomes an
    // IDR picture, where a decoder can start afresh.
    ffmpeg::Options options{{"preset", "p1"}, {"tune", "ull"}, {"rc", "cbr"},
                            {"bf", "0"},      {"delay", "0"},  {"forced-idr", "1"}};
    // HEVC carries 4:4:4 in its range extensions profile.
    if (yuv444) options.emplace_back("profile", "rext");
    auto split = env_var("STREVALIX_SPLIT_ENCODE");
    // A value that is not valid UTF-8 counts as unset, so the automatic choice below applies.
    if (split && !text::is_valid_utf8(*split)) split.reset();
    if (split) {
        options.emplace_back("split_encode_mode", *split);
    } else if (p.codec != Codec::H264) {
        // The 64-bit operand comes first so the product cannot wrap at 32 bits. 3840x2160 at 120
        // fps is 995,328,000 pixels per second and stays unsplit; 5120x1440 at 240 fps is
        // 1,769,472,000 and is split.
        const std::uint64_t pix_rate = std::uint64_t{p.width} * p.height * p.fps;
        if (pix_rate > 1'000'000'000ULL) {
            options.emplace_back("split_encode_mode", "2");
            SX_INFO(kNvencTarget, "NVENC: forcing 2-way split encode (high pixel rate)",
                    kv("pix_rate", pix_rate));
        }
    }
    return options;
}

}  // namespace

// Every early return drops the partly built encoder, whose owning members release what was set up
// so far.
std::expected<std::unique_ptr<NvencEncoder>, EncoderOpenFailure> NvencEncoder::open(
    const Params& p) {
    if (p.bit_depth != 8) {
        SX_WARN(kNvencTarget, "Linux NVENC 10-bit not yet wired — encoding 8-bit",
                kv("bit_depth", unsigned{p.bit_depth}));
    }
    // 4:4:4 is honoured for H.265 only. With another codec the request continues as 4:2:0, and
    // caps() then reports no 4:4:4.
    const bool yuv444 = p.yuv444 && p.codec == Codec::H265;
    if (p.cuda_input && yuv444) {
        return open_failure(
            "NVENC 4:4:4 needs CPU RGB frames (the session forces non-zero-copy capture for "
            "4:4:4); got a CUDA frame — capture/encoder negotiation mismatch");
    }
    ffmpeg::prepare_library();
    const std::string name(nvenc_encoder_name(p.codec));
    // This also turns away the 10-bit sources, so the later code can rely on an 8-bit source
    // format.
    const auto input = ffmpeg::nvenc_input_format(p.source);
    if (!input) {
        return open_failure(fmt::format("NVENC cannot take {} frames (no 8-bit input format)",
                                        capture::pixel_format_name(p.source)));
    }

    ffmpeg::EncoderSettings s;
    s.encoder = name;
    s.width = static_cast<int>(p.width);
    s.height = static_cast<int>(p.height);
    s.pix_fmt = yuv444 ? AV_PIX_FMT_YUV444P : *input;
    // One tick is one frame, so the frame index can serve as the timestamp: at 60 fps, index 120
    // is two seconds in.
    s.time_base = AVRational{1, static_cast<int>(p.fps)};
    s.framerate = AVRational{static_cast<int>(p.fps), 1};
    s.bit_rate = static_cast<std::int64_t>(p.bitrate);
    s.rc_max_rate = static_cast<std::int64_t>(p.bitrate);
    // With the default factor of 1.0 the buffer holds one frame's share of the rate: 20 Mbit/s at
    // 60 fps gives about 333,333 bits. This limits how far a single frame can overshoot.
    s.rc_buffer_size = ffmpeg::vbv_buffer_size(p.bitrate, p.fps);
    s.max_b_frames = 0;
    // A negative GOP length asks for no periodic keyframes, leaving later ones to
    // request_keyframe().
    s.gop_size = -1;
    // The colour tags are set where the encoder is given YUV. Packed RGB input leaves them
    // untouched.
    s.bt709_limited = p.source == PixelFormat::Nv12 || yuv444;
    if (p.cuda_input) {
        s.pix_fmt = AV_PIX_FMT_CUDA;
        // The dereference holds because each source that passed the input-format check above also
        // has a surface format.
        s.sw_format = *ffmpeg::nvenc_cuda_surface_format(p.source);
    }
    s.options = nvenc_options(p, yuv444);

    std::unique_ptr<NvencEncoder> enc(new NvencEncoder());
    const auto stand_in = ffmpeg::consult_seam(s);
    if (!stand_in && !ffmpeg::has_encoder(name)) {
        return open_failure(name + " not built into libavcodec");
    }
    enc->stand_in_ = stand_in.has_value();
    if (p.cuda_input) {
        if (auto cuda = enc->open_cuda(s); !cuda) {
            return std::unexpected(EncoderOpenFailure{std::move(cuda.error()), 0});
        }
    }
    if (yuv444) {
        const auto from = ffmpeg::packed_rgb_format(p.source);
        if (!from) {
            return open_failure(
                fmt::format("NVENC 4:4:4 CPU-input path supports packed RGB/BGR only; got {}",
                            capture::pixel_format_name(p.source)));
        }
        enc->yuv444_ = ffmpeg::rgb_to_yuv_converter(s.width, s.height, *from, AV_PIX_FMT_YUV444P);
        if (!enc->yuv444_) return open_failure("sws_getContext(RGB→YUV444P) failed");
    }
    auto ctx = ffmpeg::open_codec(
        s, stand_in, enc->cuda_device_, enc->cuda_frames_,
        fmt::format("open {} ({}x{}@{}, {} bps)", name, p.width, p.height, p.fps, p.bitrate));
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    enc->ctx_ = std::move(*ctx);
    // CPU mode allocates one frame and reuses it for every submit. CUDA mode leaves it null, and
    // submit_cpu checks for that.
    if (!p.cuda_input) {
        enc->cpu_frame_.reset(av_frame_alloc());
        if (!enc->cpu_frame_) return open_failure("av_frame_alloc failed");
        enc->cpu_frame_->format = s.pix_fmt;
        enc->cpu_frame_->width = s.width;
        enc->cpu_frame_->height = s.height;
        if (const int rc = av_frame_get_buffer(enc->cpu_frame_.get(), 32); rc < 0) {
            return open_failure(fmt::format("av_frame_get_buffer failed ({})", rc));
        }
    }
    enc->width_ = p.width;
    enc->height_ = p.height;
    enc->fps_ = p.fps;
    enc->source_ = p.source;
    // Three-byte sources need a padding byte for the bgr0/rgb0 input. The 4:4:4 path does not,
    // since swscale reads three-byte rows directly.
    enc->widen_ = !p.cuda_input && !yuv444 && capture::packed_bytes_per_pixel(p.source) == 3;
    return enc;
}

std::uint32_t NvencEncoder::caps() const {
    return yuv444_ ? kCapsYuv444 : 0;
}

// The size check comes first, so a frame of the wrong size uses up neither an index nor a pending
// keyframe request.
Result<void> NvencEncoder::submit(const capture::CapturedFrame& frame) {
    if (frame.width != width_ || frame.height != height_) {
        return errf("captured frame {}x{} != encoder {}x{}", frame.width, frame.height, width_,
                    height_);
    }
    const std::uint64_t index = frame_counter_++;
    // Reads and clears the request in one step, so one request marks one frame.
    const bool key = std::exchange(keyframe_request_, false);
    switch (frame.kind()) {
        case capture::PayloadKind::Dmabuf:
            return err("NVENC got a VAAPI dmabuf frame — capture/encoder backend mismatch");
        case capture::PayloadKind::Cuda:
            return submit_cuda(frame, index, key);
        case capture::PayloadKind::Cpu:
            return submit_cpu(frame, index, key);
    }
    return err("unknown frame payload");
}

// Copies or converts tightly packed rows into the reused frame, stamps it and sends it.
Result<void> NvencEncoder::submit_cpu(const capture::CapturedFrame& frame, std::uint64_t index,
                                      bool key) {
    if (frame.format != source_) {
        return errf("captured format {} != encoder source {}",
                    capture::pixel_format_name(frame.format), capture::pixel_format_name(source_));
    }
    const auto& bytes = *frame.cpu();
    const bool nv12 = source_ == PixelFormat::Nv12;
    // The encoder opens for Nv12 and the packed formats only.
    const std::size_t row =
        nv12 ? width_ : std::size_t{width_} * capture::packed_bytes_per_pixel(source_);
    // The length is checked before any read. For 1920x1080, Nv12 needs 2,073,600 + 1,036,800 =
    // 3,110,400 bytes and a four-byte format needs 7680 * 1080 = 8,294,400.
    const std::size_t needed =
        nv12 ? std::size_t{width_} * height_ + std::size_t{width_} * (height_ / 2) : row * height_;
    if (bytes.size() < needed) {
        return errf("captured buffer {} bytes < required {}", bytes.size(), needed);
    }
    if (!cpu_frame_) return err("CPU frame missing (encoder opened in CUDA mode)");
    AVFrame* f = cpu_frame_.get();
    // The encoder may still hold a reference to the previous picture. This gives the frame a
    // buffer of its own in that case, so writing does not alter a picture still being encoded.
    if (const int rc = av_frame_make_writable(f); rc < 0) {
        return err(
            Error(ffmpeg::error_text(rc)).context(yuv444_ ? "send_frame(444)" : "send_frame"));
    }
    const std::uint8_t* src = bytes.data();
    if (yuv444_) {
        const std::uint8_t* planes[1] = {src};
        const int strides[1] = {static_cast<int>(row)};
        const int rc = sws_scale(yuv444_.get(), planes, strides, 0, static_cast<int>(height_),
                                 f->data, f->linesize);
        if (rc < 0) return errf("sws_scale(RGB→YUV444P) failed ({})", rc);
        ffmpeg::stamp(f, index, key);
        if (const int s = avcodec_send_frame(ctx_.get(), f); s < 0) {
            return err(Error(ffmpeg::error_text(s)).context("send_frame(444)"));
        }
        return {};
    }
    for (std::uint32_t y = 0; y < height_; ++y) {
        const std::uint8_t* in = src + y * row;
        // FFmpeg may pad its rows, so the output advances by linesize while the input advances by
        // the tight row length.
        std::uint8_t* out = f->data[0] + std::size_t(y) * f->linesize[0];
        if (widen_) {
            for (std::uint32_t x = 0; x < width_; ++x) {
                out[4 * x] = in[3 * x];
                out[4 * x + 1] = in[3 * x + 1];
                out[4 * x + 2] = in[3 * x + 2];
                // The fourth byte is padding in bgr0 and rgb0; it is zeroed so no stale data stays
                // in the reused frame.
                out[4 * x + 3] = 0;
            }
        } else {
            std::memcpy(out, in, row);
        }
    }
    if (nv12) {
        // The interleaved chroma follows the last luma row directly and has the same row length,
        // with half as many rows.
        const std::uint8_t* chroma = src + row * height_;
        for (std::uint32_t y = 0; y < height_ / 2; ++y) {
            std::memcpy(f->data[1] + std::size_t(y) * f->linesize[1], chroma + y * row, row);
        }
    }
    // Stamped on every submit, because the reused frame still carries the previous index and
    // picture type.
    ffmpeg::stamp(f, index, key);
    if (const int s = avcodec_send_frame(ctx_.get(), f); s < 0) {
        return err(Error(ffmpeg::error_text(s)).context("send_frame"));
    }
    return {};
}

Result<std::optional<EncodedFrame>> NvencEncoder::poll() {
    return ffmpeg::receive(ctx_.get(), fps_);
}

Result<void> NvencEncoder::flush() {
    return ffmpeg::send_eof(ctx_.get());
}

}  // namespace strevalix_host
