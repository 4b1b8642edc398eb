/*
 * Splits access units of random bytes into packets with VideoPacketizer and checks the result byte
 * by byte: headers, block layout, counters and parity. A test builds settings, a packetizer and a
 * batch of matching packet length, appends a unit, then reads the packets back through the byte
 * helpers, often by way of blocks_of. The last two tests play the receiver: they zero the fields
 * written after the parity, drop packets and rebuild them, once with Gf8Coder and once with ISA-L.
 * The packetizer carries its packet counter and frame index from one append to the next, so
 * expected values depend on the start values given to it.
 */
#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "fec/gf8_reed_solomon.hpp"
#include "gamestream/video_packets/video_packets.hpp"
#include "log_capture.hpp"
#include "strevalix/gf8_coder.hpp"

using namespace strevalix_host::gamestream;

namespace {

VideoFecSettings settings(std::size_t shard, std::uint8_t pct, std::uint8_t min_fec) {
    return VideoFecSettings{.shard_size = shard, .fec_pct = pct, .min_fec = min_fec};
}

// The top byte is cast before its shift because a uint8_t promotes to int, where a value of 0x80
// or more shifted by 24 would reach the sign bit.
std::uint32_t le32(std::span<const std::uint8_t> p, std::size_t at) {
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
}
std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint32_t>(p[at]) << 24 | p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3];
}
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

struct Info {
    std::uint32_t shard, data, pct;
};
// The little-endian word at offset 28 packs three fields: data count in bits 22 to 31, shard index
// in bits 12 to 21, percentage in bits 4 to 11. The golden bytes 40 06 80 00 read as 0x00800640,
// which gives 2 data shards, shard 0 and 100 %.
Info info_of(std::span<const std::uint8_t> p) {
    const auto v = le32(p, 28);
    return {v >> 12 & 0x3FF, v >> 22, v >> 4 & 0xFF};
}

// The fixed seed makes the bytes the same on each run, and random content lets a shifted or
// swapped payload show up in a comparison.
std::vector<std::uint8_t> unit_of(std::size_t n, unsigned seed = 1) {
    std::vector<std::uint8_t> u(n);
    std::mt19937 rng(seed);
    for (auto& b : u) b = static_cast<std::uint8_t>(rng());
    return u;
}

// The bytes of an access unit with `d` data shards of `shard` bytes.
std::size_t bytes_for_shards(std::size_t d, std::size_t shard) {
    // The frame prefix takes the first 8 bytes of the first shard, so 212 shards of 64 bytes hold
    // a unit of 212 * 64 - 8 = 13560 bytes. Needs d of at least 1, or the subtraction wraps.
    return d * shard - kFramePrefix;
}

// data and parity are counts; blocks_byte and pct hold what the block's latest packet carried.
struct BlockSeen {
    std::size_t data = 0, parity = 0;
    std::uint8_t blocks_byte = 0;
    std::uint32_t pct = 0;
};

// Walks a batch holding one access unit, checking the header fields every
// packet must carry, and returns what each block held.
std::vector<BlockSeen> blocks_of(const PacketBatch& batch, std::uint32_t first_seq,
                                 std::uint32_t frame, std::uint32_t ts) {
    std::vector<BlockSeen> blocks;
    for (std::size_t k = 0; k < batch.size(); ++k) {
        const auto p = batch.packet(k);
        // These are EXPECT and not ASSERT because a fatal assertion returns without a value, which
        // a function with a result can't do.
        EXPECT_EQ(p[0], 0x90);
        EXPECT_EQ(p[1], 0);
        // The header keeps only the low 16 bits of the packet counter: with a first_seq of 65530,
        // packet 6 carries 0.
        EXPECT_EQ(be16(p, 2), static_cast<std::uint16_t>(first_seq + k));
        EXPECT_EQ(be32(p, 4), ts);
        EXPECT_EQ(le32(p, 8), 0u);
        EXPECT_EQ(le32(p, 12), 0u);
        EXPECT_EQ(le32(p, 20), frame);
        // Bits 4 and 5 are the block's index and bits 6 and 7 the index of the last block. 0xD0 is
        // thus block 1 of four, and 0x50 block 1 of two.
        const std::size_t b = p[27] >> 4 & 3;
        if (b >= blocks.size()) blocks.resize(b + 1);
        auto& seen = blocks[b];
        seen.blocks_byte = p[27];
        const auto info = info_of(p);
        seen.pct = info.pct;
        // Shard indexes run through the data packets first and go on into the parity, so the index
        // alone tells the two kinds apart.
        if (info.shard < info.data) {
            EXPECT_EQ(info.shard, seen.data);
            // Checked on data packets only, since offsets 16 to 19 and 26 of a parity packet hold
            // parity bytes. The shift drops the counter's top 8 bits.
            EXPECT_EQ(le32(p, 16), static_cast<std::uint32_t>(first_seq + k) << 8);
            EXPECT_EQ(p[26], 0x10);
            ++seen.data;
        } else {
            EXPECT_EQ(info.shard, info.data + seen.parity);
            ++seen.parity;
        }
    }
    return blocks;
}

}  // namespace

