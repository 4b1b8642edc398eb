// Test support: sine tones, and which of a few frequencies a channel of
// interleaved samples carries (Goertzel power per candidate).
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace mediatest {

// FRAMES interleaved frames of CHANNELS channels, channel c a sine of
// FREQS[c] Hz (amplitude 0.5) at 48 kHz, starting at frame FIRST.
inline std::vector<float> tones(std::span<const double> freqs, std::size_t first,
                                std::size_t frames) {
    const std::size_t channels = freqs.size();
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            out[f * channels + c] =
                static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freqs[c] *
                                                  static_cast<double>(first + f) / 48000.0));
        }
    }
    return out;
}

// The power of FREQ in channel CH of interleaved SAMPLES (48 kHz).
inline double tone_power(std::span<const float> samples, std::size_t channels, std::size_t ch,
                         double freq) {
    const double w = 2 * std::numbers::pi * freq / 48000.0;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    std::size_t n = 0;
    for (std::size_t i = ch; i < samples.size(); i += channels, ++n) {
        const double s0 = samples[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    if (n == 0) return 0;
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / static_cast<double>(n * n);
}

// The index of the strongest of CANDIDATES in channel CH; -1 when the
// channel is near silence.
inline int dominant_tone(std::span<const float> samples, std::size_t channels, std::size_t ch,
                         std::span<const double> candidates) {
    int best = -1;
    double best_power = 1e-4;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const double p = tone_power(samples, channels, ch, candidates[k]);
        if (p > best_power) {
            best_power = p;
            best = static_cast<int>(k);
        }
    }
    return best;
}

}  // namespace mediatest
