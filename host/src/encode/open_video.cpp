/*
 * Checks a stream's request, settles what can be encoded and returns a ready encoder behind the
 * common Encoder interface. open_video() adds the configured encoder word and the NVIDIA check,
 * then passes control to open_video_for(), which validates, adjusts a copy of the request and
 * picks the backend. NVENC is opened through the bit-rate ladder, VAAPI directly at the requested
 * rate.
 */
#include "encode/open_video.hpp"

#include "config.hpp"
#include "encode/bitrate_ladder.hpp"
#include "encode/encoder_choice.hpp"
#include "encode/linux/nvenc_encoder.hpp"
#include "encode/linux/vaapi_encoder.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host {

Result<std::unique_ptr<Encoder>> open_video(Codec codec, capture::PixelFormat source,
                                            std::uint32_t width, std::uint32_t height,
                                            std::uint32_t fps, std::uint64_t bitrate,
                                            bool cuda_input, std::uint8_t bit_depth, bool yuv444) {
    return open_video_for(
        VideoRequest{codec, source, width, height, fps, bitrate, cuda_input, bit_depth, yuv444},
        CFG->encoder, nvidia_present());
}

Result<std::unique_ptr<Encoder>> open_video_for(const VideoRequest& request,
                                                std::string_view encoder_word, bool nvidia) {
    if (auto dims = validate_dimensions(request.codec, request.width, request.height); !dims) {
        return err(std::move(dims.error()));
    }
    // Zero must not get through: the VAAPI settings use the rate as the denominator of the time
    // base.
    if (request.fps < 1 || request.fps > 1000) {
        return errf("invalid refresh/fps {}: must be 1..=1000 Hz", request.fps);
    }
    // The caller's request is const, so the 4:4:4 downgrade is made on a copy, and both backends
    // see the adjusted values.
    VideoRequest r = request;
    if (r.yuv444 && r.codec != Codec::H265) {
        SX_WARN("strevalix_host::encode", "4:4:4 requested for a non-HEVC codec — encoding 4:2:0",
                strevalix::log::kv("codec", codec_name(r.codec)));
        r.yuv444 = false;
    }
    auto backend = choose_encoder(encoder_word, r.cuda_input, nvidia);
    if (!backend) return err(std::move(backend.error()));
    if (*backend == EncoderBackend::Nvenc) return open_nvenc_probed(r);
    auto vaapi = VaapiEncoder::open(r.codec, r.source, r.width, r.height, r.fps, r.bitrate,
                                    r.bit_depth, r.yuv444);
    if (!vaapi) return err(std::move(vaapi.error()));
    // Moves ownership from the concrete type to the interface pointer the result holds.
    return std::unique_ptr<Encoder>(std::move(*vaapi));
}

Result<std::unique_ptr<Encoder>> open_nvenc_probed(const VideoRequest& request) {
    // The callback makes one attempt at the rate it is handed, leaving all other request fields as
    // they were. Its error goes back to the ladder unchanged.
    return open_through_ladder(request.codec, request.bitrate,
                               [&](std::uint64_t rate) -> EncoderOpenResult {
                                   VideoRequest r = request;
                                   r.bitrate = rate;
                                   auto enc = NvencEncoder::open(r);
                                   if (!enc) return std::unexpected(std::move(enc.error()));
                                   return std::unique_ptr<Encoder>(std::move(*enc));
                               });
}

}  // namespace strevalix_host
