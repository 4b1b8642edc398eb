/*
 * Multiplies byte slices by GF(2^8) constants and whole coefficient matrices by sets of shards,
 * with kernels for several x86 instruction sets. The processor is examined once and the first
 * supported variant is kept; mul_rows then branches on that variant. The AVX-512 and AVX2 variants
 * compute several output rows together in cache-sized blocks, while the rest go row by row through
 * the slice kernels. Running a variant on a processor without its instructions faults, so
 * cpu_supports has to agree before one is chosen by hand.
 */
#include "fec/gf8_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "fec/gf8_field.hpp"

// Per-function targets let the file hold code for several processors at once. A helper can be
// inlined only into a function whose target includes its own, so helpers and their callers share a
// macro.
#define SX_TARGET_GFNI_AVX512 __attribute__((target("gfni,avx512f,avx512bw")))
#define SX_TARGET_GFNI_AVX2 __attribute__((target("gfni,avx2")))
#define SX_TARGET_AVX2 __attribute__((target("avx2")))
#define SX_TARGET_GFNI_SSE __attribute__((target("gfni")))
#define SX_TARGET_SSSE3 __attribute__((target("ssse3")))

namespace strevalix::gf8 {
namespace {

// Spans of different length are processed up to the shorter one; the excess bytes of dst are left
// as they are.
std::size_t slice_len(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst) {
    return std::min(src.size(), dst.size());
}

// Finishes what the vector loops leave over, from position from up to len. Started at 0 it is the
// complete scalar kernel.
template <bool Xor>
void table_tail(std::uint8_t c, const std::uint8_t* s, std::uint8_t* d, std::size_t from,
                std::size_t len) {
    const std::uint8_t* row = MUL_TABLE[c].data();
    for (std::size_t i = from; i < len; ++i) {
        if constexpr (Xor)
            d[i] ^= row[s[i]];
        else
            d[i] = row[s[i]];
    }
}

std::uint64_t gfni_matrix(std::uint8_t c) {
    std::uint64_t m;
    // The table keeps the matrix bytes in memory order, the order the instruction expects, and
    // memcpy carries them into the integer unchanged.
    std::memcpy(&m, GFNI_TABLE[c].data(), sizeof m);
    return m;
}

// ---- GFNI + AVX-512: 64-byte blocks, two per iteration, a masked last block -------------

SX_TARGET_GFNI_AVX512 inline __m512i gfni512(__m512i x, __m512i m) {
    return _mm512_gf2p8affine_epi64_epi8(x, m, 0);
}

// The first n < 64 bytes of a vector.
SX_TARGET_GFNI_AVX512 inline __mmask64 first_bytes(std::size_t n) {
    // For n = 3 the mask is binary 111. n = 64 would shift by the full width of the type, which is
    // undefined, so callers handle whole vectors separately.
    return static_cast<__mmask64>((std::uint64_t{1} << n) - 1);
}

// With len = 200 the first loop takes 128 bytes, the second 64 and the masked step the last 8, so
// no table fallback is needed.
template <bool Xor>
SX_TARGET_GFNI_AVX512 void slice_gfni_avx512(std::uint8_t c, const std::uint8_t* s, std::uint8_t* d,
                                             std::size_t len) {
    const __m512i m = _mm512_set1_epi64(static_cast<long long>(gfni_matrix(c)));
    std::size_t i = 0;
    for (; i + 128 <= len; i += 128) {
        // Two independent products per pass keep the processor busy while an earlier one is still
        // in flight.
        __m512i p0 = gfni512(_mm512_loadu_si512(s + i), m);
        __m512i p1 = gfni512(_mm512_loadu_si512(s + i + 64), m);
        if constexpr (Xor) {
            p0 = _mm512_xor_si512(p0, _mm512_loadu_si512(d + i));
            p1 = _mm512_xor_si512(p1, _mm512_loadu_si512(d + i + 64));
        }
        _mm512_storeu_si512(d + i, p0);
        _mm512_storeu_si512(d + i + 64, p1);
    }
    for (; i + 64 <= len; i += 64) {
        __m512i p = gfni512(_mm512_loadu_si512(s + i), m);
        if constexpr (Xor) p = _mm512_xor_si512(p, _mm512_loadu_si512(d + i));
        _mm512_storeu_si512(d + i, p);
    }
    if (i < len) {
        const __mmask64 k = first_bytes(len - i);
        // Bytes outside the mask are neither read nor able to fault, so the load may reach across
        // the end of the buffer.
        __m512i p = gfni512(_mm512_maskz_loadu_epi8(k, s + i), m);
        if constexpr (Xor) p = _mm512_xor_si512(p, _mm512_maskz_loadu_epi8(k, d + i));
        // The store uses the same mask, which keeps the bytes after the slice untouched.
        _mm512_mask_storeu_epi8(d + i, k, p);
    }
}

// ---- GFNI + AVX2: 32-byte blocks, two per iteration --------------------------------------

SX_TARGET_GFNI_AVX2 inline __m256i gfni256(__m256i x, __m256i m) {
    return _mm256_gf2p8affine_epi64_epi8(x, m, 0);
}

// With len = 100 the loops take 64 and 32 bytes, and the last 4 go through the table because AVX2
// has no byte-masked load or store.
template <bool Xor>
SX_TARGET_GFNI_AVX2 void slice_gfni_avx2(std::uint8_t c, const std::uint8_t* s, std::uint8_t* d,
                                         std::size_t len) {
    const __m256i m = _mm256_set1_epi64x(static_cast<long long>(gfni_matrix(c)));
    std::size_t i = 0;
    for (; i + 64 <= len; i += 64) {
        __m256i p0 = gfni256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), m);
        __m256i p1 = gfni256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32)), m);
        if constexpr (Xor) {
            p0 = _mm256_xor_si256(p0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i)));
            p1 = _mm256_xor_si256(p1,
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 32)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), p0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 32), p1);
    }
    for (; i + 32 <= len; i += 32) {
        __m256i p = gfni256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), m);
        if constexpr (Xor)
            p = _mm256_xor_si256(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), p);
    }
    table_tail<Xor>(c, s, d, i, len);
}