// With its 8-byte prefix the unit is 2008 bytes, so it fills two shards of 1008 with 8 bytes of
// zero padding. 20 % of two shards rounds up to 1 parity packet, min_fec raises that to 2, and the
// header then states 100 %.
TEST(VideoPackets, TwoThousandByteUnitGoldenHeaders) {
    const auto s = settings(1008, 20, 2);
    VideoPacketizer pk(s, 500, 7);
    PacketBatch batch(s.packet_len());
    const auto unit = unit_of(2000);
    ASSERT_TRUE(pk.append(batch, unit, false, 0x01020304));
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(pk.packet_counter(), 504u);
    EXPECT_EQ(pk.frame_index(), 8u);
    // Data packet 0: header, then the frame prefix and the first 1000 bytes.
    const std::vector<std::uint8_t> head0 = {
        0x90, 0, 0x01, 0xF4, 1,    2,    3,    4,    0,    0,    0,    0,
        0,    0, 0,    0,    0x00, 0xF4, 0x01, 0x00,                           // 500 << 8
        7,    0, 0,    0,    0x05, 0,    0x10, 0x00, 0x40, 0x06, 0x80, 0x00};  // shard 0, 2 data,
                                                                               // 100 %
    const auto p0 = batch.packet(0);
    EXPECT_EQ(std::vector<std::uint8_t>(p0.begin(), p0.begin() + 32), head0);
    // The last payload length counts only the used bytes of the final shard: 2008 - 1008 = 1000,
    // or 0x03E8 in little-endian order.
    const std::vector<std::uint8_t> prefix = {0x01, 0, 0, 1, 0xE8, 0x03, 0, 0};  // last 1000
    EXPECT_EQ(std::vector<std::uint8_t>(p0.begin() + 32, p0.begin() + 40), prefix);
    EXPECT_EQ(0, std::memcmp(p0.data() + 40, unit.data(), 1000));
    const auto p1 = batch.packet(1);
    EXPECT_EQ(p1[24], 0x03);
    EXPECT_EQ(0, std::memcmp(p1.data() + 32, unit.data() + 1000, 1000));
    for (std::size_t i = 32 + 1000; i < p1.size(); ++i) ASSERT_EQ(p1[i], 0) << i;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto info = info_of(batch.packet(k));
        EXPECT_EQ(info.shard, k);
        EXPECT_EQ(info.data, 2u);
        EXPECT_EQ(info.pct, 100u);
    }
    // Parity packets: the parity of zeros stays zero at offsets 1 and 8..15.
    for (std::size_t k = 2; k < 4; ++k) {
        const auto p = batch.packet(k);
        EXPECT_EQ(p[1], 0);
        for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(p[i], 0);
        EXPECT_EQ(be16(p, 2), 500 + k);
    }
}

