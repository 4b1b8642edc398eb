// Small pieces shared by the FFmpeg encoders: owners of FFmpeg objects,
// error texts, the library log level, the rate-control buffer size and the
// packet pump.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "encode/encoder.hpp"
#include "error.hpp"

namespace strevalix_host::ffmpeg {

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BufferUnref {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct GraphFree {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphFree>;

// A new reference to `ref` (null for null).
BufferPtr ref(const BufferPtr& ref);

// FFmpeg's text for an error code ("Invalid argument", ...).
std::string error_text(int code);

// Lowers (or raises) the process-wide FFmpeg log level for its lifetime.
class LogLevelGuard {
  public:
    explicit LogLevelGuard(int level);
    ~LogLevelGuard();
    LogLevelGuard(const LogLevelGuard&) = delete;
    LogLevelGuard& operator=(const LogLevelGuard&) = delete;

  private:
    int saved_;
};

// avdevice_register_all, then the debug log level when
// "STREVALIX_FFMPEG_DEBUG" is present.
void prepare_library();

// Rate-control buffer size in bits: bitrate / max(fps, 1) × the factor of
// "STREVALIX_VBV_FRAMES" (default 1.0), clamped to 1 .. 2^31 - 1.
int vbv_buffer_size(std::uint64_t bitrate, std::uint32_t fps);
// The same with the factor's text given (nothing: unset).
int vbv_buffer_size(std::uint64_t bitrate, std::uint32_t fps,
                    const std::optional<std::string>& frames);

// A point-sampling converter between two formats of the same size, with
// BT.709 coefficients, full-range input and limited-range output; null when
// swscale refuses.
SwsPtr rgb_to_yuv_converter(int width, int height, AVPixelFormat from, AVPixelFormat to);

// Stamps a frame with its index and, for a requested keyframe, the intra
// picture type.
void stamp(AVFrame* frame, std::uint64_t index, bool key);

// Receives one packet from an opened encoder: an access unit, none on
// EAGAIN or end of stream, else an error under "receive_packet".
Result<std::optional<EncodedFrame>> receive(AVCodecContext* ctx, std::uint32_t fps);

// Sends the end-of-stream marker; an error under "send_eof".
Result<void> send_eof(AVCodecContext* ctx);

}  // namespace strevalix_host::ffmpeg