// ---- AVX2: nibble shuffles, 32-byte blocks, two per iteration ------------------------------

struct Nibble256 {
    __m256i lo, hi, mask;
};

// The shuffle indexes within each 128-bit half, so each table is copied into both halves.
SX_TARGET_AVX2 inline Nibble256 nibble256(std::uint8_t c) {
    return {_mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(MUL_TABLE_LOW[c].data()))),
            _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(MUL_TABLE_HIGH[c].data()))),
            _mm256_set1_epi8(0x0f)};
}

// Splits x into nibbles and adds their products: for x = 0xB7 it looks up entry 7 in lo and entry
// 0xB in hi, which hold c * 0x07 and c * 0xB0.
SX_TARGET_AVX2 inline __m256i nibble_mul256(__m256i x, __m256i lo, __m256i hi, __m256i mask) {
    const __m256i l = _mm256_shuffle_epi8(lo, _mm256_and_si256(x, mask));
    // The shift moves bits across byte borders within a 64-bit lane. Without the mask they would
    // spoil the index, and a set top bit would make the shuffle return zero.
    const __m256i h = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask));
    return _mm256_xor_si256(l, h);
}

// Same loop structure as slice_gfni_avx2, with two shuffles in place of one matrix product.
template <bool Xor>
SX_TARGET_AVX2 void slice_avx2(std::uint8_t c, const std::uint8_t* s, std::uint8_t* d,
                               std::size_t len) {
    const Nibble256 t = nibble256(c);
    std::size_t i = 0;
    for (; i + 64 <= len; i += 64) {
        __m256i p0 = nibble_mul256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)),
                                   t.lo, t.hi, t.mask);
        __m256i p1 = nibble_mul256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32)),
                                   t.lo, t.hi, t.mask);
        if constexpr (Xor) {
            p0 = _mm256_xor_si256(p0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i)));
            p1 = _mm256_xor_si256(p1,
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 32)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), p0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 32), p1);
    }
    for (; i + 32 <= len; i += 32) {
        __m256i p = nibble_mul256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), t.lo,
                                  t.hi, t.mask);
        if constexpr (Xor)
            p = _mm256_xor_si256(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), p);
    }
    table_tail<Xor>(c, s, d, i, len);
}

// ---- GFNI (SSE encoding): 16-byte blocks, four per iteration ------------------------------

SX_TARGET_GFNI_SSE inline __m128i gfni_step128(const std::uint8_t* s, std::uint8_t* d, __m128i m,
                                               bool xor_dst) {
    __m128i p =
        _mm_gf2p8affine_epi64_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), m, 0);
    if (xor_dst) p = _mm_xor_si128(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d)));
    return p;
}