// A block with parity holds at most 255 shards. 212 shards need ceil(42.4) = 43 parity, exactly
// 255, and stay whole; 213 would make 256 and split into 107 and 106. Four blocks is the limit, so
// 900 shards give 225 each with parity cut to 30, and 1100 give 275 each, too many for any parity.
TEST(VideoPackets, BlockLayoutOfWorkedExamplesAndEdges) {
    struct Case {
        const char* name;
        std::size_t shards;
        std::uint8_t pct, min_fec;
        std::vector<std::size_t> data, parity;
        std::vector<std::uint8_t> blocks_bytes;
        // The percentage sent is the one that yields the real parity count, not the configured
        // one. For 225 data shards and 30 parity it is 13, as ceil(29.25) is 30. One shard with
        // min_fec 16 would need 1600 %, but the field ends at 255, which gives 3.
        std::uint32_t block_pct;
    } cases[] = {
        {"212 shards", 212, 20, 2, {212}, {43}, {0x00}, 20},
        {"213 shards", 213, 20, 2, {107, 106}, {22, 22}, {0x40, 0x50}, 20},
        {"900 shards",
         900,
         20,
         2,
         {225, 225, 225, 225},
         {30, 30, 30, 30},
         {0xC0, 0xD0, 0xE0, 0xF0},
         13},
        {"1100 shards",
         1100,
         20,
         2,
         {275, 275, 275, 275},
         {0, 0, 0, 0},
         {0xC0, 0xD0, 0xE0, 0xF0},
         0},
        {"parity off", 255, 0, 16, {255}, {0}, {0x00}, 0},
        {"parity off 256", 256, 0, 16, {128, 128}, {0, 0}, {0x40, 0x50}, 0},
        {"pct 255 fits 71", 71, 255, 0, {71}, {182}, {0x00}, 255},
        {"pct 255 splits 72", 72, 255, 0, {36, 36}, {92, 92}, {0x40, 0x50}, 255},
        {"one shard min_fec 2", 1, 20, 2, {1}, {2}, {0x00}, 200},
        {"one shard min_fec 16", 1, 20, 16, {1}, {3}, {0x00}, 255},
        {"4092 shards",
         4092,
         20,
         0,
         {1023, 1023, 1023, 1023},
         {0, 0, 0, 0},
         {0xC0, 0xD0, 0xE0, 0xF0},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = settings(64, c.pct, c.min_fec);
        // Starting at 65530 takes the larger cases past 65535, so the 16-bit sequence wraps while
        // packet_counter goes on counting in 32 bits.
        VideoPacketizer pk(s, 65530, 3);
        PacketBatch batch(s.packet_len());
        ASSERT_TRUE(pk.append(batch, unit_of(bytes_for_shards(c.shards, 64)), false, 9));
        const auto blocks = blocks_of(batch, 65530, 3, 9);
        // Must be fatal: the loop below indexes the expected vectors by the number of blocks seen.
        ASSERT_EQ(blocks.size(), c.data.size());
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            EXPECT_EQ(blocks[b].data, c.data[b]);
            EXPECT_EQ(blocks[b].parity, c.parity[b]);
            EXPECT_EQ(blocks[b].blocks_byte, c.blocks_bytes[b]);
            EXPECT_EQ(blocks[b].pct, c.block_pct);
        }
        EXPECT_EQ(pk.packet_counter(), static_cast<std::uint32_t>(65530 + batch.size()));
    }
}

