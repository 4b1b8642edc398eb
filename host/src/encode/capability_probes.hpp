// Capability probes other subsystems read before a stream starts; each is
// computed once per process and cached.
#pragma once

#include <functional>
#include <mutex>

#include "encode/codec.hpp"

namespace strevalix_host {

// Whether this host can encode HEVC 4:4:4. Only the HEVC answer is probed
// and cached; another codec gets false without a probe.
bool can_encode_444(Codec codec);

struct VaapiCodecSupport {
    bool h264 = false;
    bool h265 = false;
    bool av1 = false;
};
// Which codecs the VAAPI device encodes, whatever the encoder word says.
VaapiCodecSupport vaapi_codec_support();

// The uncached HEVC 4:4:4 probe of NVENC: opens hevc_nvenc at 640 × 480 in
// 4:4:4 with the FFmpeg log level lowered (restored afterwards).
bool probe_nvenc_hevc_444();
// The uncached VAAPI probes.
VaapiCodecSupport probe_vaapi_codecs();

// The cache behind can_encode_444, with its inputs given.
class Hevc444Cache {
  public:
    Hevc444Cache(std::function<bool()> zero_copy_is_vaapi, std::function<bool()> probe)
        : zero_copy_is_vaapi_(std::move(zero_copy_is_vaapi)), probe_(std::move(probe)) {}
    bool answer(Codec codec);

  private:
    std::function<bool()> zero_copy_is_vaapi_;
    std::function<bool()> probe_;
    std::once_flag once_;
    bool value_ = false;
};

}  // namespace strevalix_host
