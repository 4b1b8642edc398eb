// Arithmetic tables of GF(2^8) with polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D)
// and generator 2.
#pragma once

#include <array>
#include <cstdint>

namespace strevalix::gf8 {

inline constexpr unsigned FIELD_POLYNOMIAL = 0x11D;

// EXP_TABLE[i] = 2^i for i = 0..509, so EXP_TABLE[log a + log b] needs no reduction.
extern const std::array<std::uint8_t, 510> EXP_TABLE;
// LOG_TABLE[x] = log2 x for x >= 1; LOG_TABLE[0] = 0.
extern const std::array<std::uint8_t, 256> LOG_TABLE;
// INV_TABLE[x] = x^-1 for x >= 1; INV_TABLE[0] = 0.
extern const std::array<std::uint8_t, 256> INV_TABLE;
// MUL_TABLE[c][x] = c * x.
extern const std::array<std::array<std::uint8_t, 256>, 256> MUL_TABLE;
// MUL_TABLE_LOW[c][n] = c * n and MUL_TABLE_HIGH[c][n] = c * (n * 16), n = 0..15.
extern const std::array<std::array<std::uint8_t, 16>, 256> MUL_TABLE_LOW;
extern const std::array<std::array<std::uint8_t, 16>, 256> MUL_TABLE_HIGH;
// GFNI_TABLE[c]: the 8x8 bit matrix of multiplication by c in the operand layout of
// GF2P8AFFINEQB: byte k (memory order) has bit j set exactly when bit 7 - k of c * 2^j is set.
extern const std::array<std::array<std::uint8_t, 8>, 256> GFNI_TABLE;

inline std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
    return MUL_TABLE[a][b];
}
inline std::uint8_t inv(std::uint8_t a) {
    return INV_TABLE[a];
}

}  // namespace strevalix::gf8
