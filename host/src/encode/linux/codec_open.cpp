#include "encode/linux/codec_open.hpp"

#include <string>

#include <fmt/format.h>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
}

namespace strevalix_host::ffmpeg {

namespace {

struct DictFree {
    // av_dict_free wants the address of the pointer and nulls it; here that is the by-value
    // parameter.
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

}  // namespace

std::optional<StandIn> consult_seam(const EncoderSettings& settings) {
    if (EncoderSeam* seam = encoder_seam()) return seam->opening(settings);
    return std::nullopt;
}

bool has_encoder(std::string_view name) {
    return avcodec_find_encoder_by_name(std::string(name).c_str()) != nullptr;
}

std::expected<CodecContextPtr, EncoderOpenFailure> open_codec(
    const EncoderSettings& settings, const std::optional<StandIn>& stand_in,
    const BufferPtr& hw_device, const BufferPtr& hw_frames, const std::string& open_context) {
    const std::string name = stand_in ? stand_in->encoder : settings.encoder;
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr) {
        // Code 0 keeps the ladder from retrying, since a lower rate cannot supply a missing
        // encoder.
        return std::unexpected(EncoderOpenFailure{Error(name + " not built into libavcodec"), 0});
    }
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || codec->type != AVMEDIA_TYPE_VIDEO) {
        // The text may be that of EINVAL, yet the code stays 0 so that this is not taken for a
        // refused bit rate.
        return std::unexpected(
            EncoderOpenFailure{Error(error_text(ctx ? AVERROR(EINVAL) : AVERROR(ENOMEM)))
                                   .context("alloc video encoder"),
                               0});
    }
    // Runs before the lines below, so the pixel format and hardware references set there win.
    settings.apply(ctx.get());
    if (stand_in) {
        if (settings.sw_format != AV_PIX_FMT_NONE) ctx->pix_fmt = settings.sw_format;
    } else {
        // Adds a reference that the context owns and drops when freed; the caller's own stays
        // valid.
        if (hw_device) ctx->hw_device_ctx = av_buffer_ref(hw_device.get());
        if (hw_frames) ctx->hw_frames_ctx = av_buffer_ref(hw_frames.get());
    }
    AVDictionary* raw = nullptr;
    for (const auto& [key, value] : stand_in ? stand_in->options : settings.options) {
        av_dict_set(&raw, key.c_str(), value.c_str(), 0);
    }
    std::unique_ptr<AVDictionary, DictFree> options(raw);
    // avcodec_open2 frees the dictionary it is given and leaves one with the unused options in its
    // place, so ownership is released before the call and the new pointer taken back after it, on
    // failure too.
    AVDictionary* opts = options.release();
    const int rc = avcodec_open2(ctx.get(), codec, &opts);
    options.reset(opts);
    if (rc < 0) {
        return std::unexpected(EncoderOpenFailure{Error(error_text(rc)).context(open_context), rc});
    }
    return ctx;
}

Result<FramePtr> download_surface(const AVFrame& surface) {
    FramePtr host(av_frame_alloc());
    if (!host) return err("av_frame_alloc failed");
    // The new frame has no format or buffers, so FFmpeg picks a format the surface can be
    // downloaded to and allocates them.
    if (const int rc = av_hwframe_transfer_data(host.get(), &surface, 0); rc < 0) {
        return err(fmt::format("av_hwframe_transfer_data failed ({})", rc));
    }
    // The transfer moves pixels only; without this the timestamp and picture type would be lost.
    if (const int rc = av_frame_copy_props(host.get(), &surface); rc < 0) {
        return err(fmt::format("av_frame_copy_props failed ({})", rc));
    }
    return host;
}

}  // namespace strevalix_host::ffmpeg
