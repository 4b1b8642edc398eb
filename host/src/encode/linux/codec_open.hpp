// Opening an FFmpeg encoder from its settings, or the seam's stand-in for
// it.
#pragma once

#include <optional>
#include <string_view>

#include "encode/bitrate_ladder.hpp"
#include "encode/linux/ffmpeg_util.hpp"
#include "encode/linux/stand_in.hpp"

namespace strevalix_host::ffmpeg {

// The seam's answer for these settings (nothing without a seam).
std::optional<StandIn> consult_seam(const EncoderSettings& settings);

// Whether libavcodec has an encoder of this name.
bool has_encoder(std::string_view name);

// Allocates the context for `settings.encoder` (or the stand-in), fills it,
// hands it the hardware references (none for a stand-in, which gets the
// software format instead) and opens it with the private options. Failures:
// "alloc video encoder" over FFmpeg's text, or `open_context` over FFmpeg's
// text with FFmpeg's code.
std::expected<CodecContextPtr, EncoderOpenFailure> open_codec(
    const EncoderSettings& settings, const std::optional<StandIn>& stand_in,
    const BufferPtr& hw_device, const BufferPtr& hw_frames, const std::string& open_context);

// What a stand-in is sent in place of a hardware surface: the surface's
// pixels downloaded to host memory with av_hwframe_transfer_data, with the
// surface's timestamp and picture type. Failure: "av_hwframe_transfer_data
// failed ({code})".
Result<FramePtr> download_surface(const AVFrame& surface);

}  // namespace strevalix_host::ffmpeg
