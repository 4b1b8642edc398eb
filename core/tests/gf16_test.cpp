/*
 * Holds Gf16Coder to a slow second implementation of the same code. The model maps symbols and
 * positions into the polynomial basis, interpolates each recovery symbol, and is compared with the
 * portable encoder and with the vector paths this processor supports. The vector kernels, and
 * whole encodes and repairs through them, are then compared with the portable ones, which thereby
 * serve as the reference. The remaining tests cover count limits, error texts and repair after
 * random losses. Generators have fixed seeds, so a failure comes back with the same data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "fec/gf16.hpp"
#include "fec/gf16_field.hpp"
#include "random_shards.hpp"

using namespace strevalix;
using fec_testing::random_shards;
using fec_testing::views;

namespace {

// Pairs the value that selects a path in Gf16Coder with the function that returns that path's raw
// kernels, so the coder tests and the kernel test work from one list. The function is called after
// the support check, not while the table is built.
struct NamedPath {
    Gf16Simd simd;
    const char* name;
    const gf16::Kernels* (*kernels)();
};
constexpr NamedPath kVectorPaths[] = {
    {Gf16Simd::Ssse3, "SSSE3", gf16::ssse3_kernels},
    {Gf16Simd::Avx2, "AVX2", gf16::avx2_kernels},
    {Gf16Simd::GfniAvx2, "GFNI (256-bit)", gf16::gfni_avx2_kernels},
    {Gf16Simd::GfniAvx512, "GFNI (512-bit)", gf16::gfni_avx512_kernels},
};

// The vector paths this processor runs; says which ones it skips.
std::vector<NamedPath> supported_vector_paths() {
    std::vector<NamedPath> out;
    for (const NamedPath& p : kVectorPaths) {
        if (gf16_simd_supported(p.simd)) {
            out.push_back(p);
        } else {
            std::printf("skipping the %s path: not supported by this processor\n", p.name);
        }
    }
    return out;
}

std::string error_text(const StrevalixError& e) {
    return e.to_string();
}

// --- An independent model of the code, in the polynomial basis. ---------
//
// A symbol v stands for the sum of the Cantor basis elements selected by its
// bits; position p of the code is the point with the same representation.
constexpr std::uint16_t kBasis[16] = {0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E,
                                      0x914C, 0x4012, 0x6C98, 0x10D8, 0x6A72, 0xB900,
                                      0xFDB8, 0xFB34, 0xFF38, 0x991E};

// Linear, so 0 maps to 0 and 3 maps to 0x0001 ^ 0xACCA = 0xACCB. Bits above the sixteenth are
// ignored, which fits positions below 65,536.
std::uint16_t to_poly(std::uint32_t v) {
    std::uint16_t out = 0;
    for (int k = 0; k < 16; ++k) {
        if (v & (1u << k)) out ^= kBasis[k];
    }
    return out;
}

// Multiplies without carries, then reduces by 0x1002D, which is x^16 + x^5 + x^3 + x^2 + 1: 0x8000
// times 2 is 0x10000 and becomes 0x002D.
std::uint16_t pmul(std::uint16_t a, std::uint16_t b) {
    std::uint32_t r = 0;
    for (int k = 0; k < 16; ++k) {
        if (b & (1u << k)) r ^= static_cast<std::uint32_t>(a) << k;
    }
    // Runs from the top bit down, because cancelling one bit can set lower ones that still have to
    // be cancelled.
    for (int k = 31; k >= 16; --k) {
        if (r & (1u << k)) r ^= 0x1002Du << (k - 16);
    }
    return static_cast<std::uint16_t>(r);
}

// Nonzero elements satisfy a^65535 = 1, so a^65534 is the inverse. The loop multiplies the squares
// a^2, a^4 up to a^32768 together, whose exponents add up to 65534. For 0 it returns 0, which is
// no inverse, so callers must keep divisors nonzero.
std::uint16_t pinv(std::uint16_t a) {
    // a^(2^16 - 2)
    std::uint16_t result = 1;
    std::uint16_t base = a;
    for (unsigned e = 65534; e != 0; e >>= 1) {
        if (e & 1) result = pmul(result, base);
        base = pmul(base, base);
    }
    return result;
}

// Value at `x` of the polynomial of degree < points.size() through (points, values).
std::uint16_t lagrange(const std::vector<std::uint16_t>& points,
                       const std::vector<std::uint16_t>& values, std::uint16_t x) {
    std::uint16_t sum = 0;
    // Subtraction is XOR in this field, so x ^ points[j] is the usual x - x_j. The points have to
    // be distinct: a repeated one would make den 0. If x is one of the points, its own term gives
    // values[i] and the others vanish.
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::uint16_t num = 1;
        std::uint16_t den = 1;
        for (std::size_t j = 0; j < points.size(); ++j) {
            if (j == i) continue;
            num = pmul(num, x ^ points[j]);
            den = pmul(den, points[i] ^ points[j]);
        }
        sum ^= pmul(values[i], pmul(num, pinv(den)));
    }
    return sum;
}

// Symbol k of a shard in the chunk layout (including the short last chunk).
std::uint16_t symbol(const Shard& s, std::size_t k) {
    // Each 64-byte chunk holds 32 low bytes and then their 32 high bytes; the short rest is split
    // in halves the same way. In a 130-byte shard symbol 33 is s[65] and s[97], and symbol 64, the
    // sole one of the tail, is s[128] and s[129]. The length must be even and k below half of it.
    const std::size_t whole = s.size() / 64 * 64;
    const std::size_t chunk = k / 32 * 64;
    if (chunk < whole) {
        return static_cast<std::uint16_t>(s[chunk + k % 32] | (s[chunk + 32 + k % 32] << 8));
    }
    const std::size_t half = (s.size() - whole) / 2;
    const std::size_t i = k - whole / 2;
    return static_cast<std::uint16_t>(s[whole + i] | (s[whole + half + i] << 8));
}

std::size_t next_pow2(std::size_t x) {
    std::size_t p = 1;
    while (p < x) p <<= 1;
    return p;
}

// Recovery symbols of the model. Low rate: the data and zeros up to P(n) sit
// at points 0.., recovery j at P(n) + j, all on one polynomial of degree
// < P(n). High rate: recovery j at point j, data i at P(r) + i, zeros up to
// P(P(r) + n), all on one polynomial of degree < P(P(r) + n) - P(r).
std::vector<std::vector<std::uint16_t>> model_recovery(const std::vector<Shard>& data,
                                                       std::size_t r) {
    const std::size_t n = data.size();
    const std::size_t symbols = data[0].size() / 2;
    std::vector<std::vector<std::uint16_t>> out(r, std::vector<std::uint16_t>(symbols));
    // The rate decides which positions data and recovery take, and so the recovery bytes; it is
    // asked of the library, whose choice RateChoiceAndLimits checks against fixed cases.
    const bool high = gf16_uses_high_rate(n, r);
    for (std::size_t k = 0; k < symbols; ++k) {
        std::vector<std::uint16_t> points;
        std::vector<std::uint16_t> values;
        if (high) {
            // For 11/12, c is 16 and total is P(27) = 32: data at points 16 to 26, zeros at 27 to
            // 31, recovery at 0 to 11.
            const std::size_t c = next_pow2(r);
            const std::size_t total = next_pow2(c + n);
            for (std::size_t p = c; p < total; ++p) {
                points.push_back(to_poly(static_cast<std::uint32_t>(p)));
                values.push_back(p - c < n ? to_poly(symbol(data[p - c], k)) : 0);
            }
            for (std::size_t j = 0; j < r; ++j) {
                out[j][k] = lagrange(points, values, to_poly(static_cast<std::uint32_t>(j)));
            }
        } else {
            // For 12/11, c is 16 as well: data at points 0 to 11, zeros at 12 to 15, recovery at
            // 16 to 26.
            const std::size_t c = next_pow2(n);
            for (std::size_t p = 0; p < c; ++p) {
                points.push_back(to_poly(static_cast<std::uint32_t>(p)));
                values.push_back(p < n ? to_poly(symbol(data[p], k)) : 0);
            }
            for (std::size_t j = 0; j < r; ++j) {
                out[j][k] = lagrange(points, values, to_poly(static_cast<std::uint32_t>(c + j)));
            }
        }
    }
    return out;
}

}  // namespace

TEST(Gf16, RateChoiceAndLimits) {
    EXPECT_TRUE(gf16_uses_high_rate(1, 1));
    // 12 and 11 both round up to 16, yet 12/11 and 11/12 get different rates, so the choice does
    // not rest on the rounded counts alone.
    EXPECT_FALSE(gf16_uses_high_rate(12, 11));
    EXPECT_TRUE(gf16_uses_high_rate(11, 12));
    EXPECT_TRUE(gf16_uses_high_rate(4096, 410));
    EXPECT_FALSE(gf16_uses_high_rate(3, 100));

    // The rows agree with one rule: neither count is 0, and P(r) + n or P(n) + r is at most
    // 65,536. So 65535/1 fits exactly, 61441/4096 misses by one, and 40000/25535 fails although
    // the plain sum is 65,535.
    struct Case {
        std::size_t n, r;
        bool ok;
    } cases[] = {
        {1, 1, true},        {0, 1, false},        {1, 0, false},         {65535, 1, true},
        {65536, 1, false},   {32768, 32768, true}, {32769, 32768, false}, {40000, 25535, false},
        {61440, 4096, true}, {61441, 4096, false}, {4096, 61440, true},   {1, 65535, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gf16_counts_supported(c.n, c.r), c.ok) << c.n << "/" << c.r;
    }
}

TEST(Gf16, SchemeIdAndOneByOneCopiesTheData) {
    std::mt19937 rng(1);
    for (std::size_t bytes : {2, 64, 130, 1452}) {
        auto data = random_shards(1, bytes, rng);
        for (Gf16Simd s : {Gf16Simd::Portable, Gf16Simd::Ssse3, Gf16Simd::Avx2, Gf16Simd::GfniAvx2,
                           Gf16Simd::GfniAvx512}) {
            Gf16Coder coder(s);
            EXPECT_EQ(coder.scheme_id(), 1);
            auto rec = coder.encode(views(data), 1);
            ASSERT_TRUE(rec.has_value()) << bytes;
            ASSERT_EQ(rec->size(), 1u);
            // With 1/1 the data sits alone at point 1, the polynomial through one point is
            // constant, and so recovery at point 0 equals the data.
            EXPECT_EQ((*rec)[0], data[0]) << bytes;
        }
    }
}

// The recovery bytes of both encoders, through every kernel version, against
// an interpolation model written in the plain polynomial basis, for whole
// chunks, short tails and shards long enough to be worked on in two strips.
TEST(Gf16, EncodersMatchInterpolationModel) {
    // The sizes mix whole chunks and tails: 62 bytes is a tail alone, 128 two chunks, 130 two
    // chunks and one more symbol. Counts stay small because the model's interpolation takes time
    // quadratic in the number of points for each symbol it computes.
    struct Case {
        std::size_t n, r, bytes;
    } cases[] = {
        {1, 1, 2},
        {3, 2, 130},
        {12, 11, 66},
        {11, 12, 66},
        {2, 7, 64},
        {5, 3, 4},
        {17, 3, 70},
        {3, 17, 2},
        {9, 16, 128},
        {16, 16, 6},
        {33, 4, 62},
        {4, 33, 10},
        {5, 3, 1600},
        {3, 5, 1602},
        // Transforms of 64 rows, run in several passes over groups of rows.
        {40, 33, 4},
        {100, 40, 2},
        // Groups of four shards read straight from the data, the rest copied in first,
        // with odd tails, and strips that end in or consist of the partial chunk.
        {64, 8, 130},
        // Later groups of data added into the first through the last layer, for
        // transforms of 1, 2, 4 (one layer, read straight from the data) and 16 rows.
        {9, 1, 130},
        {7, 2, 66},
        {20, 4, 130},
        {70, 16, 66},
        {22, 5, 1602},
        {6, 9, 1602},
        {8, 3, 1538},
    };
    std::vector<Gf16Simd> paths{Gf16Simd::Portable};
    for (const auto& p : supported_vector_paths()) paths.push_back(p.simd);
    std::mt19937 rng(2);
    for (const auto& c : cases) {
        auto data = random_shards(c.n, c.bytes, rng);
        auto want = model_recovery(data, c.r);
        for (Gf16Simd path : paths) {
            Gf16Coder coder(path);
            auto rec = coder.encode(views(data), c.r);
            ASSERT_TRUE(rec.has_value());
            for (std::size_t j = 0; j < c.r; ++j) {
                ASSERT_EQ((*rec)[j].size(), c.bytes);
                for (std::size_t k = 0; k < c.bytes / 2; ++k) {
                    // The model's values are already in the polynomial basis, so the encoder's
                    // symbols are mapped before comparing.
                    ASSERT_EQ(to_poly(symbol((*rec)[j], k)), want[j][k])
                        << c.n << "/" << c.r << "/" << c.bytes << " path " << static_cast<int>(path)
                        << " shard " << j << " symbol " << k;
                }
            }
        }
    }
}

TEST(Gf16, EncodeErrors) {
    Gf16Coder coder;
    std::vector<Shard> none;
    auto empty = coder.encode(views(none), 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    // `zero` has length 0, which is equal and even, so it passes both length rules and gets the
    // backend error instead of a configuration one.
    Shard a(4, 1), b(6, 2), odd(3, 1), zero;
    struct Case {
        std::vector<Shard> data;
        std::size_t r;
        const char* text;
    } cases[] = {
        {{}, 1, "fec error: invalid shard configuration: no data shards"},
        {{a, b}, 1, "fec error: invalid shard configuration: data shards must be equal length"},
        {{odd, odd},
         1,
         "fec error: invalid shard configuration: GF(2^16) shard length must be even"},
        {{zero}, 1, "fec error: backend error: gf16 encode"},
        {{a}, 65536, "fec error: backend error: gf16 encode"},
    };
    for (const auto& c : cases) {
        auto res = coder.encode(views(c.data), c.r);
        ASSERT_FALSE(res.has_value()) << c.text;
        EXPECT_EQ(error_text(res.error()), c.text);
    }

    // Counts the session allows but this code does not: P(25,535) + 40,000 > 65,536.
    std::vector<Shard> many(40000, Shard(2));
    // The other rate has no room either, since P(40,000) is 65,536 by itself.
    auto res = coder.encode(views(many), 25535);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(error_text(res.error()), "fec error: backend error: gf16 encode");
}

TEST(Gf16, ReconstructErrorsAndShortcuts) {
    Gf16Coder coder;
    std::mt19937 rng(3);
    auto data = random_shards(3, 8, rng);
    auto rec = coder.encode(views(data), 2);
    ASSERT_TRUE(rec.has_value());

    std::vector<std::optional<Shard>> wrong(4);
    auto r1 = coder.reconstruct(3, 2, wrong);
    ASSERT_FALSE(r1.has_value());
    EXPECT_EQ(error_text(r1.error()),
              "fec error: invalid shard configuration: received length must equal data + recovery");

    std::vector<std::optional<Shard>> unequal{data[0], Shard(6), std::nullopt, (*rec)[0],
                                              std::nullopt};
    auto r2 = coder.reconstruct(3, 2, unequal);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(error_text(r2.error()),
              "fec error: invalid shard configuration: shards in a block must be equal length");

    std::vector<std::optional<Shard>> few{data[0], std::nullopt, std::nullopt, (*rec)[1],
                                          std::nullopt};
    auto r3 = coder.reconstruct(3, 2, few);
    ASSERT_FALSE(r3.has_value());
    EXPECT_EQ(error_text(r3.error()), "fec error: too few shards to reconstruct (have 2, need 3)");
    ASSERT_NE(r3.error().fec(), nullptr);
    EXPECT_EQ(r3.error().fec()->have(), 2u);
    EXPECT_EQ(r3.error().fec()->need(), 3u);

    // Every data shard present: returned as they are, whatever the recovery slots hold.
    std::vector<std::optional<Shard>> all{data[0], data[1], data[2], std::nullopt, Shard(8, 0xEE)};
    auto r4 = coder.reconstruct(3, 2, all);
    ASSERT_TRUE(r4.has_value());
    EXPECT_EQ(*r4, data);

    // Odd lengths cannot be decoded.
    std::vector<std::optional<Shard>> odd{Shard(3), std::nullopt, Shard(3), Shard(3), Shard(3)};
    // Four equal shards are enough, and data slot 1 is missing, so the call cannot return early
    // and gets as far as decoding.
    auto r5 = coder.reconstruct(3, 2, odd);
    ASSERT_FALSE(r5.has_value());
    EXPECT_EQ(error_text(r5.error()), "fec error: backend error: gf16 decode");
}

// Encode, lose r random shards (data and recovery mixed), reconstruct.
TEST(Gf16, ReconstructsFromAnyNShards) {
    struct Case {
        std::size_t n, r, bytes;
        int rounds;
    } cases[] = {
        {1, 1, 2, 2},
        {2, 1, 130, 3},
        {1, 2, 130, 3},
        {3, 2, 1452, 4},
        {12, 11, 130, 4},
        {11, 12, 130, 4},
        {5, 27, 66, 3},
        {64, 64, 64, 2},
        {100, 10, 130, 2},
        {70, 7, 1452, 2},
        {70, 1, 1452, 2},
        {300, 300, 2, 1},
        {1445, 145, 130, 1},
        {4096, 410, 130, 1},
        // Long shards in big blocks are worked on in strips of every shard at a time.
        {2000, 300, 1452, 1},
        {100, 1500, 1452, 1},
    };
    std::mt19937 rng(4);
    Gf16Coder coder;
    for (const auto& c : cases) {
        auto data = random_shards(c.n, c.bytes, rng);
        auto rec = coder.encode(views(data), c.r);
        ASSERT_TRUE(rec.has_value()) << c.n << "/" << c.r;
        // Slot numbers: 0 to n - 1 are data, n to n + r - 1 recovery. Shuffling and taking the
        // first r loses r distinct shards, which leaves n.
        std::vector<std::size_t> order(c.n + c.r);
        std::iota(order.begin(), order.end(), 0);
        for (int round = 0; round < c.rounds; ++round) {
            std::shuffle(order.begin(), order.end(), rng);
            std::vector<std::optional<Shard>> slots(c.n + c.r);
            for (std::size_t i = 0; i < c.n; ++i) slots[i] = data[i];
            for (std::size_t j = 0; j < c.r; ++j) slots[c.n + j] = (*rec)[j];
            // Round 0 loses only data shards (as many as possible), later rounds a random mix.
            std::vector<std::size_t> lost(order.begin(), order.begin() + c.r);
            // min(n, r) because there may be fewer data shards than recovery ones: 100/1500 loses
            // its 100 data shards and is rebuilt from recovery alone.
            if (round == 0) {
                lost.clear();
                for (std::size_t i = 0; i < std::min(c.n, c.r); ++i) lost.push_back(i);
            }
            for (std::size_t i : lost) slots[i].reset();
            auto out = coder.reconstruct(c.n, c.r, slots);
            ASSERT_TRUE(out.has_value()) << c.n << "/" << c.r << ": " << out.error().to_string();
            ASSERT_EQ(*out, data) << c.n << "/" << c.r << " round " << round;
            // reconstruct also has to fill the missing data slots of the caller's vector; nothing
            // is checked about lost recovery slots.
            for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(slots[i], data[i]);
        }
        // One more loss is too many.
        std::vector<std::optional<Shard>> slots(c.n + c.r);
        for (std::size_t i = 0; i < c.n; ++i) slots[i] = data[i];
        for (std::size_t j = 0; j < c.r; ++j) slots[c.n + j] = (*rec)[j];
        // i <= r clears r + 1 distinct slots, so n - 1 shards are left. As there are r recovery
        // slots, at least one lost shard is data and the early return for complete data cannot
        // apply.
        for (std::size_t i = 0; i <= c.r; ++i) slots[order[i]].reset();
        auto out = coder.reconstruct(c.n, c.r, slots);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), StrevalixError(FecError::too_few_shards(c.n - 1, c.n)));
    }
}

TEST(Gf16, VectorKernelsMatchPortable) {
    const auto paths = supported_vector_paths();
    if (paths.empty()) GTEST_SKIP() << "no vector kernels on this processor";
    using namespace strevalix::gf16;
    std::mt19937 rng(5);
    const std::size_t bytes = 3 * kChunk;
    auto rand_buf = [&] {
        std::vector<std::uint8_t> b(bytes);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    std::vector<std::uint16_t> logs{0, 1, 2, kModulus - 1, kModulus};
    for (int i = 0; i < 200; ++i) logs.push_back(static_cast<std::uint16_t>(rng()));
    const Kernels& ref = portable_kernels();
    for (const NamedPath& path : paths) {
        SCOPED_TRACE(path.name);
        const Kernels& k = *path.kernels();
        for (std::size_t li = 0; li < logs.size(); ++li) {
            const std::uint16_t m = logs[li];
            // The offsets wrap around the list, so across the loop each log is used in each of the
            // three places: at li = 204, the last of 205, the others come from indices 0 and 6.
            const std::uint16_t m2 = logs[(li + 1) % logs.size()];
            const std::uint16_t m3 = logs[(li + 7) % logs.size()];
            auto x = rand_buf(), y = rand_buf(), z = rand_buf(), w = rand_buf();
            auto x1 = x, y1 = y, x2 = x, y2 = y;
            ref.fft2(x1.data(), y1.data(), m, bytes);
            k.fft2(x2.data(), y2.data(), m, bytes);
            ASSERT_EQ(x1, x2) << "fft2 " << m;
            ASSERT_EQ(y1, y2) << "fft2 " << m;
            x1 = x, y1 = y, x2 = x, y2 = y;
            // x1 and y1 keep this ifft2 result as the expected value for ifft2_add further down,
            // so nothing may write to them in between.
            ref.ifft2(x1.data(), y1.data(), m, bytes);
            k.ifft2(x2.data(), y2.data(), m, bytes);
            ASSERT_EQ(x1, x2) << "ifft2 " << m;
            ASSERT_EQ(y1, y2) << "ifft2 " << m;

            auto a = std::vector{x, y, z, w};
            auto b = a;
            ref.fft4(a[0].data(), a[1].data(), a[2].data(), a[3].data(), m, m2, m3, bytes);
            k.fft4(b[0].data(), b[1].data(), b[2].data(), b[3].data(), m, m2, m3, bytes);
            ASSERT_EQ(a, b) << "fft4 " << m;
            a = std::vector{x, y, z, w};
            b = a;
            // Input and output rows are the same here. Afterwards `a` holds the reference ifft4
            // result, which the separate-row and adding checks below compare against, so it must
            // not be changed before them.
            std::uint8_t* const ra[4] = {a[0].data(), a[1].data(), a[2].data(), a[3].data()};
            std::uint8_t* const rb[4] = {b[0].data(), b[1].data(), b[2].data(), b[3].data()};
            ref.ifft4(ra, ra, m, m2, m3, bytes);
            k.ifft4(rb, rb, m, m2, m3, bytes);
            ASSERT_EQ(a, b) << "ifft4 " << m;
            // Reading separate input rows gives the same rows and leaves the inputs alone.
            const auto src = std::vector{x, y, z, w};
            const std::uint8_t* const in[4] = {src[0].data(), src[1].data(), src[2].data(),
                                               src[3].data()};
            for (const Kernels* kk : {&ref, &k}) {
                auto c = std::vector(4, std::vector<std::uint8_t>(bytes));
                std::uint8_t* const rc[4] = {c[0].data(), c[1].data(), c[2].data(), c[3].data()};
                kk->ifft4(in, rc, m, m2, m3, bytes);
                ASSERT_EQ(a, c) << "ifft4 from separate rows " << m;
            }
            ASSERT_EQ(src, (std::vector{x, y, z, w}));
            // The adding forms: the same results XORed into other rows.
            const auto sums = std::vector{w, z, y, x};
            for (const Kernels* kk : {&ref, &k}) {
                auto rows = src;
                auto c = sums;
                std::uint8_t* const ri[4] = {rows[0].data(), rows[1].data(), rows[2].data(),
                                             rows[3].data()};
                std::uint8_t* const rc[4] = {c[0].data(), c[1].data(), c[2].data(), c[3].data()};
                kk->ifft4_add(ri, rc, m, m2, m3, bytes);
                for (std::size_t j = 0; j < 4; ++j) {
                    // The sums were random rather than zero, so a kernel that overwrites instead
                    // of XORing fails here.
                    auto want = sums[j];
                    for (std::size_t q = 0; q < bytes; ++q) want[q] ^= a[j][q];
                    ASSERT_EQ(c[j], want) << "ifft4_add " << m << " row " << j;
                }
                rows = src;
                // rc still points at the rows of c and is used again below; copying rows of the
                // same length writes into the buffers they already have.
                c = sums;
                kk->ifft2_add(rows[0].data(), rows[1].data(), rc, m, bytes);
                for (std::size_t j = 0; j < 2; ++j) {
                    auto want = sums[j];
                    const auto& got = j == 0 ? x1 : y1;
                    for (std::size_t q = 0; q < bytes; ++q) want[q] ^= got[q];
                    ASSERT_EQ(c[j], want) << "ifft2_add " << m << " row " << j;
                }
                // rc has four rows but ifft2_add may write to the first two alone, so the third
                // has to be untouched.
                ASSERT_EQ(c[2], sums[2]);
            }

            x1 = x, x2 = x;
            ref.mul(x1.data(), y.data(), m, bytes);
            k.mul(x2.data(), y.data(), m, bytes);
            ASSERT_EQ(x1, x2) << "mul " << m;
            // x1 still holds the reference product of y, so y multiplied onto itself has to give
            // the same bytes.
            x2 = y;
            k.mul(x2.data(), x2.data(), m, bytes);
            ASSERT_EQ(x1, x2) << "mul in place " << m;

            x1 = x, x2 = x;
            ref.add(x1.data(), y.data(), bytes);
            k.add(x2.data(), y.data(), bytes);
            ASSERT_EQ(x1, x2) << "add";
        }
    }
}

// Whole encodes and repairs through each vector path give the portable bytes.
TEST(Gf16, VectorPathsMatchPortableCoder) {
    const auto paths = supported_vector_paths();
    if (paths.empty()) GTEST_SKIP() << "no vector kernels on this processor";
    // 1408 is exactly 22 chunks, 1406 ends in a 62-byte tail and 1452 in a 44-byte one. 61440/4096
    // fills the 65,536 positions completely, with one symbol per shard.
    struct Case {
        std::size_t n, r, bytes;
    } cases[] = {{3, 2, 130},       {12, 11, 1452}, {11, 12, 66},    {70, 7, 1452},
                 {1445, 145, 1452}, {64, 8, 1406},  {200, 20, 1408}, {61440, 4096, 2}};
    std::mt19937 rng(6);
    Gf16Coder portable(Gf16Simd::Portable);
    for (const auto& c : cases) {
        auto data = random_shards(c.n, c.bytes, rng);
        auto want = portable.encode(views(data), c.r);
        ASSERT_TRUE(want.has_value());
        std::vector<std::optional<Shard>> slots(c.n + c.r);
        // The first r data shards are missing and the r recovery shards stand in, which leaves
        // just n. For 11/12 the loop does not run: the data is lost entirely and 12 recovery
        // shards are there for 11.
        for (std::size_t i = c.r; i < c.n; ++i) slots[i] = data[i];
        for (std::size_t j = 0; j < c.r; ++j) slots[c.n + j] = (*want)[j];
        for (const NamedPath& path : paths) {
            SCOPED_TRACE(path.name);
            Gf16Coder coder(path.simd);
            // A coder that had settled on another path would make the comparison below prove
            // nothing about this one.
            ASSERT_EQ(coder.simd(), path.simd);
            auto got = coder.encode(views(data), c.r);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(*got, *want) << c.n << "/" << c.r << "/" << c.bytes;
            auto copy = slots;
            auto out = coder.reconstruct(c.n, c.r, copy);
            ASSERT_TRUE(out.has_value());
            ASSERT_EQ(*out, data) << c.n << "/" << c.r << "/" << c.bytes;
        }
    }
}