// Takes 64 bytes, then 16 at a time, then single bytes: len = 90 splits into 64, 16 and 10.
template <bool Xor>
SX_TARGET_GFNI_SSE void slice_gfni_sse(std::uint8_t c, const std::uint8_t* s, std::uint8_t* d,
                                       std::size_t len) {
    const __m128i m = _mm_set1_epi64x(static_cast<long long>(gfni_matrix(c)));
    std::size_t i = 0;
    for (; i + 64 <= len; i += 64) {
        const __m128i p0 = gfni_step128(s + i, d + i, m, Xor);
        const __m128i p1 = gfni_step128(s + i + 16, d + i + 16, m, Xor);
        const __m128i p2 = gfni_step128(s + i + 32, d + i + 32, m, Xor);
        const __m128i p3 = gfni_step128(s + i + 48, d + i + 48, m, Xor);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), p0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 16), p1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 32), p2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 48), p3);
    }
    for (; i + 16 <= len; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), gfni_step128(s + i, d + i, m, Xor));
    table_tail<Xor>(c, s, d, i, len);
}

// ---- SSSE3: nibble shuffles, 16-byte blocks, four per iteration ---------------------------

SX_TARGET_SSSE3 inline __m128i nibble_step128(const std::uint8_t* s, std::uint8_t* d, __m128i lo,
                                              __m128i hi, __m128i mask, bool xor_dst) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i l = _mm_shuffle_epi8(lo, _mm_and_si128(x, mask));
    const __m128i h = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(x, 4), mask));
    __m128i p = _mm_xor_si128(l, h);
    if (xor_dst) p = _mm_xor_si128(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(d)));
    return p;
}

template <bool Xor>
SX_TARGET_SSSE3 void slice_ssse3(std::uint8_t c, const std::uint8_t* s, std::uint8_t* d,
                                 std::size_t len) {
    // One 128-bit lane needs no broadcast, so the tables load directly.
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(MUL_TABLE_LOW[c].data()));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(MUL_TABLE_HIGH[c].data()));
    const __m128i mask = _mm_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; i + 64 <= len; i += 64) {
        const __m128i p0 = nibble_step128(s + i, d + i, lo, hi, mask, Xor);
        const __m128i p1 = nibble_step128(s + i + 16, d + i + 16, lo, hi, mask, Xor);
        const __m128i p2 = nibble_step128(s + i + 32, d + i + 32, lo, hi, mask, Xor);
        const __m128i p3 = nibble_step128(s + i + 48, d + i + 48, lo, hi, mask, Xor);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), p0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 16), p1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 32), p2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 48), p3);
    }
    for (; i + 16 <= len; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                         nibble_step128(s + i, d + i, lo, hi, mask, Xor));
    table_tail<Xor>(c, s, d, i, len);
}

// ---- matrix-times-shards ------------------------------------------------------------------

struct RowsArgs {
    const std::uint8_t* coefs;
    std::size_t stride;
    std::size_t cols;
    const std::uint8_t* const* in;
    std::uint8_t* const* out;
};

// Byte-by-byte product of `g` rows over [from, to).
void rows_by_table(const RowsArgs& a, std::size_t g, std::size_t from, std::size_t to) {
    for (std::size_t i = 0; i < g; ++i) {
        const std::uint8_t* crow = a.coefs + i * a.stride;
        for (std::size_t b = from; b < to; ++b) {
            // The sum is built in a local and written once, so the old contents of out do not
            // matter.
            std::uint8_t acc = 0;
            for (std::size_t j = 0; j < a.cols; ++j) acc ^= MUL_TABLE[crow[j]][a.in[j][b]];
            a.out[i][b] = acc;
        }
    }
}

// Each range function computes G rows over [begin, end). Ranges start at a multiple of
// 128 and are at least 128 bytes long unless they cover the whole (short) shard. The last
// partial block of a range is recomputed as a whole block ending at `end`: the outputs
// are plain stores of complete sums, so overlapping them rewrites identical bytes.

