#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "fec/gf16.hpp"
#include "random_shards.hpp"
#include "strevalix/gf8_coder.hpp"
#include "strevalix/packet.hpp"

using namespace strevalix;

namespace {

using strevalix::fec_testing::bytes_of;

std::vector<std::vector<std::uint8_t>> copy(std::span<const std::vector<std::uint8_t>> s) {
    return {s.begin(), s.end()};
}

ReassemblerLimits limits(std::size_t S, std::size_t D, std::size_t total, std::size_t max_frame) {
    return {S, D, total, (max_frame / S + D) / D + 1, max_frame};
}

}  // namespace

TEST(Packetizer, HeaderLayoutOfATinyFrame) {
    Gf8Coder coder;
    Packetizer p(1024, 200, 15, 1);
    const std::uint8_t one[] = {0xAB};
    auto packets = copy(*p.packetize(one, 0x1122334455667788ull, 5, coder));
    ASSERT_EQ(packets.size(), 2u);
    const auto& d = packets[0];
    ASSERT_EQ(d.size(), 40u + 1024u);
    // timestamp, frame index, seq, length and flags, little-endian
    EXPECT_EQ(d[0], 0x88);
    EXPECT_EQ(d[7], 0x11);
    EXPECT_EQ(d[16], 1);
    EXPECT_EQ(d[20], 5);
    auto h0 = PacketHeader::read(d.data());
    auto h1 = PacketHeader::read(packets[1].data());
    EXPECT_EQ(h0.flags, 0x05);
    EXPECT_EQ(h1.flags, 0x03);
    EXPECT_EQ(h1.packet_seq, 1u);
    for (const auto& h : {h0, h1}) {
        EXPECT_EQ(h.block_count, 1);
        EXPECT_EQ(h.data_shards, 1);
        EXPECT_EQ(h.recovery_shards, 1);
        EXPECT_EQ(h.shard_size, 1024);
        EXPECT_EQ(h.magic, 0xC9);
        EXPECT_EQ(h.scheme_id, 0);
        EXPECT_EQ(h.stream_tag, 1);
    }
    EXPECT_EQ(d[40], 0xAB);
    EXPECT_TRUE(std::all_of(d.begin() + 41, d.end(), [](std::uint8_t b) { return b == 0; }));
    // With one data shard the recovery shard is a copy of it.
    EXPECT_TRUE(std::equal(d.begin() + 40, d.end(), packets[1].begin() + 40));
}

