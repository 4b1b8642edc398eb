/*
 * Copies prepared settings into an FFmpeg encoder context and holds the process-wide pointer to
 * the test seam, which it does not own.
 */
#include "encode/linux/stand_in.hpp"

#include <atomic>

namespace strevalix_host::ffmpeg {

namespace {
// Atomic, so the pointer can be installed and read from different threads.
std::atomic<EncoderSeam*> g_seam{nullptr};
}

void EncoderSettings::apply(AVCodecContext* ctx) const {
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = pix_fmt;
    ctx->time_base = time_base;
    ctx->framerate = framerate;
    ctx->bit_rate = bit_rate;
    ctx->rc_max_rate = rc_max_rate;
    ctx->rc_buffer_size = rc_buffer_size;
    ctx->max_b_frames = max_b_frames;
    ctx->gop_size = gop_size;
    // When unset, the context keeps its own colour defaults.
    if (bt709_limited) {
        ctx->color_primaries = AVCOL_PRI_BT709;
        ctx->color_trc = AVCOL_TRC_BT709;
        ctx->colorspace = AVCOL_SPC_BT709;
        ctx->color_range = AVCOL_RANGE_MPEG;
    }
}

void set_encoder_seam(EncoderSeam* seam) {
    g_seam.store(seam);
}

EncoderSeam* encoder_seam() {
    return g_seam.load();
}

}  // namespace strevalix_host::ffmpeg