// U 32-byte vectors per row and pass; G * U accumulators stay in registers.
template <int G, int U>
SX_TARGET_GFNI_AVX2 void gfni_avx2_rows_block(const RowsArgs& a, std::size_t off) {
    // The sums of a pass stay here until every input has been added, which saves loading and
    // storing the outputs once per input.
    __m256i acc[G][U];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
        for (int u = 0; u < U; ++u) acc[g][u] = _mm256_setzero_si256();
    const std::uint8_t* crow = a.coefs;
    // crow moves one column per input, and the coefficients of the other rows lie whole strides
    // further on.
    for (std::size_t j = 0; j < a.cols; ++j, ++crow) {
        const std::uint8_t* p = a.in[j] + off;
        __m256i d[U];
#pragma GCC unroll 4
        for (int u = 0; u < U; ++u)
            d[u] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * u));
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            // Each matrix is fetched once per row and input and used for all U vectors.
            const __m256i m = _mm256_set1_epi64x(
                static_cast<long long>(gfni_matrix(crow[static_cast<std::size_t>(g) * a.stride])));
#pragma GCC unroll 4
            for (int u = 0; u < U; ++u) acc[g][u] = _mm256_xor_si256(acc[g][u], gfni256(d[u], m));
        }
    }
#pragma GCC unroll 8
    // Plain stores of finished sums; XORing into memory here would break the overlapping last
    // block.
    for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
        for (int u = 0; u < U; ++u)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.out[g] + off + 32 * u), acc[g][u]);
}

// Register use sets the limits: with two rows U = 4 needs 8 sums, 4 data vectors and a matrix, 13
// of 16 registers. With six rows U = 2 needs 12 + 2 + 1 = 15.
template <int G>
SX_TARGET_GFNI_AVX2 void gfni_avx2_rows(const RowsArgs& a, std::size_t begin, std::size_t end) {
    // Few rows leave registers for wider passes.
    constexpr int U = G <= 2 ? 4 : 2;
    constexpr std::size_t W = 32 * U;
    if (end >= W) {
        std::size_t off = begin;
        for (; off + W <= end; off += W) gfni_avx2_rows_block<G, U>(a, off);
        // Steps back to finish exactly at end. For G = 3 and the range 0 to 100, W is 64, so the
        // passes start at 0 and 36.
        if (off < end) gfni_avx2_rows_block<G, U>(a, end - W);
    } else if (end >= 32) {
        // Starting at 0 relies on the range rule: an end below W is below 128, so the range is the
        // whole short shard. With G = 1 and end = 100 the passes start at 0, 32, 64 and 68.
        std::size_t off = 0;
        for (; off + 32 <= end; off += 32) gfni_avx2_rows_block<G, 1>(a, off);
        if (off < end) gfni_avx2_rows_block<G, 1>(a, end - 32);
    } else {
        // Under 32 bytes no vector fits, so the table does the work.
        rows_by_table(a, G, 0, end);
    }
}

// U 64-byte vectors per row and pass, G * U accumulators in registers; the pass covers
// `bytes` <= 64 * U bytes at `off`, a short last pass through masked loads and stores.
template <int G, int U, bool Whole>
SX_TARGET_GFNI_AVX512 void gfni_avx512_rows_block(const RowsArgs& a, std::size_t off,
                                                  std::size_t bytes) {
    __mmask64 k[U];
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
        const std::size_t from = 64 * static_cast<std::size_t>(u);
        // With bytes = 100 and U = 4 the first mask is full, the second covers 36 bytes and the
        // last two are zero. The count passed to first_bytes lies between 1 and 63, as it
        // requires.
        k[u] = Whole || bytes >= from + 64
                   ? ~__mmask64{0}
                   : (bytes > from ? first_bytes(bytes - from) : __mmask64{0});
    }
    __m512i acc[G][U];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) acc[g][u] = _mm512_setzero_si512();
    const std::uint8_t* crow = a.coefs;
    for (std::size_t j = 0; j < a.cols; ++j, ++crow) {
        const std::uint8_t* p = a.in[j] + off;
        __m512i d[U];
#pragma GCC unroll 8
        // With Whole set the choice is made at compile time and the masks drop out of the loop.
        for (int u = 0; u < U; ++u)
            d[u] =
                Whole ? _mm512_loadu_si512(p + 64 * u) : _mm512_maskz_loadu_epi8(k[u], p + 64 * u);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const __m512i m = _mm512_set1_epi64(
                static_cast<long long>(gfni_matrix(crow[static_cast<std::size_t>(g) * a.stride])));
#pragma GCC unroll 8
            for (int u = 0; u < U; ++u) acc[g][u] = _mm512_xor_si512(acc[g][u], gfni512(d[u], m));
        }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