TEST(Packetizer, BlocksCountsAndEmptyFrames) {
    Gf8Coder coder;
    Packetizer p(64, 4, 10, 1);
    EXPECT_TRUE(p.packetize({}, 0, 1, coder)->empty());  // no packets, but a frame index
    EXPECT_EQ(p.next_frame_index(), 1u);

    auto exact = copy(*p.packetize(bytes_of(4 * 64, 1), 0, 1, coder));
    ASSERT_EQ(exact.size(), 5u);  // 4 data + 1 recovery
    EXPECT_EQ(PacketHeader::read(exact[0].data()).block_count, 1);

    auto more = copy(*p.packetize(bytes_of(4 * 64 + 1, 2), 0, 1, coder));
    ASSERT_EQ(more.size(), 5u + 2u);
    auto last = PacketHeader::read(more.back().data());
    EXPECT_EQ(last.block_count, 2);
    EXPECT_EQ(last.block_index, 1);
    EXPECT_EQ(last.data_shards, 1);
    EXPECT_EQ(last.flags, 0x03);
    EXPECT_EQ(PacketHeader::read(more[4].data()).flags, 0x01);  // end of block 0, not of the frame

    p.recovery_pct = 0;
    EXPECT_EQ(p.packetize(bytes_of(100, 3), 0, 1, coder)->size(), 2u);

    Packetizer big(70000, 4, 10, 1);
    auto r = big.packetize(bytes_of(10, 4), 0, 1, coder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid argument: shard_payload exceeds u16");
    EXPECT_EQ(big.next_frame_index(), 1u);  // consumed even on failure
}

TEST(Reassembler, AnyEnoughShardsInAnyOrderRebuildTheFrame) {
    Gf16Coder gf16;
    Gf8Coder gf8;
    std::mt19937 rng(7);
    for (const ErasureCoder* coder :
         {static_cast<const ErasureCoder*>(&gf8), static_cast<const ErasureCoder*>(&gf16)}) {
        Packetizer p(128, 20, 30, 1);
        Reassembler r(limits(128, 20, 26, 1 << 20));
        SessionStats stats;
        const auto frame = bytes_of(128 * 45 + 17, 9);  // 46 shards: blocks of 20, 20, 6
        auto packets = copy(*p.packetize(frame, 42, 5, *coder));
        // Drop up to the recovery count of each block, mixing data and recovery.
        std::map<std::uint16_t, std::vector<std::size_t>> by_block;
        for (std::size_t i = 0; i < packets.size(); ++i)
            by_block[PacketHeader::read(packets[i].data()).block_index].push_back(i);
        std::vector<std::size_t> keep;
        for (auto& [b, idx] : by_block) {
            std::shuffle(idx.begin(), idx.end(), rng);
            const auto h = PacketHeader::read(packets[idx[0]].data());
            keep.insert(keep.end(), idx.begin() + h.recovery_shards, idx.end());
        }
        std::shuffle(keep.begin(), keep.end(), rng);
        std::optional<ReassembledFrame> out;
        for (std::size_t k = 0; k < keep.size(); ++k) {
            auto f = r.push(packets[keep[k]], *coder, stats);
            if (f) {
                EXPECT_EQ(k, keep.size() - 1);
                out = std::move(f);
            }
        }
        ASSERT_TRUE(out);
        EXPECT_EQ(out->data, frame);
        EXPECT_EQ(out->timestamp, 42u);
        EXPECT_EQ(out->frame_flags, 5u);
        EXPECT_GT(stats.shards_repaired.load(), 0u);
        EXPECT_EQ(stats.packets_dropped.load(), 0u);
    }
}

TEST(Reassembler, RefusalsAreCounted) {
    Gf8Coder coder;
    Packetizer p(64, 4, 50, 1);
    auto packets = copy(*p.packetize(bytes_of(64 * 3, 1), 0, 1, coder));
    auto good = packets[0];
    auto mutate = [&](auto f) {
        auto b = good;
        f(b);
        return b;
    };
    auto set16 = [](std::vector<std::uint8_t>& b, int off, std::uint16_t v) {
        b[off] = static_cast<std::uint8_t>(v);
        b[off + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    std::vector<std::vector<std::uint8_t>> bad = {
        std::vector<std::uint8_t>(good.begin(), good.begin() + 39),
        mutate([](auto& b) { b[36] = 0xC8; }),
        mutate([&](auto& b) { set16(b, 34, 62); }),               // shard size differs
        std::vector<std::uint8_t>(good.begin(), good.end() - 1),  // shorter than its shard
        mutate([&](auto& b) { set16(b, 28, 0); }),                // no data shards
        mutate([&](auto& b) { set16(b, 28, 5); }),                // more data than allowed
        mutate([&](auto& b) { set16(b, 30, 4); }),                // total over the limit
        mutate([&](auto& b) { set16(b, 32, 5); }),                // shard index past the block
        mutate([&](auto& b) { set16(b, 26, 0); }),                // no blocks
        mutate([&](auto& b) { set16(b, 24, 1); }),                // block index past the count
        mutate([](auto& b) {
            b[16] = 0xFF;
            b[17] = 0xFF;
            b[18] = 0xFF;
        }),  // frame too long
    };
    Reassembler r(limits(64, 4, 6, 4096));
    SessionStats stats;
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(r.push(bad[i], coder, stats)) << i;
    EXPECT_EQ(stats.packets_dropped.load(), bad.size());
    // Bytes after the shard are ignored.
    auto longer = good;
    longer.push_back(0);
    EXPECT_FALSE(r.push(longer, coder, stats));
    EXPECT_EQ(stats.packets_dropped.load(), bad.size());
}

TEST(Reassembler, WindowDuplicatesAndWrap) {
    Gf8Coder coder;
    Packetizer p(64, 4, 0, 1);
    Reassembler r(limits(64, 4, 4, 4096));
    SessionStats stats;
    std::vector<std::vector<std::vector<std::uint8_t>>> frames;
    for (int i = 0; i <= 20; ++i)
        frames.push_back(copy(*p.packetize(bytes_of(100, i), 0, 1, coder)));
    // Frame 3 gets only its first packet, then frames 4..20 complete.
    EXPECT_FALSE(r.push(frames[3][0], coder, stats));
    for (int i = 4; i <= 20; ++i) {
        EXPECT_FALSE(r.push(frames[i][0], coder, stats));
        EXPECT_TRUE(r.push(frames[i][1], coder, stats)) << i;
    }
    EXPECT_EQ(stats.frames_evicted.load(), 1u);  // frame 3 fell out when 20 arrived
    EXPECT_EQ(stats.packets_dropped.load(), 0u);
    EXPECT_FALSE(r.push(frames[20][1], coder, stats));  // completed frame again
    EXPECT_FALSE(r.push(frames[3][1], coder, stats));   // too old
    EXPECT_EQ(stats.packets_dropped.load(), 2u);
    // A shard of the same frame announcing another length is refused.
    auto other = frames[19][0];
    other[16] ^= 1;
    Reassembler fresh(limits(64, 4, 4, 4096));
    SessionStats s2;
    EXPECT_FALSE(fresh.push(frames[19][0], coder, s2));
    EXPECT_FALSE(fresh.push(other, coder, s2));
    EXPECT_EQ(s2.packets_dropped.load(), 1u);
}

TEST(Reassembler, FrameIndexWraps) {
    Gf8Coder coder;
    Packetizer p(64, 4, 0, 1);
    Reassembler r(limits(64, 4, 4, 4096));
    SessionStats stats;
    auto pkt = copy(*p.packetize(bytes_of(10, 1), 0, 1, coder))[0];
    auto with_index = [&](std::uint32_t idx) {
        auto b = pkt;
        for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(idx >> (8 * i));
        return b;
    };
    EXPECT_TRUE(r.push(with_index(0xFFFFFFFFu), coder, stats));
    EXPECT_TRUE(r.push(with_index(0), coder, stats));             // newer after the wrap
    EXPECT_FALSE(r.push(with_index(0xFFFFFFFFu), coder, stats));  // duplicate of a completed one
    EXPECT_EQ(stats.packets_dropped.load(), 1u);
    // Exactly half the index space away is neither ahead nor inside the
    // window: refused. One less is ahead and moves the window.
    EXPECT_FALSE(r.push(with_index(0x80000000u), coder, stats));
    EXPECT_EQ(stats.packets_dropped.load(), 2u);
    EXPECT_TRUE(r.push(with_index(0x7FFFFFFFu), coder, stats));
    EXPECT_FALSE(r.push(with_index(0), coder, stats));  // now far behind
    EXPECT_EQ(stats.packets_dropped.load(), 3u);
}

// Packets whose header announces far more bytes than their blocks carry: the
// frame holds what the blocks carried, and the announced length does not
// decide how much memory is taken.
TEST(Reassembler, AnnouncedLengthBeyondTheBlocksCostsNoMemory) {
    Gf8Coder coder;
    Packetizer p(64, 4, 0, 1);
    const std::size_t max_frame = 64u << 20;
    Reassembler r(limits(64, 4, 4, max_frame));
    SessionStats stats;
    const auto frame = bytes_of(100, 5);
    auto packets = copy(*p.packetize(frame, 0, 1, coder));
    ASSERT_EQ(packets.size(), 2u);
    for (auto& pkt : packets) {
        const auto len = static_cast<std::uint32_t>(max_frame);
        for (int i = 0; i < 4; ++i) pkt[16 + i] = static_cast<std::uint8_t>(len >> (8 * i));
    }
    EXPECT_FALSE(r.push(packets[0], coder, stats));
    auto out = r.push(packets[1], coder, stats);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->data.size(), 128u);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out->data.begin()));
    EXPECT_LE(out->data.capacity(), 128u);
    EXPECT_EQ(stats.packets_dropped.load(), 0u);
}

