/*
 * Shared helpers around FFmpeg: references, error text, log level, rate buffer size, colour
 * conversion, and the timestamp and packet steps of encoding. A frame is stamped with its index as
 * pts, and receive later turns the packet's pts back into nanoseconds, so the codec's time base
 * has to count frames. After send_eof, receive is called until it returns none.
 */
#include "encode/linux/ffmpeg_util.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "util/env_var.hpp"

namespace strevalix_host::ffmpeg {

BufferPtr ref(const BufferPtr& r) {
    // Takes a further reference to the same buffer, not a copy of its contents; null in gives null
    // out.
    return BufferPtr(r ? av_buffer_ref(r.get()) : nullptr);
}

std::string error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buf, sizeof buf) < 0) return "Error number " + std::to_string(code);
    return buf;
}

// The level is process-wide, so other threads' FFmpeg messages are affected too while the guard
// lives.
LogLevelGuard::LogLevelGuard(int level) : saved_(av_log_get_level()) {
    av_log_set_level(level);
}

LogLevelGuard::~LogLevelGuard() {
    av_log_set_level(saved_);
}

void prepare_library() {
    avdevice_register_all();
    if (env_var("STREVALIX_FFMPEG_DEBUG")) av_log_set_level(AV_LOG_DEBUG);
}

namespace {

// The text as a finite 32-bit float greater than 0.
std::optional<float> positive_factor(const std::string& text) {
    float v = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    // The whole text must be the number: "1.5x" and an empty text are rejected, as are "0", "inf"
    // and "nan".
    if (ec != std::errc() || p != end || !std::isfinite(v) || !(v > 0)) return std::nullopt;
    return v;
}

}  // namespace

int vbv_buffer_size(std::uint64_t bitrate, std::uint32_t fps,
                    const std::optional<std::string>& frames) {
    double factor = 1.0;
    if (frames) {
        // An unusable factor is ignored and one frame's worth of bits is kept.
        if (auto f = positive_factor(*frames)) factor = *f;
    }
    const double size = static_cast<double>(bitrate) /
                        static_cast<double>(std::max<std::uint32_t>(fps, 1)) * factor;
    // 20 Mbit/s at 60 fps gives 333333 bits, or 500000 with a factor of 1.5. The clamp comes
    // before the cast because converting a double beyond int's range is undefined.
    return static_cast<int>(std::clamp(size, 1.0, 2147483647.0));
}

int vbv_buffer_size(std::uint64_t bitrate, std::uint32_t fps) {
    return vbv_buffer_size(bitrate, fps, env_var("STREVALIX_VBV_FRAMES"));
}

SwsPtr rgb_to_yuv_converter(int width, int height, AVPixelFormat from, AVPixelFormat to) {
    // Both sizes are the same, so nothing is scaled; a failed allocation is handed on as null for
    // the caller to check.
    SwsPtr sws(sws_getContext(width, height, from, width, height, to, SWS_POINT, nullptr, nullptr,
                              nullptr));
    if (!sws) return sws;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range input, limited-range BT.709 output. The last three values are neutral: brightness
    // 0, contrast and saturation 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(sws.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    return sws;
}

void stamp(AVFrame* frame, std::uint64_t index, bool key) {
    frame->pts = static_cast<std::int64_t>(index);
    frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
}

Result<std::optional<EncodedFrame>> receive(AVCodecContext* ctx, std::uint32_t fps) {
    PacketPtr packet(av_packet_alloc());
    if (!packet) return err(Error("Cannot allocate memory").context("receive_packet"));
    const int rc = avcodec_receive_packet(ctx, packet.get());
    // Neither is a failure: EAGAIN means more input is needed, EOF that the encoder is drained.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::optional<EncodedFrame>();
    if (rc < 0) return err(Error(error_text(rc)).context("receive_packet"));
    EncodedFrame out;
    if (packet->size > 0) out.data.assign(packet->data, packet->data + packet->size);
    // A missing timestamp is a large negative number in FFmpeg, so it becomes 0 here instead of a
    // huge unsigned value.
    const std::uint64_t pts = packet->pts > 0 ? static_cast<std::uint64_t>(packet->pts) : 0;
    // Multiplying first keeps the fraction of a second: pts 90 at 60 fps gives 1500000000 ns. An
    // fps of 0 counts as 1.
    out.pts_ns = pts * 1'000'000'000ULL / std::max<std::uint32_t>(fps, 1);
    out.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    return std::optional<EncodedFrame>(std::move(out));
}

Result<void> send_eof(AVCodecContext* ctx) {
    // A null frame puts the encoder into draining mode, after which it takes no more frames.
    const int rc = avcodec_send_frame(ctx, nullptr);
    if (rc < 0) return err(Error(error_text(rc)).context("send_eof"));
    return {};
}

}  // namespace strevalix_host::ffmpeg
