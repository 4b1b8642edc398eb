/*
 * Builds the GF(2^8) lookup tables during compilation. Powers of the generator come first,
 * logarithms are read back from them, and products are then sums of logarithms; the full, nibble
 * and bit-matrix tables all derive from that one product rule, so they agree with each other. No
 * start-up code runs, so other static initializers can use the tables.
 */
#include "fec/gf8_field.hpp"

#include <cstddef>
#include <utility>

namespace strevalix::gf8 {
namespace {

constexpr std::array<std::uint8_t, 510> make_exp() {
    std::array<std::uint8_t, 510> t{};
    unsigned x = 1;
    for (std::size_t i = 0; i < 255; ++i) {
        t[i] = static_cast<std::uint8_t>(x);
        // The second copy covers sums of two logs, which reach 254 + 254 = 508.
        t[i + 255] = static_cast<std::uint8_t>(x);
        x <<= 1;
        // Doubling 0x80 gives 0x100, which the polynomial reduces to 0x1D, so t[8] = 0x1D.
        if (x & 0x100) x ^= FIELD_POLYNOMIAL;
    }
    return t;
}

constexpr auto EXP = make_exp();

constexpr std::array<std::uint8_t, 256> make_log() {
    std::array<std::uint8_t, 256> t{};
    // Stops at 254: EXP[255] is 1 again and would replace log 1 = 0 with 255.
    for (std::size_t i = 0; i < 255; ++i) t[EXP[i]] = static_cast<std::uint8_t>(i);
    return t;
}

constexpr auto LOG = make_log();

constexpr std::uint8_t mul_rule(std::uint8_t a, std::uint8_t b) {
    // Zero has no logarithm, so it has to be handled before the lookup.
    if (a == 0 || b == 0) return 0;
    return EXP[LOG[a] + LOG[b]];
}

constexpr std::array<std::uint8_t, 256> make_inv() {
    std::array<std::uint8_t, 256> t{};
    // The logs of x and its inverse add up to 255, the exponent of 1. For x = 1 this reads
    // EXP[255], which the doubled table provides.
    for (std::size_t x = 1; x < 256; ++x) t[x] = EXP[255 - LOG[x]];
    return t;
}

constexpr std::array<std::uint8_t, 256> make_mul_row(std::uint8_t c) {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t x = 0; x < 256; ++x) t[x] = mul_rule(c, static_cast<std::uint8_t>(x));
    return t;
}

// One constant evaluation per row keeps each within every compiler's evaluation limits.
template <std::size_t C>
constexpr std::array<std::uint8_t, 256> MUL_ROW = make_mul_row(static_cast<std::uint8_t>(C));

template <std::size_t... C>
constexpr std::array<std::array<std::uint8_t, 256>, 256> make_mul(std::index_sequence<C...>) {
    return {MUL_ROW<C>...};
}

constexpr std::array<std::array<std::uint8_t, 16>, 256> make_nibble(unsigned shift) {
    std::array<std::array<std::uint8_t, 16>, 256> t{};
    for (std::size_t c = 0; c < 256; ++c)
        for (std::size_t n = 0; n < 16; ++n)
            t[c][n] = mul_rule(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(n << shift));
    return t;
}

constexpr std::array<std::array<std::uint8_t, 8>, 256> make_gfni() {
    std::array<std::array<std::uint8_t, 8>, 256> t{};
    for (std::size_t c = 0; c < 256; ++c) {
        for (unsigned k = 0; k < 8; ++k) {
            unsigned byte = 0;
            for (unsigned j = 0; j < 8; ++j) {
                const std::uint8_t product =
                    mul_rule(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(1u << j));
                // For c = 1 byte k becomes 1 << (7 - k), that is 0x80 down to 0x01, the identity
                // in this layout.
                if ((product >> (7 - k)) & 1u) byte |= 1u << j;
            }
            t[c][k] = static_cast<std::uint8_t>(byte);
        }
    }
    return t;
}

}  // namespace

alignas(64) constinit const std::array<std::uint8_t, 510> EXP_TABLE = EXP;
alignas(64) constinit const std::array<std::uint8_t, 256> LOG_TABLE = LOG;
alignas(64) constinit const std::array<std::uint8_t, 256> INV_TABLE = make_inv();
alignas(64) constinit const std::array<std::array<std::uint8_t, 256>, 256> MUL_TABLE =
    make_mul(std::make_index_sequence<256>{});
alignas(64) constinit const std::array<std::array<std::uint8_t, 16>, 256> MUL_TABLE_LOW =
    make_nibble(0);
alignas(64) constinit const std::array<std::array<std::uint8_t, 16>, 256> MUL_TABLE_HIGH =
    make_nibble(4);
alignas(64) constinit const std::array<std::array<std::uint8_t, 8>, 256> GFNI_TABLE = make_gfni();

}  // namespace strevalix::gf8
