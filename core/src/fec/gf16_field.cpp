/*
 * Builds the lookup tables for GF(2^16) multiplication and the additive FFTs, and XORs byte
 * ranges. The log and exp tables come first, because the skew factors are computed with them. The
 * nibble and bit-matrix tables are derived from the same logs, by multiplying single bits by each
 * constant and combining the products. Each table set is built on the first call of its accessor
 * and then kept for the life of the process.
 */
#include "fec/gf16_field.hpp"

#include <cstring>
#include <memory>

namespace strevalix::gf16 {
namespace {

constexpr unsigned kPolynomial = 0x1002D;
// Bit k of a symbol selects entry k, so symbol 3 is 0x0001 ^ 0xACCA = 0xACCB in the polynomial
// basis.
constexpr std::uint16_t kCantorBasis[kBits] = {
    0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E, 0x914C, 0x4012,
    0x6C98, 0x10D8, 0x6A72, 0xB900, 0xFDB8, 0xFB34, 0xFF38, 0x991E,
};

void build_log_exp(Tables& t) {
    // Logs in the polynomial basis, kept in `exp` for the moment.
    std::uint16_t* plog = t.exp;
    unsigned s = 1;
    for (unsigned i = 0; i < kModulus; ++i) {
        plog[s] = static_cast<std::uint16_t>(i);
        s <<= 1;
        // Bit 16 of the polynomial cancels the overflow: 0x8000 doubles to 0x10000, which becomes
        // 0x002D.
        if (s >= kOrder) s ^= kPolynomial;
    }
    plog[0] = kModulus;

    // Cantor-basis representation to polynomial basis, then to logs.
    std::uint16_t* cantor = t.log;
    cantor[0] = 0;
    for (unsigned k = 0; k < kBits; ++k) {
        const unsigned width = 1u << k;
        for (unsigned j = 0; j < width; ++j) {
            cantor[j + width] = static_cast<std::uint16_t>(cantor[j] ^ kCantorBasis[k]);
        }
    }
    // cantor is t.log itself, so entry v is read just before it is replaced. The loop must finish
    // before exp is filled, since plog is t.exp.
    for (std::size_t v = 0; v < kOrder; ++v) t.log[v] = plog[cantor[v]];
    for (std::size_t v = 0; v < kOrder; ++v) t.exp[t.log[v]] = static_cast<std::uint16_t>(v);
    // Symbol 0 has log 65,535, so the loop above left 0 here. add_mod can return 65,535 where the
    // log is 0, so this entry must hold 1.
    t.exp[kModulus] = t.exp[0];
}

void build_skew(Tables& t) {
    std::uint16_t temp[kBits - 1];
    for (unsigned i = 0; i < kBits - 1; ++i) temp[i] = static_cast<std::uint16_t>(1u << (i + 1));
    // No pass below writes entry 32,767; its zero comes from here.
    std::memset(t.skew, 0, sizeof t.skew);

    // Pass m fills the indexes whose lowest m bits are ones with a zero above them. Pass 0 gives
    // skew[2] = 2, skew[4] = 4 and skew[6] = 6.
    for (unsigned m = 0; m < kBits - 1; ++m) {
        const unsigned step = 1u << (m + 1);
        t.skew[(1u << m) - 1] = 0;
        for (unsigned j = m; j < kBits - 1; ++j) {
            const unsigned s = 1u << (j + 1);
            for (unsigned idx = (1u << m) - 1; idx < s; idx += step) {
                t.skew[idx + s] = static_cast<std::uint16_t>(t.skew[idx] ^ temp[j]);
            }
        }
        // temp[m] changes from an element to the log of 1 / (temp[m] * (temp[m] ^ 1)). The fill
        // above needs the element, the loop below the log.
        temp[m] =
            static_cast<std::uint16_t>(kModulus - t.log[mul_log(t, temp[m], t.log[temp[m] ^ 1])]);
        for (unsigned k = m + 1; k < kBits - 1; ++k) {
            temp[k] = mul_log(t, temp[k], add_mod(t.log[temp[k] ^ 1], temp[m]));
        }
    }
    // A zero factor becomes log 65,535, which the butterflies take as "multiply by zero".
    for (std::size_t i = 0; i < kModulus; ++i) t.skew[i] = t.log[t.skew[i]];
    t.skew[kModulus] = kModulus;
}

std::unique_ptr<Tables> make_tables() {
    auto t = std::make_unique<Tables>();
    build_log_exp(*t);
    build_skew(*t);
    return t;
}

std::unique_ptr<std::uint8_t[]> make_nibble_tables() {
    const Tables& t = tables();
    auto out = std::make_unique<std::uint8_t[]>(kOrder * 128);
    for (std::size_t m = 0; m < kOrder; ++m) {
        // Multiplication by a constant is linear over GF(2): combine the
        // products of the single bits.
        std::uint16_t bit_product[kBits];
        for (unsigned b = 0; b < kBits; ++b) {
            bit_product[b] =
                mul_log(t, static_cast<std::uint16_t>(1u << b), static_cast<std::uint16_t>(m));
        }
        std::uint8_t* row = out.get() + m * 128;
        for (unsigned i = 0; i < 4; ++i) {
            for (unsigned x = 0; x < 16; ++x) {
                unsigned v = 0;
                for (unsigned bit = 0; bit < 4; ++bit) {
                    // For m = 0 (times 1), i = 1 and x = 5, bits 4 and 6 combine to 0x10 ^ 0x40 =
                    // 0x50.
                    if (x & (1u << bit)) v ^= bit_product[4 * i + bit];
                }
                row[16 * i + x] = static_cast<std::uint8_t>(v);
                row[64 + 16 * i + x] = static_cast<std::uint8_t>(v >> 8);
            }
        }
    }
    return out;
}

std::unique_ptr<std::uint64_t[]> make_affine_matrices() {
    const Tables& t = tables();
    auto out = std::make_unique<std::uint64_t[]>(kOrder * 4);
    for (std::size_t m = 0; m < kOrder; ++m) {
        std::uint16_t bit_product[kBits];
        for (unsigned b = 0; b < kBits; ++b) {
            bit_product[b] =
                mul_log(t, static_cast<std::uint16_t>(1u << b), static_cast<std::uint16_t>(m));
        }
        std::uint64_t* words = out.get() + m * 4;
        for (unsigned out_plane = 0; out_plane < 2; ++out_plane) {
            for (unsigned in_plane = 0; in_plane < 2; ++in_plane) {
                std::uint64_t w = 0;
                for (unsigned i = 0; i < 8; ++i) {
                    unsigned row = 0;
                    for (unsigned b = 0; b < 8; ++b) {
                        row |= ((bit_product[8 * in_plane + b] >> (8 * out_plane + i)) & 1u) << b;
                    }
                    // Output bit 0 lands in the top byte; for m = 0 the low-to-low word is
                    // 0x0102040810204080.
                    w |= static_cast<std::uint64_t>(row) << (8 * (7 - i));
                }
                words[2 * out_plane + in_plane] = w;
            }
        }
    }
    return out;
}

}  // namespace

const std::uint64_t* affine_matrices() {
    static const std::unique_ptr<std::uint64_t[]> t = make_affine_matrices();
    return t.get();
}

const Tables& tables() {
    // The builders get the tables by reference, as calling tables() from them would re-enter this
    // initialization.
    static const std::unique_ptr<Tables> t = make_tables();
    return *t;
}

const std::uint8_t* nibble_tables() {
    static const std::unique_ptr<std::uint8_t[]> t = make_nibble_tables();
    return t.get();
}

void xor_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        std::uint64_t a;
        std::uint64_t b;
        // memcpy allows unaligned pointers; 13 bytes take one word and five single bytes.
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < bytes; ++i) dst[i] ^= src[i];
}

}  // namespace strevalix::gf16
