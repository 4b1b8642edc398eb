// The raw audio format both PipeWire streams offer: 32-bit float samples at
// 48 kHz in 1, 2, 6 or 8 channels with fixed channel positions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "error.hpp"

struct spa_pod;

namespace strevalix_host::audio {

inline constexpr std::uint32_t kSampleRate = 48000;

// The SPA channel positions of a channel count (MONO; FL FR; FL FR FC LFE
// RL RR; the same plus SL SR), empty for any other count.
std::span<const std::uint32_t> channel_positions(std::uint32_t channels);

// One serialised format pod (an EnumFormat object of type Format).
class FormatPod {
  public:
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }
    const spa_pod* pod() const { return reinterpret_cast<const spa_pod*>(bytes_.data()); }

  private:
    friend Result<FormatPod> build_format_pod(std::uint32_t, std::string_view, std::string_view);
    alignas(8) std::array<std::uint8_t, 512> bytes_{};
    std::size_t size_ = 0;
};

// Builds the offer for CHANNELS with SPA's pod builder: media type audio,
// subtype raw, format F32_LE, rate 48000, the channel count and positions.
// A failed build carries SERIALIZE_CONTEXT, a failed completeness check
// CHECK_CONTEXT.
Result<FormatPod> build_format_pod(std::uint32_t channels, std::string_view serialize_context,
                                   std::string_view check_context);

// Whether BYTES hold one complete pod: its 8-byte header and the body size
// the header announces, rounded up to a multiple of 8.
Result<void> check_pod_bytes(std::span<const std::uint8_t> bytes);

}  // namespace strevalix_host::audio