// Which late or conflicting packets are counted as drops and which are
// ignored silently, for a frame of two blocks (4 + 2 and 1 + 1 shards).
TEST(Reassembler, SilentAndCountedRefusalsWithinAFrame) {
    Gf8Coder coder;
    Packetizer p(64, 4, 50, 1);
    const auto frame = bytes_of(64 * 5 - 3, 11);
    const auto pk = copy(*p.packetize(frame, 0, 1, coder));
    ASSERT_EQ(pk.size(), 8u);  // block 0: packets 0..5, block 1: packets 6, 7
    auto with = [&](std::size_t i, int off, std::uint16_t v) {
        auto b = pk[i];
        b[off] = static_cast<std::uint8_t>(v);
        b[off + 1] = static_cast<std::uint8_t>(v >> 8);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> packets;
        std::uint64_t dropped;
    } cases[] = {
        {"duplicate shard", {pk[0], pk[0], pk[1]}, 0},
        {"shard of a completed block", {pk[6], pk[7], pk[0]}, 0},
        {"other recovery count in a block", {pk[0], with(1, 30, 1)}, 1},
        {"other block count in a frame", {pk[0], with(1, 26, 3)}, 1},
    };
    for (const auto& c : cases) {
        Reassembler r(limits(64, 4, 6, 4096));
        SessionStats stats;
        for (const auto& packet : c.packets) EXPECT_FALSE(r.push(packet, coder, stats)) << c.name;
        EXPECT_EQ(stats.packets_dropped.load(), c.dropped) << c.name;
        // The frame still completes from the remaining good packets.
        std::optional<ReassembledFrame> out;
        for (const auto& packet : pk) {
            if (auto f = r.push(packet, coder, stats)) out = std::move(f);
        }
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(out->data, frame) << c.name;
    }
}