#pragma GCC unroll 8
        for (int u = 0; u < U; ++u) {
            // The partial form writes just the masked bytes, so nothing past the end of the range
            // is touched.
            if constexpr (Whole)
                _mm512_storeu_si512(a.out[g] + off + 64 * u, acc[g][u]);
            else
                _mm512_mask_storeu_epi8(a.out[g] + off + 64 * u, k[u], acc[g][u]);
        }
}

// Vectors per row and pass for G rows: fewer rows leave registers for wider passes.
constexpr int avx512_unroll(int g) {
    // Keeps at most 16 sums: 1 x 8, 4 x 4 and 8 x 2 are the largest cases. Data vectors and the
    // matrix then still fit into the 32 registers of 64-bit mode.
    return g == 1 ? 8 : (g <= 4 ? 4 : 2);
}

template <int G>
SX_TARGET_GFNI_AVX512 void gfni_avx512_rows(const RowsArgs& a, std::size_t begin, std::size_t end) {
    constexpr int U = avx512_unroll(G);
    constexpr std::size_t W = 64 * U;
    std::size_t off = begin;
    for (; off + W <= end; off += W) gfni_avx512_rows_block<G, U, true>(a, off, W);
    // The masked pass starts where the full ones stopped, so unlike the AVX2 kernels this one
    // never recomputes bytes and accepts short ranges directly.
    if (off < end) gfni_avx512_rows_block<G, U, false>(a, off, end - off);
}

// Two vectors per row and pass. Names ending in 0 belong to the first 32 bytes, those ending in 1
// to the second.
template <int G>
SX_TARGET_AVX2 void avx2_rows_block64(const RowsArgs& a, std::size_t off) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    __m256i acc0[G];
    __m256i acc1[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc0[g] = acc1[g] = _mm256_setzero_si256();
    const std::uint8_t* crow = a.coefs;
    for (std::size_t j = 0; j < a.cols; ++j, ++crow) {
        const std::uint8_t* p = a.in[j] + off;
        const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        // Splitting into nibbles depends only on the input, so it is done once here and reused for
        // all G rows.
        const __m256i l0 = _mm256_and_si256(d0, mask);
        const __m256i h0 = _mm256_and_si256(_mm256_srli_epi64(d0, 4), mask);
        const __m256i l1 = _mm256_and_si256(d1, mask);
        const __m256i h1 = _mm256_and_si256(_mm256_srli_epi64(d1, 4), mask);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const std::uint8_t c = crow[static_cast<std::size_t>(g) * a.stride];
            // Tables are reloaded for each coefficient, since keeping them in registers would need
            // two more per row.
            const __m256i tl = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(MUL_TABLE_LOW[c].data())));
            const __m256i th = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(MUL_TABLE_HIGH[c].data())));
            acc0[g] = _mm256_xor_si256(acc0[g], _mm256_xor_si256(_mm256_shuffle_epi8(tl, l0),
                                                                 _mm256_shuffle_epi8(th, h0)));
            acc1[g] = _mm256_xor_si256(acc1[g], _mm256_xor_si256(_mm256_shuffle_epi8(tl, l1),
                                                                 _mm256_shuffle_epi8(th, h1)));
        }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.out[g] + off), acc0[g]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.out[g] + off + 32), acc1[g]);
    }
}

// Single-vector form of the block above, for shards of 32 to 63 bytes.
template <int G>
SX_TARGET_AVX2 void avx2_rows_block32(const RowsArgs& a, std::size_t off) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    __m256i acc[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_si256();
    const std::uint8_t* crow = a.coefs;
    for (std::size_t j = 0; j < a.cols; ++j, ++crow) {
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.in[j] + off));
        const __m256i l = _mm256_and_si256(d, mask);
        const __m256i h = _mm256_and_si256(_mm256_srli_epi64(d, 4), mask);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const std::uint8_t c = crow[static_cast<std::size_t>(g) * a.stride];
            const __m256i tl = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(MUL_TABLE_LOW[c].data())));
            const __m256i th = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(MUL_TABLE_HIGH[c].data())));
            acc[g] = _mm256_xor_si256(
                acc[g], _mm256_xor_si256(_mm256_shuffle_epi8(tl, l), _mm256_shuffle_epi8(th, h)));
        }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.out[g] + off), acc[g]);
}

