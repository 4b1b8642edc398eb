// A client's repair of one lost audio packet from the block's parity: solves
// the parity row for the missing shard over GF(2^8) (0x11D).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace gsaudio_test {

inline std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        const bool carry = a & 0x80;
        a = static_cast<std::uint8_t>(a << 1);
        if (carry) a ^= 0x1D;
        b >>= 1;
    }
    return r;
}

inline std::uint8_t inverse(std::uint8_t a) {
    for (unsigned x = 1; x < 256; ++x) {
        if (mul(a, static_cast<std::uint8_t>(x)) == 1) return static_cast<std::uint8_t>(x);
    }
    return 0;
}

inline constexpr std::uint8_t kRows[2][4] = {{0x77, 0x40, 0x38, 0x0E}, {0xC7, 0xA7, 0x0D, 0x6C}};

// Shard LOST of DATA (its content ignored) rebuilt from parity row ROW.
inline std::vector<std::uint8_t> rebuild(const std::array<std::vector<std::uint8_t>, 4>& data,
                                         int lost, int row,
                                         const std::vector<std::uint8_t>& parity) {
    std::vector<std::uint8_t> out(parity.size());
    const std::uint8_t inv = inverse(kRows[row][lost]);
    for (std::size_t k = 0; k < parity.size(); ++k) {
        std::uint8_t acc = parity[k];
        for (int i = 0; i < 4; ++i) {
            if (i != lost) acc ^= mul(kRows[row][i], data[i][k]);
        }
        out[k] = mul(inv, acc);
    }
    return out;
}

}  // namespace gsaudio_test
