// The Opus layouts of session audio, shared by every stream that sends it
// and by what advertises it: stereo, 5.1 and 7.1, the latter two also in a
// high-quality form with one uncoupled stream per channel. Stereo is one
// plain Opus stream; the others go through the multistream encoder. The
// channels map to themselves in order.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace strevalix_host {

struct OpusLayout {
    std::uint32_t channels;
    int streams;
    int coupled;                                // two-channel streams among `streams`
    std::array<std::uint8_t, 8> mapping_bytes;  // the first `channels` count
    std::int32_t bitrate;                       // bit/s

    std::span<const std::uint8_t> mapping() const { return {mapping_bytes.data(), channels}; }
    constexpr bool multistream() const { return channels > 2; }
};

inline constexpr OpusLayout OPUS_STEREO{2, 1, 1, {{0, 1}}, 128000};
inline constexpr OpusLayout OPUS_51{6, 4, 2, {{0, 1, 2, 3, 4, 5}}, 256000};
inline constexpr OpusLayout OPUS_51_HQ{6, 6, 0, {{0, 1, 2, 3, 4, 5}}, 1536000};
inline constexpr OpusLayout OPUS_71{8, 5, 3, {{0, 1, 2, 3, 4, 5, 6, 7}}, 450000};
inline constexpr OpusLayout OPUS_71_HQ{8, 8, 0, {{0, 1, 2, 3, 4, 5, 6, 7}}, 2048000};

// 8 channels pick 7.1, 6 pick 5.1, anything else stereo; high quality
// picks the one-stream-per-channel form of 5.1 and 7.1.
constexpr const OpusLayout& opus_layout(std::uint32_t channels, bool high_quality = false) {
    if (channels == 8) return high_quality ? OPUS_71_HQ : OPUS_71;
    if (channels == 6) return high_quality ? OPUS_51_HQ : OPUS_51;
    return OPUS_STEREO;
}

}  // namespace strevalix_host
