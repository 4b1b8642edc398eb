// Recovery shards written into reused buffers are the bytes `encode` gives in
// new ones, whatever the buffers held before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fec/gf16.hpp"
#include "random_shards.hpp"
#include "strevalix/gf8_coder.hpp"
#include "strevalix/packet.hpp"

using namespace strevalix;
using fec_testing::random_shards;
using fec_testing::views;

namespace {

struct NamedCoder {
    const char* name;
    const ErasureCoder* coder;
    std::size_t max_total;  // data + recovery shards the coder takes
};

struct Case {
    std::size_t n, r, bytes;
};

// Large blocks before small ones and back, so every buffer is reused after a
// longer shard and a larger recovery count; both encoders of GF(2^16), whole
// and partial 64-byte chunks.
constexpr Case kCases[] = {
    {200, 50, 1452}, {3, 2, 130},  {1, 1, 2},    {12, 11, 66}, {11, 12, 66},
    {69, 7, 1452},   {2, 40, 200}, {5, 3, 1452}, {7, 1, 64},   {30, 20, 1},
};
constexpr Case kLargeGf16Cases[] = {{1445, 145, 1452}, {70, 7, 1400}, {4, 2, 6}};

}  // namespace

TEST(FecEncodeInto, ReusedBuffersGiveTheBytesOfNewOnes) {
    const Gf8Coder gf8;
    const Gf16Coder gf16_best;
    const Gf16Coder gf16_portable(Gf16Simd::Portable);
    const NamedCoder coders[] = {
        {"gf8", &gf8, 256}, {"gf16", &gf16_best, 65536}, {"gf16 portable", &gf16_portable, 65536}};
    for (const NamedCoder& c : coders) {
        SCOPED_TRACE(c.name);
        const bool gf16 = c.coder->scheme_id() == 1;
        std::vector<Case> cases(std::begin(kCases), std::end(kCases));
        if (gf16)
            cases.insert(cases.begin(), std::begin(kLargeGf16Cases), std::end(kLargeGf16Cases));
        // One scratch and one set of buffers for the whole table, as a
        // packetizer keeps them from frame to frame.
        FecScratch scratch;
        std::vector<Shard> storage;
        std::mt19937 rng(11);
        for (const Case& k : cases) {
            if (k.n + k.r > c.max_total || (gf16 && k.bytes % 2 != 0)) continue;
            SCOPED_TRACE(std::to_string(k.n) + "/" + std::to_string(k.r) + "/" +
                         std::to_string(k.bytes));
            const auto data = random_shards(k.n, k.bytes, rng);
            auto want = c.coder->encode(views(data), k.r);
            ASSERT_TRUE(want.has_value()) << want.error().to_string();
            if (storage.size() < k.r) storage.resize(k.r);
            std::vector<ShardSpan> spans;
            for (std::size_t j = 0; j < k.r; ++j) {
                // A buffer keeps its earlier (longer) contents; only the
                // shard's length of it is offered.
                if (storage[j].size() < k.bytes) storage[j].resize(k.bytes, 0xA5);
                spans.emplace_back(storage[j].data(), k.bytes);
            }
            ASSERT_TRUE(c.coder->encode_into(views(data), spans, scratch).has_value());
            for (std::size_t j = 0; j < k.r; ++j) {
                ASSERT_TRUE(std::equal(spans[j].begin(), spans[j].end(), (*want)[j].begin(),
                                       (*want)[j].end()))
                    << "recovery shard " << j;
            }
        }
    }
}