template <int G>
SX_TARGET_AVX2 void avx2_rows(const RowsArgs& a, std::size_t begin, std::size_t end) {
    if (end >= 64) {
        std::size_t off = begin;
        for (; off + 64 <= end; off += 64) avx2_rows_block64<G>(a, off);
        // A last block that ends at end: for the range 0 to 100 it recomputes bytes 36 to 99.
        if (off < end) avx2_rows_block64<G>(a, end - 64);
    } else if (end >= 32) {
        // Two blocks cover 32 to 63 bytes: for end = 50 they write bytes 0 to 31 and 18 to 49. For
        // end = 32 both calls write the same block. The range starts at 0 because it is shorter
        // than 128 bytes.
        avx2_rows_block32<G>(a, 0);
        avx2_rows_block32<G>(a, end - 32);
    } else {
        rows_by_table(a, G, 0, end);
    }
}

using RowsFn = void (*)(const RowsArgs&, std::size_t, std::size_t);

// Entry g - 1 handles g rows, and the length of each array is the largest group rows_blocked
// forms.
constexpr RowsFn GFNI_AVX512_ROWS[] = {
    gfni_avx512_rows<1>, gfni_avx512_rows<2>, gfni_avx512_rows<3>, gfni_avx512_rows<4>,
    gfni_avx512_rows<5>, gfni_avx512_rows<6>, gfni_avx512_rows<7>, gfni_avx512_rows<8>};
// Stops at six rows: a seventh would need 14 sums, 2 data vectors and a matrix, more than 16
// registers.
constexpr RowsFn GFNI_AVX2_ROWS[] = {gfni_avx2_rows<1>, gfni_avx2_rows<2>, gfni_avx2_rows<3>,
                                     gfni_avx2_rows<4>, gfni_avx2_rows<5>, gfni_avx2_rows<6>};
// Four rows take 8 sums, 4 nibble vectors and the mask, which leaves three registers for tables
// and scratch values.
constexpr RowsFn AVX2_ROWS[] = {avx2_rows<1>, avx2_rows<2>, avx2_rows<3>, avx2_rows<4>};

// Bytes of input touched per block pass, chosen so one block of every input stays in the
// first-level cache while all row groups run over it.
constexpr std::size_t ROWS_BLOCK_INPUT_BYTES = 16 * 1024;

// `pass` is the widest pass of `fns` in bytes, a power of two; blocks are a multiple of it,
// so only the last block can be short.
template <std::size_t N>
void rows_blocked(const RowsFn (&fns)[N], std::size_t pass, const RowsArgs& a, std::size_t rows,
                  std::size_t len) {
    // One group of rows reads every input once: nothing to keep in cache.
    if (rows <= N) {
        // rows is at least 1 here because mul_rows returns early on zero; otherwise the index
        // would wrap.
        fns[rows - 1](a, 0, len);
        return;
    }
    // With 10 inputs and a pass of 128 the share is 1,638 bytes, rounded down to 1,536. The
    // division relies on mul_rows having dealt with an empty input list.
    std::size_t block = (ROWS_BLOCK_INPUT_BYTES / a.cols) & ~(pass - 1);
    // Many inputs can round the block down to 0, for example 200 inputs with 81 bytes each, and
    // the loop would then not advance.
    block = std::max(block, pass);
    for (std::size_t begin = 0; begin < len; begin += block) {
        const std::size_t end = std::min(len, begin + block);
        // Ten rows in groups of up to four run as 4, 4 and 2, each over the same block of inputs
        // before the next block is touched.
        for (std::size_t r0 = 0; r0 < rows; r0 += N) {
            const std::size_t g = std::min(N, rows - r0);
            // The group sees its own coefficient rows and outputs, while the inputs are shared.
            const RowsArgs sub{a.coefs + r0 * a.stride, a.stride, a.cols, a.in, a.out + r0};
            fns[g - 1](sub, begin, end);
        }
    }
}

