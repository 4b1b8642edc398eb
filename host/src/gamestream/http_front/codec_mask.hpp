// The video codecs the host announces to GameStream clients
// (ServerCodecModeSupport): only what the encoder in use can open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "encode/capability_probes.hpp"

namespace strevalix_host::nvhttp {

inline constexpr std::uint32_t MASK_H264 = 0x00001;
inline constexpr std::uint32_t MASK_HEVC = 0x00100;
inline constexpr std::uint32_t MASK_AV1 = 0x10000;

// The sum of the bits of the supported codecs (0 when none).
std::uint32_t mask_of(const CodecSupport& support);

// What the mask is computed from.
struct CodecProbes {
    std::function<bool()> zero_copy_is_vaapi;  // the encoder in use is VAAPI, else NVENC
    std::function<CodecSupport()> vaapi;
    std::function<CodecSupport()> nvenc;
};
// The process-wide encoder choice and cached probes.
CodecProbes encoder_probes();

// The mask, computed on first use (the probes of the encoder in use only;
// concurrent first users wait for it) and kept. When the probe finds no
// codec the mask is H.264 alone, with one WARN line.
class CodecMask {
  public:
    explicit CodecMask(CodecProbes probes) : probes_(std::move(probes)) {}
    // Blocks while the probes run.
    std::uint32_t value();

  private:
    CodecProbes probes_;
    std::once_flag once_;
    std::uint32_t value_ = 0;
};

// The mask of this process, over encoder_probes().
std::shared_ptr<CodecMask> process_codec_mask();

}  // namespace strevalix_host::nvhttp
