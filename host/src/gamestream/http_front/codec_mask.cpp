/*
 * Works out the codec bits once per CodecMask: value() asks which encoder is in use, runs that
 * encoder's probe and folds the answer through mask_of. process_codec_mask shares one such object
 * across the process.
 */
#include "gamestream/http_front/codec_mask.hpp"

#include "encode/encoder_choice.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::nvhttp {

std::uint32_t mask_of(const CodecSupport& support) {
    // H.264 and HEVC without AV1 give 0x00001 | 0x00100 = 0x00101.
    return (support.h264 ? MASK_H264 : 0) | (support.h265 ? MASK_HEVC : 0) |
           (support.av1 ? MASK_AV1 : 0);
}

CodecProbes encoder_probes() {
    return {[] { return linux_zero_copy_is_vaapi(); }, [] { return vaapi_codec_support(); },
            [] { return nvenc_codec_support(); }};
}

std::uint32_t CodecMask::value() {
    // If a probe throws, call_once does not count the run as done, and the next caller probes
    // again.
    std::call_once(once_, [this] {
        const bool vaapi = probes_.zero_copy_is_vaapi();
        const std::uint32_t found = mask_of(vaapi ? probes_.vaapi() : probes_.nvenc());
        if (found == 0) {
            SX_WARN("strevalix_host::gamestream::nvhttp",
                    "the encoder probe found no video codec — announcing H.264 only",
                    strevalix::log::kv("encoder", vaapi ? "vaapi" : "nvenc"));
        }
        value_ = found == 0 ? MASK_H264 : found;
    });
    return value_;
}

std::shared_ptr<CodecMask> process_codec_mask() {
    static const auto mask = std::make_shared<CodecMask>(encoder_probes());
    return mask;
}

}  // namespace strevalix_host::nvhttp