TEST(VideoPackets, PrefixFlagsAndLastPayload) {
    struct Case {
        const char* name;
        std::size_t bytes;
        bool key;
        std::size_t packets;
        // Bytes used in the final shard, prefix included. A unit that fills it exactly gives 1008
        // and not 0, an empty one still sends a packet with the 8 prefix bytes, and 2009 + 8 = 2 *
        // 1008 + 1 leaves 1.
        std::uint16_t last;
        // 0x01 is set on each packet here, 0x04 is added on the first and 0x02 on the last, so a
        // lone packet has 0x07.
        std::vector<std::uint8_t> flags;
    } cases[] = {
        {"fills one shard", 1000, false, 1, 1008, {0x07}},
        {"empty", 0, false, 1, 8, {0x07}},
        {"keyframe", 1500, true, 2, 500, {0x05, 0x03}},
        {"three shards", 2009, false, 3, 1, {0x05, 0x01, 0x03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No percentage and no minimum means no parity, so the batch holds data packets alone and
        // their payloads can simply be joined.
        const auto s = settings(1008, 0, 0);
        VideoPacketizer pk(s);
        PacketBatch batch(s.packet_len());
        const auto unit = unit_of(c.bytes);
        ASSERT_TRUE(pk.append(batch, unit, c.key, 0));
        ASSERT_EQ(batch.size(), c.packets);
        const auto p0 = batch.packet(0);
        EXPECT_EQ(p0[32], 0x01);
        EXPECT_EQ(p0[35], c.key ? 2 : 1);
        EXPECT_EQ(p0[36] | p0[37] << 8, c.last);
        std::vector<std::uint8_t> joined;
        for (std::size_t k = 0; k < batch.size(); ++k) {
            EXPECT_EQ(batch.packet(k)[24], c.flags[k]);
            const auto p = batch.packet(k);
            joined.insert(joined.end(), p.begin() + 32, p.end());
        }
        // Skips the prefix and stops at the unit's length, which leaves the padding of the last
        // shard out of the comparison.
        EXPECT_EQ(std::vector<std::uint8_t>(joined.begin() + 8, joined.begin() + 8 + c.bytes),
                  unit);
    }
}

// Unset, empty, non-numeric, negative or over 255 falls back to 20, as does a space before or
// after the digits. A plus sign and leading zeros are accepted.
TEST(VideoPackets, FecPercentageFromText) {
    const std::pair<std::optional<std::string>, int> cases[] = {
        {std::nullopt, 20}, {"", 20},   {"256", 20}, {"20 ", 20},  {" 20", 20}, {"-5", 20},
        {"+30", 30},        {"007", 7}, {"0", 0},    {"255", 255}, {"x", 20},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text.value_or("(unset)"));
        EXPECT_EQ(fec_pct_from(text), want);
    }
    // The shard is 16 bytes smaller than the packet size asked for, and the packet adds 32 header
    // bytes to the shard: 1024 gives 1008 and 1040. A size below 16 can't go negative and ends at
    // 1.
    EXPECT_EQ(video_fec_settings(1024, 2, "30").shard_size, 1008u);
    EXPECT_EQ(video_fec_settings(1024, 2, "30").packet_len(), 1040u);
    EXPECT_EQ(video_fec_settings(10, 2, "30").shard_size, 1u);
}

// Every combination: the FEC info fields fit, the block percentage gives the
// client exactly the parity that is sent, and never more than the plain count.
TEST(VideoPackets, BlockFecFitsHeaderAndMatchesClientCount) {
    for (std::size_t d = 1; d <= kMaxBlockShards; ++d) {
        for (int pct = 0; pct <= 255; ++pct) {
            for (int min_fec = 0; min_fec <= 16; ++min_fec) {
                const auto s = settings(64, static_cast<std::uint8_t>(pct),
                                        static_cast<std::uint8_t>(min_fec));
                const auto fec = block_fec(d, s);
                // The receiver knows only the data count and the percentage, so it derives the
                // parity count as the product rounded up; the sender has to arrive at the same
                // number.
                const std::size_t client = (d * fec.pct + 99) / 100;
                std::size_t plain = 0;
                // A percentage of 0 turns parity off whatever min_fec says, and a block of 255 or
                // more data shards has no room for any.
                if (pct != 0 && d < 255) {
                    plain = std::min<std::size_t>(
                        std::max<std::size_t>((d * pct + 99) / 100, min_fec), 255 - d);
                }
                if (client != fec.parity || fec.parity > plain || d + fec.parity > 1024 ||
                    (fec.parity > 0 && d + fec.parity > 255)) {
                    FAIL() << "d=" << d << " pct=" << pct << " min_fec=" << min_fec
                           << " parity=" << fec.parity << " block pct=" << int(fec.pct);
                }
                // Uses the block's highest shard index, the value most likely to spill into the
                // data count. Ten bits hold up to 1023, hence the limit of 1024 shards above.
                const auto info = fec_info(d + fec.parity - 1, d, fec.pct);
                if ((info >> 12 & 0x3FF) != d + fec.parity - 1 || info >> 22 != d ||
                    (info >> 4 & 0xFF) != fec.pct)
                    FAIL() << "fields overlap at d=" << d << " pct=" << pct;
            }
        }
    }
}

// Four blocks of 1023 data shards carry 4092, so 4093 is the smallest count refused. A refused
// unit leaves the batch and the packet counter alone.
TEST(VideoPackets, UnitBeyondFourFullBlocksIsNotSent) {
    sxtest::LogCapture logs;
    const auto s = settings(64, 20, 0);
    VideoPacketizer pk(s, 10, 4);
    PacketBatch batch(s.packet_len());
    const auto big = unit_of(bytes_for_shards(4093, 64));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(pk.append(batch, big, true, 0));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(pk.packet_counter(), 10u);
    EXPECT_EQ(pk.frame_index(), 9u);  // the frame index still moves on
    EXPECT_EQ(logs.count("video: access unit too large for four FEC blocks"), 3u);  // 1, 2, 4
}

// Each unit takes 50 + 8 bytes, one data shard, and gets one parity packet. The counter runs
// 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 and ends at 2, while the frame index steps from 0xFFFFFFFF to 0.
// The second append adds behind the first, so its packets start at index 2.
TEST(VideoPackets, CountersWrapAndUnitsFollowEachOther) {
    const auto s = settings(100, 20, 1);
    VideoPacketizer pk(s, 0xFFFFFFFE, 0xFFFFFFFF);
    PacketBatch batch(s.packet_len());
    ASSERT_TRUE(pk.append(batch, unit_of(50), false, 1));  // 1 data + 1 parity
    ASSERT_TRUE(pk.append(batch, unit_of(50), false, 1));
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(be16(batch.packet(0), 2), 0xFFFE);
    EXPECT_EQ(be16(batch.packet(2), 2), 0x0000);
    EXPECT_EQ(le32(batch.packet(0), 16), 0xFFFFFE00u);
    EXPECT_EQ(le32(batch.packet(2), 16), 0u);
    EXPECT_EQ(le32(batch.packet(0), 20), 0xFFFFFFFFu);
    EXPECT_EQ(le32(batch.packet(2), 20), 0u);
    EXPECT_EQ(pk.packet_counter(), 2u);
}

// A client that lost up to p packets of a block rebuilds the lost data
// packets' video header (offsets 16..19, 24..26) and payload byte for byte
// once it zeroes the fields written after the parity was computed.
TEST(VideoPackets, ErasedPacketsRebuildFromParity) {
    const auto s = settings(1008, 20, 2);
    std::mt19937 rng(5);
    // 1 and 2 shards rely on min_fec, 212 fills one block, 213 splits in two, and 900 uses four
    // blocks with capped parity.
    for (const std::size_t shards : {1u, 2u, 7u, 212u, 213u, 900u}) {
        SCOPED_TRACE(shards);
        VideoPacketizer pk(s, 77, 12);
        PacketBatch batch(s.packet_len());
        ASSERT_TRUE(pk.append(batch, unit_of(bytes_for_shards(shards, 1008), shards), true, 5));
        const auto blocks = blocks_of(batch, 77, 12, 5);
        std::size_t at = 0;
        for (const auto& blk : blocks) {
            std::vector<std::optional<strevalix::Shard>> slots;
            for (std::size_t k = 0; k < blk.data + blk.parity; ++k) {
                const auto p = batch.packet(at + k);
                strevalix::Shard shard(p.begin(), p.end());
                // Sequence, timestamp, frame index, block byte and FEC info were still zero when
                // the parity was computed. Left in place, they would enter the decoding as wrong
                // input.
                std::fill(shard.begin(), shard.begin() + 16, 0);
                std::fill(shard.begin() + 20, shard.begin() + 24, 0);
                std::fill(shard.begin() + 27, shard.begin() + 32, 0);
                slots.emplace_back(std::move(shard));
            }
            std::vector<std::size_t> order(blk.data + blk.parity);
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng);
            // Drops as many packets as the block has parity, the most the code can recover, picked
            // at random from data and parity alike.
            for (std::size_t e = 0; e < blk.parity; ++e) slots[order[e]].reset();
            auto rebuilt = strevalix::Gf8Coder().reconstruct(blk.data, blk.parity, slots);
            ASSERT_TRUE(rebuilt);
            for (std::size_t i = 0; i < blk.data; ++i) {
                const auto p = batch.packet(at + i);
                const auto& r = (*rebuilt)[i];
                ASSERT_TRUE(std::equal(p.begin() + 16, p.begin() + 20, r.begin() + 16));
                ASSERT_TRUE(std::equal(p.begin() + 24, p.begin() + 27, r.begin() + 24));
                ASSERT_TRUE(std::equal(p.begin() + 32, p.end(), r.begin() + 32)) << i;
            }
            // Blocks lie one after the other in the batch, so the next one starts behind this
            // block's parity.
            at += blk.data + blk.parity;
        }
    }
}

