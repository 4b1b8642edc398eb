// The Opus multistream layouts the host offers and sends: stereo, 5.1 and
// 7.1, the latter two also in a high-quality form with one stream per
// channel.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "gamestream/audio_params.hpp"

namespace strevalix_host {

struct OpusLayout {
    std::uint8_t channels;
    std::uint8_t streams;
    std::uint8_t coupled;                       // two-channel streams among `streams`
    std::array<std::uint8_t, 8> mapping_bytes;  // the first `channels` count
    std::uint32_t bitrate;                      // bit/s

    std::span<const std::uint8_t> mapping() const { return {mapping_bytes.data(), channels}; }
};

inline constexpr OpusLayout OPUS_STEREO{2, 1, 1, {{0, 1}}, 128000};
inline constexpr OpusLayout OPUS_51{6, 4, 2, {{0, 1, 2, 3, 4, 5}}, 256000};
inline constexpr OpusLayout OPUS_51_HQ{6, 6, 0, {{0, 1, 2, 3, 4, 5}}, 1536000};
inline constexpr OpusLayout OPUS_71{8, 5, 3, {{0, 1, 2, 3, 4, 5, 6, 7}}, 450000};
inline constexpr OpusLayout OPUS_71_HQ{8, 8, 0, {{0, 1, 2, 3, 4, 5, 6, 7}}, 2048000};

// 8 channels pick 7.1, 6 pick 5.1, anything else stereo; high quality
// picks the one-stream-per-channel form of 5.1 and 7.1.
constexpr const OpusLayout& opus_layout(const AudioParams& params) {
    if (params.channels == 8) return params.high_quality ? OPUS_71_HQ : OPUS_71;
    if (params.channels == 6) return params.high_quality ? OPUS_51_HQ : OPUS_51;
    return OPUS_STEREO;
}

}  // namespace strevalix_host