// Row by row with the slice kernels: the first term stores, the others accumulate.
void rows_by_slices(const MulSlice& k, const RowsArgs& a, std::size_t rows, std::size_t len) {
    for (std::size_t i = 0; i < rows; ++i) {
        const std::uint8_t* crow = a.coefs + i * a.stride;
        const std::span<std::uint8_t> dst(a.out[i], len);
        for (std::size_t j = 0; j < a.cols; ++j) {
            const std::span<const std::uint8_t> src(a.in[j], len);
            const std::uint8_t c = crow[j];
            // The first column overwrites dst, so the buffer needs no clearing even when its
            // coefficient is 0.
            if (j == 0) {
                if (c == 0)
                    std::memset(dst.data(), 0, len);
                else if (c == 1)
                    std::memcpy(dst.data(), src.data(), len);
                else
                    k.mul(c, src, dst);
            } else if (c == 1) {
                // A coefficient of 1 is a plain XOR and needs no multiplication; a later
                // coefficient of 0 adds nothing and is skipped.
                for (std::size_t b = 0; b < len; ++b) dst[b] ^= src[b];
            } else if (c != 0) {
                k.mul_xor(c, src, dst);
            }
        }
    }
}

}  // namespace

// The plain functions of this group overwrite dst and the _xor_ ones add into it. They do not test
// the processor, so the caller must have done so.
void mul_slice_gfni_avx512(std::uint8_t c, std::span<const std::uint8_t> src,
                           std::span<std::uint8_t> dst) {
    slice_gfni_avx512<false>(c, src.data(), dst.data(), slice_len(src, dst));
}
void mul_slice_xor_gfni_avx512(std::uint8_t c, std::span<const std::uint8_t> src,
                               std::span<std::uint8_t> dst) {
    slice_gfni_avx512<true>(c, src.data(), dst.data(), slice_len(src, dst));
}
void mul_slice_gfni_avx2(std::uint8_t c, std::span<const std::uint8_t> src,
                         std::span<std::uint8_t> dst) {
    slice_gfni_avx2<false>(c, src.data(), dst.data(), slice_len(src, dst));
}
void mul_slice_xor_gfni_avx2(std::uint8_t c, std::span<const std::uint8_t> src,
                             std::span<std::uint8_t> dst) {
    slice_gfni_avx2<true>(c, src.data(), dst.data(), slice_len(src, dst));
}
void mul_slice_avx2(std::uint8_t c, std::span<const std::uint8_t> src,
                    std::span<std::uint8_t> dst) {
    slice_avx2<false>(c, src.data(), dst.data(), slice_len(src, dst));
}
void mul_slice_xor_avx2(std::uint8_t c, std::span<const std::uint8_t> src,
                        std::span<std::uint8_t> dst) {
    slice_avx2<true>(c, src.data(), dst.data(), slice_len(src, dst));
}
void mul_slice_gfni_sse(std::uint8_t c, std::span<const std::uint8_t> src,
                        std::span<std::uint8_t> dst) {
    slice_gfni_sse<false>(c, src.data(), dst.data(), slice_len(src, dst));
}
void mul_slice_xor_gfni_sse(std::uint8_t c, std::span<const std::uint8_t> src,
                            std::span<std::uint8_t> dst) {
    slice_gfni_sse<true>(c, src.data(), dst.data(), slice_len(src, dst));
}
void mul_slice_ssse3(std::uint8_t c, std::span<const std::uint8_t> src,
                     std::span<std::uint8_t> dst) {
    slice_ssse3<false>(c, src.data(), dst.data(), slice_len(src, dst));
}
void mul_slice_xor_ssse3(std::uint8_t c, std::span<const std::uint8_t> src,
                         std::span<std::uint8_t> dst) {
    slice_ssse3<true>(c, src.data(), dst.data(), slice_len(src, dst));
}
// Runs the table loop from position 0, so it needs no special instructions.
void mul_slice_scalar(std::uint8_t c, std::span<const std::uint8_t> src,
                      std::span<std::uint8_t> dst) {
    table_tail<false>(c, src.data(), dst.data(), 0, slice_len(src, dst));
}
void mul_slice_xor_scalar(std::uint8_t c, std::span<const std::uint8_t> src,
                          std::span<std::uint8_t> dst) {
    table_tail<true>(c, src.data(), dst.data(), 0, slice_len(src, dst));
}

const char* kernel_variant_name(KernelVariant v) {
    switch (v) {
        case KernelVariant::GfniAvx512:
            return "gfni_avx512";
        case KernelVariant::GfniAvx2:
            return "gfni_avx2";
        case KernelVariant::Avx2:
            return "avx2";
        case KernelVariant::GfniSse:
            return "gfni_sse";
        case KernelVariant::Ssse3:
            return "ssse3";
        case KernelVariant::Scalar:
            return "scalar";
    }
    // Reached only for a value that is not one of the enumerators.
    return "?";
}