// ISA-L, as a decoder of its own, rebuilds the erased data packets from the
// survivors with the code's published coding matrix.
TEST(VideoPackets, IsaLRebuildsErasedDataPackets) {
    const auto s = settings(1008, 20, 2);
    for (const std::size_t shards : {2u, 30u, 212u}) {
        SCOPED_TRACE(shards);
        VideoPacketizer pk(s);
        PacketBatch batch(s.packet_len());
        ASSERT_TRUE(pk.append(batch, unit_of(bytes_for_shards(shards, 1008), 9), false, 1));
        // These shard counts all fit one block, the largest as 212 + 43 = 255, so block 0 is the
        // whole batch.
        const auto blk = blocks_of(batch, 0, 0, 1).at(0);
        const std::size_t n = blk.data, r = blk.parity, len = s.packet_len();
        auto rs = strevalix::gf8::ReedSolomon::create(n, r);
        ASSERT_TRUE(rs);
        const unsigned char* enc = (*rs)->matrix().data();  // (n + r) × n, data rows first
        // The received packets with the fields written after the parity zeroed.
        std::vector<std::vector<unsigned char>> rx(n + r);
        for (std::size_t k = 0; k < n + r; ++k) {
            const auto p = batch.packet(k);
            rx[k].assign(p.begin(), p.end());
            std::fill(rx[k].begin(), rx[k].begin() + 16, 0);
            std::fill(rx[k].begin() + 20, rx[k].begin() + 24, 0);
            std::fill(rx[k].begin() + 27, rx[k].begin() + 32, 0);
        }
        // Lose the first r data packets; decode from the other data and all parity.
        std::vector<std::size_t> rows;
        // Exactly n packets survive, as many as there are unknown data shards. With 2 data and 2
        // parity both data packets are lost and only parity is left.
        for (std::size_t k = r; k < n + r; ++k) rows.push_back(k);
        std::vector<unsigned char> sub(n * n), inv(n * n);
        // The survivors equal these matrix rows times the data shards, so the inverse of the rows
        // turns survivors back into data.
        for (std::size_t i = 0; i < n; ++i)
            std::copy_n(enc + rows[i] * n, n, sub.begin() + static_cast<std::ptrdiff_t>(i * n));
        // Returns nonzero for a singular matrix, and overwrites sub while it works.
        ASSERT_EQ(gf_invert_matrix(sub.data(), inv.data(), static_cast<int>(n)), 0);
        // ISA-L expands each matrix coefficient into a 32-byte lookup table.
        std::vector<unsigned char> tables(32 * n * r);
        // Row i of the inverse yields data shard i. Since the lost shards are 0 to r - 1, the
        // first r rows are enough.
        ec_init_tables(static_cast<int>(n), static_cast<int>(r), inv.data(), tables.data());
        std::vector<unsigned char*> in, out;
        // The inputs must follow the order of rows, because column j of the inverse belongs to
        // survivor j.
        for (const auto k : rows) in.push_back(rx[k].data());
        std::vector<std::vector<unsigned char>> rebuilt(r, std::vector<unsigned char>(len));
        for (auto& o : rebuilt) out.push_back(o.data());
        // Encoding is a matrix product over GF(2^8), so with the inverse's rows the same call
        // decodes.
        ec_encode_data(static_cast<int>(len), static_cast<int>(n), static_cast<int>(r),
                       tables.data(), in.data(), out.data());
        for (std::size_t i = 0; i < r; ++i) {
            const auto p = batch.packet(i);
            EXPECT_TRUE(std::equal(p.begin() + 16, p.begin() + 20, rebuilt[i].begin() + 16));
            EXPECT_TRUE(std::equal(p.begin() + 24, p.begin() + 27, rebuilt[i].begin() + 24));
            EXPECT_TRUE(std::equal(p.begin() + 32, p.end(), rebuilt[i].begin() + 32)) << i;
        }
    }
}
