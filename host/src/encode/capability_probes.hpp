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

// Which codecs an encoder can encode.
struct CodecSupport {
    bool h264 = false;
    bool h265 = false;
    bool av1 = false;
    bool operator==(const CodecSupport&) const = default;
};
// Which codecs the VAAPI device encodes, whatever the encoder word says.
CodecSupport vaapi_codec_support();
// Which codecs NVENC encodes, whatever the encoder word says: each probed
// once per process (first use waits for the probes), with one INFO line.
CodecSupport nvenc_codec_support();

// The uncached HEVC 4:4:4 probe of NVENC: opens hevc_nvenc at 640 × 480 in
// 4:4:4 with the FFmpeg log level lowered (restored afterwards).
bool probe_nvenc_hevc_444();
// The uncached NVENC probes: opens each codec's NVENC encoder as the
// HEVC 4:4:4 probe does, in 8-bit 4:2:0.
CodecSupport probe_nvenc_codecs();
// The uncached VAAPI probes.
CodecSupport probe_vaapi_codecs();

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
