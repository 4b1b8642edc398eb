#include "encode/capability_probes.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include "encode/encoder_choice.hpp"
#include "encode/linux/ffmpeg_util.hpp"
#include "encode/linux/nvenc_encoder.hpp"
#include "encode/linux/vaapi_encoder.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host {

using strevalix::log::kv;

bool Hevc444Cache::answer(Codec codec) {
    if (codec != Codec::H265) return false;
    std::call_once(once_, [&] {
        bool supported = false;
        if (zero_copy_is_vaapi_()) {
            SX_INFO("strevalix_host::encode::vaapi",
                    "VAAPI HEVC 4:4:4 encode is not implemented yet — declining (encoding 4:2:0)");
        } else {
            supported = probe_();
        }
        SX_INFO("strevalix_host::encode", "HEVC 4:4:4 encode capability probed",
                kv("supported", supported));
        value_ = supported;
    });
    return value_;
}

bool probe_nvenc_hevc_444() {
    ffmpeg::LogLevelGuard quiet(AV_LOG_FATAL);
    VideoRequest r;
    r.codec = Codec::H265;
    r.source = capture::PixelFormat::Bgra;
    r.width = 640;
    r.height = 480;
    r.fps = 30;
    r.bitrate = 2'000'000;
    r.cuda_input = false;
    r.bit_depth = 8;
    r.yuv444 = true;
    return NvencEncoder::open(r).has_value();
}

bool can_encode_444(Codec codec) {
    static Hevc444Cache cache([] { return linux_zero_copy_is_vaapi(); }, probe_nvenc_hevc_444);
    return cache.answer(codec);
}

VaapiCodecSupport probe_vaapi_codecs() {
    VaapiCodecSupport s;
    s.h264 = probe_can_encode(Codec::H264);
    s.h265 = probe_can_encode(Codec::H265);
    s.av1 = probe_can_encode(Codec::Av1);
    return s;
}

VaapiCodecSupport vaapi_codec_support() {
    static const VaapiCodecSupport support = [] {
        const VaapiCodecSupport s = probe_vaapi_codecs();
        SX_INFO("strevalix_host::encode", "VAAPI encode capabilities probed", kv("h264", s.h264),
                kv("h265", s.h265), kv("av1", s.av1));
        return s;
    }();
    return support;
}

}  // namespace strevalix_host