bool cpu_supports(KernelVariant v) {
    // The runtime detects the processor once per process and caches the answer.
    switch (v) {
        case KernelVariant::GfniAvx512:
            // The features tested must cover those named in the target macro of the variant, or a
            // chosen kernel could hit an illegal instruction.
            return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw");
        case KernelVariant::GfniAvx2:
            return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx2");
        case KernelVariant::Avx2:
            return __builtin_cpu_supports("avx2");
        case KernelVariant::GfniSse:
            return __builtin_cpu_supports("gfni");
        case KernelVariant::Ssse3:
            return __builtin_cpu_supports("ssse3");
        case KernelVariant::Scalar:
            return true;
    }
    return false;
}

// Pairs the overwriting and the accumulating kernel of a variant. The variant is stored with them
// because mul_rows uses it to pick its row kernels.
MulSlice mul_slice_variant(KernelVariant v) {
    switch (v) {
        case KernelVariant::GfniAvx512:
            return {v, mul_slice_gfni_avx512, mul_slice_xor_gfni_avx512};
        case KernelVariant::GfniAvx2:
            return {v, mul_slice_gfni_avx2, mul_slice_xor_gfni_avx2};
        case KernelVariant::Avx2:
            return {v, mul_slice_avx2, mul_slice_xor_avx2};
        case KernelVariant::GfniSse:
            return {v, mul_slice_gfni_sse, mul_slice_xor_gfni_sse};
        case KernelVariant::Ssse3:
            return {v, mul_slice_ssse3, mul_slice_xor_ssse3};
        case KernelVariant::Scalar:
            break;
    }
    // Scalar arrives here through the break, and so does a value outside the enumeration.
    return {KernelVariant::Scalar, mul_slice_scalar, mul_slice_xor_scalar};
}

MulSlice detect_mul_slice() {
    // The first supported entry wins, so the order of ALL_KERNEL_VARIANTS is the order of
    // preference.
    for (KernelVariant v : ALL_KERNEL_VARIANTS)
        if (cpu_supports(v)) return mul_slice_variant(v);
    return mul_slice_variant(KernelVariant::Scalar);
}

const MulSlice& best_mul_slice() {
    // A function-local static is initialized once even when threads race for the first call; later
    // calls return the same object.
    static const MulSlice best = detect_mul_slice();
    return best;
}

// Computes out[i] as the sum over j of coefs[i * coef_stride + j] * in[j] and overwrites len bytes
// per row. Inputs may be read again after some outputs are written, by a later row group or an
// overlapping last block, so outputs must not overlap inputs.
void mul_rows(const MulSlice& kernels, const std::uint8_t* coefs, std::size_t coef_stride,
              std::size_t rows, std::span<const std::uint8_t* const> in,
              std::span<std::uint8_t* const> out, std::size_t len) {
    if (rows == 0 || len == 0) return;
    // A sum over no inputs is zero. Returning here also keeps rows_blocked from dividing by zero.
    if (in.empty()) {
        for (std::size_t i = 0; i < rows; ++i) std::memset(out[i], 0, len);
        return;
    }
    const RowsArgs args{coefs, coef_stride, in.size(), in.data(), out.data()};
    switch (kernels.variant) {
        case KernelVariant::GfniAvx512:
            // Blocks are multiples of 256 bytes, the pass for two to four rows. A leftover single
            // row uses 512-byte passes, and its masked last pass takes a block that is not a
            // multiple of that.
            rows_blocked(GFNI_AVX512_ROWS, 256, args, rows, len);
            return;
        case KernelVariant::GfniAvx2:
            // One or two rows use passes of 4 x 32 = 128 bytes and larger groups half of that, so
            // full blocks divide evenly.
            rows_blocked(GFNI_AVX2_ROWS, 128, args, rows, len);
            return;
        case KernelVariant::Avx2:
            // The AVX2 passes are 64 bytes; 128 keeps each range starting at a multiple of 128, as
            // the range functions require.
            rows_blocked(AVX2_ROWS, 128, args, rows, len);
            return;
        case KernelVariant::GfniSse:
        case KernelVariant::Ssse3:
        case KernelVariant::Scalar:
            break;
    }
    // The variants without row kernels use the mul and mul_xor functions carried in kernels.
    rows_by_slices(kernels, args, rows, len);
}

}  // namespace strevalix::gf8
