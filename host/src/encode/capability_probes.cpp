/*
 * Finds out what the GPU can encode by opening real encoders and noting whether that works, then
 * keeps the answers for the life of the process. The uncached probes do the opening; the cached
 * functions wrap them in a function-local static or, for HEVC 4:4:4, in a once-flag cache that
 * also asks which backend the zero-copy path feeds.
 */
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
    // Callers arriving during the probe block here until it ends, and call_once orders the write
    // of value_ before their read, so the return below needs no lock.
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

namespace {

// Opens NVENC for `codec` at 640 × 480, 30 fps, 2 Mbit/s from CPU frames,
// with the FFmpeg log level lowered (restored afterwards).
bool nvenc_opens(Codec codec, bool yuv444) {
    // Lowered because a refused open is an expected answer here, not an error worth printing.
    ffmpeg::LogLevelGuard quiet(AV_LOG_FATAL);
    VideoRequest r;
    r.codec = codec;
    r.source = capture::PixelFormat::Bgra;
    r.width = 640;
    r.height = 480;
    r.fps = 30;
    r.bitrate = 2'000'000;
    r.cuda_input = false;
    r.bit_depth = 8;
    r.yuv444 = yuv444;
    // The encoder is a temporary, closed again before this returns; a failure of whatever kind
    // counts as unsupported.
    return NvencEncoder::open(r).has_value();
}

}  // namespace

bool probe_nvenc_hevc_444() {
    return nvenc_opens(Codec::H265, true);
}

CodecSupport probe_nvenc_codecs() {
    CodecSupport s;
    s.h264 = nvenc_opens(Codec::H264, false);
    s.h265 = nvenc_opens(Codec::H265, false);
    s.av1 = nvenc_opens(Codec::Av1, false);
    return s;
}

CodecSupport nvenc_codec_support() {
    // The static's initializer runs once even when several threads make the first call; the others
    // wait for it, and the log line is written inside it so that it appears once.
    static const CodecSupport support = [] {
        const CodecSupport s = probe_nvenc_codecs();
        SX_INFO("strevalix_host::encode", "NVENC encode capabilities probed", kv("h264", s.h264),
                kv("h265", s.h265), kv("av1", s.av1));
        return s;
    }();
    return support;
}

bool can_encode_444(Codec codec) {
    // Building the cache probes nothing; the backend check and the NVENC open wait for the first
    // H265 question.
    static Hevc444Cache cache([] { return linux_zero_copy_is_vaapi(); }, probe_nvenc_hevc_444);
    return cache.answer(codec);
}

CodecSupport probe_vaapi_codecs() {
    CodecSupport s;
    s.h264 = probe_can_encode(Codec::H264);
    s.h265 = probe_can_encode(Codec::H265);
    s.av1 = probe_can_encode(Codec::Av1);
    return s;
}

CodecSupport vaapi_codec_support() {
    static const CodecSupport support = [] {
        const CodecSupport s = probe_vaapi_codecs();
        SX_INFO("strevalix_host::encode", "VAAPI encode capabilities probed", kv("h264", s.h264),
                kv("h265", s.h265), kv("av1", s.av1));
        return s;
    }();
    return support;
}

}  // namespace strevalix_host
