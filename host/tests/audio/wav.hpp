// Test helpers: 32-bit float WAV files (written for pw-play, read back from
// pw-record) and tone analysis.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace audiotest {

struct Wav {
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
    std::vector<float> samples;  // interleaved
    std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

inline void put_u32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put_u16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}

inline bool write_wav(const std::string& path, const Wav& wav) {
    std::string out = "RIFF";
    const auto data_bytes = static_cast<std::uint32_t>(wav.samples.size() * 4);
    put_u32(out, 36 + data_bytes);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 3);  // IEEE float
    put_u16(out, static_cast<std::uint16_t>(wav.channels));
    put_u32(out, wav.rate);
    put_u32(out, wav.rate * wav.channels * 4);
    put_u16(out, static_cast<std::uint16_t>(wav.channels * 4));
    put_u16(out, 32);
    out += "data";
    put_u32(out, data_bytes);
    const auto at = out.size();
    out.resize(at + data_bytes);
    std::memcpy(out.data() + at, wav.samples.data(), data_bytes);
    std::ofstream f(path, std::ios::binary);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(f);
}

inline std::uint32_t get_u32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}
inline std::uint16_t get_u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      (static_cast<unsigned char>(s[at + 1]) << 8));
}

// Reads a 32-bit float WAV (plain or extensible). A data chunk whose size
// was never filled in (the writer was stopped) runs to the end of the file.
inline std::optional<Wav> read_wav(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) {
        return std::nullopt;
    }
    Wav wav;
    std::uint16_t bits = 0;
    for (std::size_t at = 12; at + 8 <= s.size();) {
        const std::string id = s.substr(at, 4);
        std::size_t len = get_u32(s, at + 4);
        if (id == "fmt ") {
            wav.channels = get_u16(s, at + 10);
            wav.rate = get_u32(s, at + 12);
            bits = get_u16(s, at + 22);
        } else if (id == "data") {
            if (len == 0 || len == 0xffffffffu || at + 8 + len > s.size()) len = s.size() - at - 8;
            if (bits != 32) return std::nullopt;
            wav.samples.resize(len / 4);
            if (!wav.samples.empty()) {
                std::memcpy(wav.samples.data(), s.data() + at + 8, wav.samples.size() * 4);
            }
            return wav;
        }
        at += 8 + len + (len & 1);
    }
    return std::nullopt;
}

// Power of FREQ in X (Goertzel), normalised so that a sine of amplitude A
// gives about A*A/4.
inline double tone_power(const std::vector<float>& x, double freq, double rate) {
    const double w = 2 * std::numbers::pi * freq / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    const double n = static_cast<double>(x.size());
    return power / (n * n);
}

// The best fit of X by one sine at FREQ (any phase): its amplitude and the
// share of X's energy the fit leaves unexplained (0 for a pure tone).
struct ToneFit {
    double amplitude = 0;
    double residual = 1;
};
inline ToneFit fit_tone(const std::vector<float>& x, double freq, double rate) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, xx = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double w = 2 * std::numbers::pi * freq * static_cast<double>(n) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[n] * s;
        xc += x[n] * c;
        xx += static_cast<double>(x[n]) * x[n];
    }
    const double det = ss * cc - sc * sc;
    if (det <= 0 || xx <= 0) return {};
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    const double explained = a * xs + b * xc;
    return {std::sqrt(a * a + b * b), std::max(0.0, xx - explained) / xx};
}

inline double rms(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// One channel of interleaved SAMPLES.
inline std::vector<float> channel(const std::vector<float>& samples, std::uint32_t channels,
                                  std::uint32_t index) {
    std::vector<float> out;
    for (std::size_t i = index; i < samples.size(); i += channels) out.push_back(samples[i]);
    return out;
}

}  // namespace audiotest
