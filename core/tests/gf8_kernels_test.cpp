/*
 * Checks the GF(2^8) lookup tables and the slice kernels built for different processor features.
 * Trust is built in steps: a bitwise multiplication that uses no table verifies the tables, the
 * scalar kernels then serve as the reference for each variant, and the multi-row product is
 * compared with a sum of scalar slice products. Tests that take a variant as parameter are skipped
 * where the processor cannot run it. The last test checks which variant is selected at run time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "fec/gf8_field.hpp"
#include "fec/gf8_kernels.hpp"

using namespace strevalix::gf8;

namespace {

// Carry-less multiplication reduced by 0x11D, independent of the tables.
std::uint8_t slow_mul(std::uint8_t a, std::uint8_t b) {
    // Each set bit i of b adds a shifted by i, with XOR as addition, so the highest possible bit
    // is 7 + 7 = 14.
    unsigned acc = 0;
    for (unsigned i = 0; i < 8; ++i)
        if (b & (1u << i)) acc ^= static_cast<unsigned>(a) << i;
    // Works from the top bit down because cancelling one bit can set lower ones that still need
    // reducing. For 0x80 times 2 the product is 0x100; bit 8 is set, and XOR with 0x11D leaves
    // 0x1D.
    for (int bit = 14; bit >= 8; --bit)
        if (acc & (1u << bit)) acc ^= 0x11Du << (bit - 8);
    return static_cast<std::uint8_t>(acc);
}

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

class Gf8KernelVariant : public testing::TestWithParam<KernelVariant> {
  protected:
    // Skipping here keeps the test body from running at all, which matters because executing an
    // unsupported instruction would kill the whole test process.
    void SetUp() override {
        if (!cpu_supports(GetParam())) {
            std::printf("processor lacks the features of kernel variant %s — skipped\n",
                        kernel_variant_name(GetParam()));
            GTEST_SKIP() << "processor lacks the features of " << kernel_variant_name(GetParam());
        }
    }
};

// GoogleTest uses this as the suffix of the test name, so the variant names must be unique and
// contain only letters, digits and underscores.
std::string variant_param_name(const testing::TestParamInfo<KernelVariant>& info) {
    return kernel_variant_name(info.param);
}

}  // namespace

TEST(Gf8Field, TablesFollowThePolynomial) {
    EXPECT_EQ(EXP_TABLE[0], 1);
    EXPECT_EQ(EXP_TABLE[8], 0x1D);
    // The powers repeat with period 255. Two logarithms in 0..254 add up to at most 508, so the
    // doubled table can be indexed by their sum without a modulo.
    for (std::size_t i = 0; i < 510; ++i) EXPECT_EQ(EXP_TABLE[i], EXP_TABLE[i % 255]) << i;
    // Zero has neither a logarithm nor an inverse; the 0 stored in both tables is a placeholder,
    // and callers have to treat zero separately.
    EXPECT_EQ(LOG_TABLE[0], 0);
    EXPECT_EQ(INV_TABLE[0], 0);
    EXPECT_EQ(INV_TABLE[1], 1);
    // 2 times 0x8E is 0x11C, which reduces by 0x11D to 1.
    EXPECT_EQ(INV_TABLE[2], 0x8E);
    for (unsigned a = 0; a < 256; ++a) {
        const auto ua = static_cast<std::uint8_t>(a);
        if (a != 0) {
            EXPECT_EQ(EXP_TABLE[LOG_TABLE[a]], a);
            EXPECT_EQ(slow_mul(ua, INV_TABLE[a]), 1) << a;
        }
        for (unsigned b = 0; b < 256; ++b) {
            const auto ub = static_cast<std::uint8_t>(b);
            ASSERT_EQ(MUL_TABLE[a][b], slow_mul(ua, ub)) << a << "*" << b;
        }
        // The split tables cover the low and high four bits of a byte. Multiplication distributes
        // over XOR, so a full product is the low entry XOR the high entry.
        for (unsigned n = 0; n < 16; ++n) {
            EXPECT_EQ(MUL_TABLE_LOW[a][n], slow_mul(ua, static_cast<std::uint8_t>(n)));
            EXPECT_EQ(MUL_TABLE_HIGH[a][n], slow_mul(ua, static_cast<std::uint8_t>(n << 4)));
        }
    }
}

TEST(Gf8Field, GfniTableLayout) {
    // The rows are stored in reverse: byte 7 yields result bit 0 and byte 0 yields bit 7, so the
    // identity starts with 128. For the constant 2, byte 7 has to be 0x80, since only input bit 7
    // feeds bit 0 through the reduction.
    const std::array<std::uint8_t, 8> identity{128, 64, 32, 16, 8, 4, 2, 1};
    EXPECT_EQ(GFNI_TABLE[1], identity);
    EXPECT_EQ(GFNI_TABLE[0], (std::array<std::uint8_t, 8>{}));
    // Applying the bit matrix as GF2P8AFFINEQB does (result bit i = parity of
    // byte 7 - i AND x) reproduces multiplication.
    for (unsigned c = 0; c < 256; ++c) {
        for (unsigned x = 0; x < 256; ++x) {
            unsigned y = 0;
            for (unsigned i = 0; i < 8; ++i)
                if (__builtin_parity(GFNI_TABLE[c][7 - i] & x)) y |= 1u << i;
            ASSERT_EQ(y, MUL_TABLE[c][x]) << c << " " << x;
        }
    }
}

// Lengths 0 to 100 take each kernel through its short tails as well as full vector steps, for all
// 256 constants.
TEST_P(Gf8KernelVariant, MatchesScalarForEveryConstantAndShortLength) {
    const MulSlice k = mul_slice_variant(GetParam());
    ASSERT_EQ(k.variant, GetParam());
    std::mt19937 rng(7);
    const auto src_all = random_bytes(rng, 100);
    // Eight bytes more than the longest source, so an overrun stays visible even at length 100.
    // The random start content also shows whether mul really overwrites and mul_xor really
    // accumulates.
    const auto dst_all = random_bytes(rng, 100 + 8);
    for (unsigned c = 0; c < 256; ++c) {
        const auto uc = static_cast<std::uint8_t>(c);
        for (std::size_t len = 0; len <= 100; ++len) {
            const std::span<const std::uint8_t> src(src_all.data(), len);
            // Destination longer than the source: bytes past `len` must stay untouched.
            auto want = dst_all;
            auto got = dst_all;
            // The reference gets a destination cut to len while the kernel gets the whole buffer.
            // Comparing complete buffers therefore checks both the products and the bytes behind
            // them.
            mul_slice_scalar(uc, src, std::span(want).first(len));
            k.mul(uc, src, std::span(got));
            ASSERT_EQ(got, want) << "mul c=" << c << " len=" << len;

            want = dst_all;
            got = dst_all;
            mul_slice_xor_scalar(uc, src, std::span(want).first(len));
            k.mul_xor(uc, src, std::span(got));
            ASSERT_EQ(got, want) << "mul_xor c=" << c << " len=" << len;
        }
    }
}

TEST_P(Gf8KernelVariant, ZeroAndOneConstantsAndLongUnalignedSlices) {
    const MulSlice k = mul_slice_variant(GetParam());
    std::mt19937 rng(11);
    // The views below skip 3 source bytes and 1 destination byte. That leaves 4096 source bytes,
    // which land in dst[1] to dst[4096], with dst[0] and dst[4097] as untouched neighbours.
    const auto src = random_bytes(rng, 4099);
    const auto start = random_bytes(rng, 4099);
    // Unaligned views on both sides.
    const std::span<const std::uint8_t> s = std::span(src).subspan(3);
    auto dst = start;
    k.mul(0, s, std::span(dst).subspan(1));
    EXPECT_EQ(dst[0], start[0]);
    for (std::size_t i = 1; i < 4096; ++i) ASSERT_EQ(dst[i], 0) << i;
    EXPECT_EQ(dst[4097], start[4097]);  // past the source's length

    dst = start;
    // Adding zero times the source changes nothing, so the entire buffer must be equal to its
    // start. The constant 1 in turn reduces mul to a copy and mul_xor to a plain XOR.
    k.mul_xor(0, s, std::span(dst).subspan(1));
    EXPECT_EQ(dst, start);

    dst = start;
    k.mul(1, s, std::span(dst).subspan(1));
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(dst[i + 1], s[i]);

    dst = start;
    k.mul_xor(1, s, std::span(dst).subspan(1));
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(dst[i + 1], start[i + 1] ^ s[i]);

    for (unsigned c : {2u, 0x8Eu, 0xFFu}) {
        dst = start;
        k.mul_xor(static_cast<std::uint8_t>(c), s, std::span(dst).subspan(1));
        for (std::size_t i = 0; i < 4096; ++i)
            ASSERT_EQ(dst[i + 1], start[i + 1] ^ slow_mul(static_cast<std::uint8_t>(c), s[i]));
    }
}

// The multi-row product equals the sum of slice products for every row count, input
// count and length, including zero and one coefficients.
TEST_P(Gf8KernelVariant, RowProductMatchesSlices) {
    const MulSlice k = mul_slice_variant(GetParam());
    std::mt19937 rng(5);
    struct Shape {
        std::size_t rows, cols;
    } shapes[] = {{1, 1},  {1, 10}, {2, 3},  {4, 20},   {5, 7},   {6, 6},   {7, 2},
                  {8, 11}, {9, 4},  {13, 9}, {30, 200}, {1, 255}, {255, 1}, {128, 128}};
    // Most lengths sit on or next to multiples of 32, where a vector loop hands over to its tail.
    // Length 0 must write nothing.
    const std::size_t lens[] = {0,   1,   15,  31,  32,  33,  63,   64,   65,   100,  127,
                                128, 129, 255, 256, 257, 383, 1024, 1392, 1452, 1453, 4097};
    for (const Shape& sh : shapes) {
        // Each row has three spare coefficients, so the row stride differs from the column count
        // and a kernel that confuses the two reads wrong values.
        auto coefs = random_bytes(rng, sh.rows * (sh.cols + 3));
        for (std::size_t i = 0; i < coefs.size(); i += 5)
            coefs[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0 : 1);
        for (std::size_t len : lens) {
            std::vector<std::vector<std::uint8_t>> in;
            std::vector<const std::uint8_t*> in_ptrs;
            for (std::size_t j = 0; j < sh.cols; ++j) in.push_back(random_bytes(rng, len));
            for (auto& v : in) in_ptrs.push_back(v.data());
            // Every row starts as a copy of the same random vector, one byte longer than needed.
            // The product must replace the old content, and the single guard value below is valid
            // for all rows.
            std::vector<std::vector<std::uint8_t>> out(sh.rows, random_bytes(rng, len + 1));
            std::vector<std::uint8_t*> out_ptrs;
            for (auto& v : out) out_ptrs.push_back(v.data());
            const std::uint8_t guard = out[0][len];

            mul_rows(k, coefs.data(), sh.cols + 3, sh.rows, in_ptrs, out_ptrs, len);

            for (std::size_t i = 0; i < sh.rows; ++i) {
                // Starts from zero, since mul_rows yields the product alone and does not add to
                // what the output held.
                std::vector<std::uint8_t> want(len, 0);
                for (std::size_t j = 0; j < sh.cols; ++j)
                    mul_slice_xor_scalar(coefs[i * (sh.cols + 3) + j], in[j], want);
                ASSERT_EQ(std::vector<std::uint8_t>(out[i].begin(), out[i].begin() + len), want)
                    << "rows=" << sh.rows << " cols=" << sh.cols << " len=" << len << " row=" << i;
                ASSERT_EQ(out[i][len], guard);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllVariants, Gf8KernelVariant, testing::ValuesIn(ALL_KERNEL_VARIANTS),
                         variant_param_name);

TEST(Gf8KernelDetect, PicksTheFirstSupportedVariantInPreferenceOrder) {
    // Scalar is the fallback if the loop finds no supported variant. The loop relies on the array
    // being listed in order of preference.
    KernelVariant want = KernelVariant::Scalar;
    for (KernelVariant v : ALL_KERNEL_VARIANTS) {
        if (cpu_supports(v)) {
            want = v;
            break;
        }
    }
    const MulSlice k = detect_mul_slice();
    EXPECT_EQ(k.variant, want);
    // Comparing function pointers makes sure that detection returns the very kernels of the
    // variant it reports.
    EXPECT_EQ(k.mul, mul_slice_variant(want).mul);
    EXPECT_EQ(k.mul_xor, mul_slice_variant(want).mul_xor);
    std::printf("GF(2^8) kernels selected: %s\n", kernel_variant_name(k.variant));
    // The order itself: GFNI with AVX-512 first, then GFNI+AVX2; each later row needs less.
    const bool gfni = __builtin_cpu_supports("gfni");
    if (gfni && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
        EXPECT_EQ(k.variant, KernelVariant::GfniAvx512);
    } else if (gfni && __builtin_cpu_supports("avx2")) {
        EXPECT_EQ(k.variant, KernelVariant::GfniAvx2);
    } else if (__builtin_cpu_supports("avx2")) {
        EXPECT_EQ(k.variant, KernelVariant::Avx2);
    }
}
