// Our GF(2^8) parity must equal Intel ISA-L's for the same coding matrix, byte for byte:
// both use the field 0x11D, so any difference is a fault in our kernels or matrix.
#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <random>
#include <vector>

#include "fec/gf8_kernels.hpp"
#include "fec/gf8_reed_solomon.hpp"
#include "strevalix/gf8_coder.hpp"

using namespace strevalix;

TEST(Gf8Isal, ParityEqualsIsaL) {
    // The shapes reach the limit of n + r = 256 from both ends (255 + 1 and 1 + 255) and in the
    // middle (128 + 128). Lengths such as 1, 97, 1453 and 4099 are odd, so they leave a tail after
    // any block-wise loop.
    struct Case {
        std::size_t n, r, len;
    } cases[] = {{200, 30, 1024}, {20, 4, 1392},    {10, 1, 1452}, {1, 1, 1},     {3, 2, 97},
                 {128, 128, 100}, {255, 1, 64},     {1, 255, 33},  {17, 9, 4099}, {64, 8, 1408},
                 {255, 1, 1453},  {128, 128, 1453}, {6, 5, 511}};
    // The fixed seed gives the same shard bytes on each run, so a mismatch can be reproduced.
    std::mt19937 rng(17);
    std::printf("GF(2^8) kernels selected: %s\n",
                gf8::kernel_variant_name(gf8::detect_mul_slice().variant));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " r=" << c.r << " len=" << c.len);
        std::vector<Shard> data(c.n, Shard(c.len));
        for (auto& s : data)
            for (auto& b : s) b = static_cast<std::uint8_t>(rng());
        const std::vector<ShardView> views(data.begin(), data.end());
        auto ours = Gf8Coder().encode(views, c.r);
        ASSERT_TRUE(ours);

        auto rs = gf8::ReedSolomon::create(c.n, c.r);
        ASSERT_TRUE(rs);
        // The matrix is stored row by row with n columns. The first n rows are skipped and the r
        // parity rows copied: for n=3, r=2 that is elements 9 to 14.
        std::vector<unsigned char> coefs((*rs)->matrix().data() + c.n * c.n,
                                         (*rs)->matrix().data() + (c.n + c.r) * c.n);
        // ISA-L expands each coefficient into 32 bytes of lookup tables.
        std::vector<unsigned char> tables(32 * c.n * c.r);
        ec_init_tables(static_cast<int>(c.n), static_cast<int>(c.r), coefs.data(), tables.data());
        // ISA-L takes arrays of raw pointers, so data and theirs must stay unresized until the
        // encode call returns.
        std::vector<unsigned char*> in(c.n);
        for (std::size_t j = 0; j < c.n; ++j) in[j] = data[j].data();
        std::vector<Shard> theirs(c.r, Shard(c.len));
        std::vector<unsigned char*> out(c.r);
        for (std::size_t i = 0; i < c.r; ++i) out[i] = theirs[i].data();
        ec_encode_data(static_cast<int>(c.len), static_cast<int>(c.n), static_cast<int>(c.r),
                       tables.data(), in.data(), out.data());
        EXPECT_EQ(*ours, theirs);
    }
}