// The refusals of encode_into: those of `encode` for the data, and recovery
// buffers of another length than the data shards.
TEST(FecEncodeInto, Refusals) {
    const Gf8Coder gf8;
    const Gf16Coder gf16;
    for (const ErasureCoder* coder :
         {static_cast<const ErasureCoder*>(&gf8), static_cast<const ErasureCoder*>(&gf16)}) {
        SCOPED_TRACE(static_cast<int>(coder->scheme_id()));
        FecScratch scratch;
        const std::vector<Shard> data(3, Shard(64, 1));
        std::vector<Shard> out(2, Shard(64, 0x5A));
        const std::vector<ShardSpan> right(out.begin(), out.end());

        // No recovery buffers: nothing written, no checks (as `encode` with 0).
        EXPECT_TRUE(coder->encode_into({}, {}, scratch).has_value());

        const std::vector<ShardSpan> short_one{right[0], ShardSpan(out[1]).first(62)};
        auto e = coder->encode_into(views(data), short_one, scratch);
        ASSERT_FALSE(e.has_value());
        ASSERT_NE(e.error().fec(), nullptr);
        EXPECT_EQ(*e.error().fec(),
                  FecError::config("recovery shards must be as long as data shards"));

        const std::vector<Shard> uneven{Shard(64), Shard(62)};
        for (const auto& bad : {std::vector<Shard>{}, uneven}) {
            auto got = coder->encode_into(views(bad), right, scratch);
            auto fresh = coder->encode(views(bad), right.size());
            ASSERT_FALSE(got.has_value());
            ASSERT_FALSE(fresh.has_value());
            EXPECT_EQ(got.error().to_string(), fresh.error().to_string());
        }
        // A refused call leaves the buffers alone.
        for (const Shard& s : out) EXPECT_EQ(s, Shard(64, 0x5A));
    }
}

// The packetizer's recovery packets, whose buffers last held other frames'
// packets, carry exactly what `encode` gives for their block's data shards.
TEST(FecEncodeInto, PacketizerRecoveryAfterLargerFrames) {
    const Gf8Coder gf8;
    const Gf16Coder gf16;
    struct Shape {
        const ErasureCoder* coder;
        std::uint16_t per_block;
        std::uint8_t pct;
    } shapes[] = {{&gf8, 100, 25}, {&gf16, 4096, 10}, {&gf16, 60, 50}};
    // Frame sizes: larger frames first, then smaller ones with short tails,
    // then larger again.
    const std::size_t sizes[] = {300000, 20001, 1, 4500, 150001, 2903};
    constexpr std::size_t S = 1452;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.coder->scheme_id()) + "/" +
                     std::to_string(shape.per_block));
        Packetizer p(S, shape.per_block, shape.pct, 1);
        std::mt19937 rng(5);
        for (std::size_t size : sizes) {
            SCOPED_TRACE(size);
            std::vector<std::uint8_t> frame(size);
            for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
            auto packets = p.packetize(frame, 7, 1, *shape.coder);
            ASSERT_TRUE(packets.has_value());
            // Shards of each block by index, from the packets themselves.
            std::map<std::uint16_t, std::map<std::uint16_t, std::span<const std::uint8_t>>> blocks;
            std::map<std::uint16_t, PacketHeader> headers;
            for (const auto& pkt : *packets) {
                ASSERT_EQ(pkt.size(), PACKET_HEADER_LEN + S);
                const PacketHeader h = PacketHeader::read(pkt.data());
                headers[h.block_index] = h;
                blocks[h.block_index][h.shard_index] =
                    std::span<const std::uint8_t>(pkt).subspan(PACKET_HEADER_LEN);
            }
            std::size_t checked = 0;
            for (const auto& [b, shards] : blocks) {
                const PacketHeader& h = headers[b];
                ASSERT_EQ(shards.size(), std::size_t{h.data_shards} + h.recovery_shards);
                std::vector<ShardView> data;
                for (std::uint16_t i = 0; i < h.data_shards; ++i) data.push_back(shards.at(i));
                auto want = shape.coder->encode(data, h.recovery_shards);
                ASSERT_TRUE(want.has_value());
                for (std::uint16_t j = 0; j < h.recovery_shards; ++j) {
                    const auto got = shards.at(static_cast<std::uint16_t>(h.data_shards + j));
                    ASSERT_TRUE(
                        std::equal(got.begin(), got.end(), (*want)[j].begin(), (*want)[j].end()))
                        << "block " << b << " recovery " << j;
                    ++checked;
                }
            }
            EXPECT_GT(checked, 0u);
        }
    }
}
