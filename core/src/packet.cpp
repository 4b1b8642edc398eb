/*
 * Cuts frames into erasure-coded packets and joins them again on the receiving side. The sender
 * splits a frame into blocks of equal-sized data shards, lets the coder add recovery shards, and
 * puts a header before each shard. The receiver checks that header against its limits, gathers
 * shards per frame and block, and reconstructs a block once enough have arrived. The frame is
 * returned when its last block is done. Both sides reuse buffers, and the receiver bounds its
 * state by a window of frame indices.
 */
#include "strevalix/packet.hpp"

#include <cstring>

#include "msg_codec.hpp"

namespace strevalix {

using detail::get_u16;
using detail::get_u32;
using detail::get_u64;
using detail::put_u16;
using detail::put_u32;
using detail::put_u64;

// The layout is 40 bytes, with the multi-byte fields little-endian at fixed offsets. The caller
// provides the room, and read() must use the same offsets.
void PacketHeader::write(std::uint8_t* out) const {
    put_u64(out, timestamp);
    put_u32(out + 8, frame_index);
    put_u32(out + 12, packet_seq);
    put_u32(out + 16, frame_len);
    put_u32(out + 20, frame_flags);
    put_u16(out + 24, block_index);
    put_u16(out + 26, block_count);
    put_u16(out + 28, data_shards);
    put_u16(out + 30, recovery_shards);
    put_u16(out + 32, shard_index);
    put_u16(out + 34, shard_size);
    out[36] = magic;
    out[37] = stream_tag;
    out[38] = scheme_id;
    out[39] = flags;
}

// Expects PACKET_HEADER_LEN readable bytes and checks none of the values; Reassembler::push tests
// the size before the call and the fields after it.
PacketHeader PacketHeader::read(const std::uint8_t* in) {
    const detail::Bytes b(in, PACKET_HEADER_LEN);
    PacketHeader h;
    h.timestamp = get_u64(b, 0);
    h.frame_index = get_u32(b, 8);
    h.packet_seq = get_u32(b, 12);
    h.frame_len = get_u32(b, 16);
    h.frame_flags = get_u32(b, 20);
    h.block_index = get_u16(b, 24);
    h.block_count = get_u16(b, 26);
    h.data_shards = get_u16(b, 28);
    h.recovery_shards = get_u16(b, 30);
    h.shard_index = get_u16(b, 32);
    h.shard_size = get_u16(b, 34);
    h.magic = in[36];
    h.stream_tag = in[37];
    h.scheme_id = in[38];
    h.flags = in[39];
    return h;
}

// The returned span views packets_, so its contents last only until the next call, which
// overwrites the same buffers. Payloads are copied or encoded into those buffers before the
// return, so the packets do not refer to the frame.
Result<std::span<const std::vector<std::uint8_t>>> Packetizer::packetize(
    std::span<const std::uint8_t> frame, std::uint64_t timestamp, std::uint32_t frame_flags,
    const ErasureCoder& coder) {
    const std::uint32_t frame_index = next_frame_index_++;
    used_ = 0;
    const std::size_t S = shard_payload_;
    const std::size_t D = max_data_per_block_;
    const std::size_t L = frame.size();
    // Rounds up to whole shards: L = 2500 and S = 1000 give N = 3. With D = 2 that makes B = 2
    // blocks, holding shards 0 and 1, then shard 2.
    const std::size_t N = (L + S - 1) / S;
    if (S >= 65536) return fail(StrevalixError::invalid_arg("shard_payload exceeds u16"));
    const std::size_t B = D == 0 ? 0 : (N + D - 1) / D;
    if (B > 65535)
        return fail(StrevalixError::unsupported("frame too large: block count exceeds u16"));
    const auto block_count = static_cast<std::uint16_t>(B == 0 ? 1 : B);
    const std::uint8_t scheme = coder.scheme_id();

    auto next_packet = [&]() -> std::vector<std::uint8_t>& {
        // packets_ grows to the largest use so far and used_ counts the buffers handed out in this
        // call, so later frames reuse earlier allocations.
        if (used_ == packets_.size()) packets_.emplace_back();
        auto& p = packets_[used_++];
        p.resize(PACKET_HEADER_LEN + S);
        return p;
    };

    for (std::size_t b = 0; b == 0 || b < B; ++b) {
        const std::size_t first = b * D;
        const std::size_t last = std::min((b + 1) * D, N);
        const std::size_t n = last > first ? last - first : 0;
        // Views of the data shards; only a short last shard is copied (padded).
        views_.clear();
        for (std::size_t i = first; i < last; ++i) {
            const std::size_t off = i * S;
            if (off + S <= L) {
                views_.push_back(frame.subspan(off, S));
            } else {
                // At most one shard of a frame is short, so a single tail_ buffer is enough and
                // its view stays valid. With L = 2500 and S = 1000, the shard at offset 2000 takes
                // 500 bytes and 500 zeros; the receiver cuts the padding by frame_len.
                tail_.assign(S, 0);
                std::memcpy(tail_.data(), frame.data() + off, L - off);
                views_.push_back(tail_);
            }
        }
        // Rounds up, so a non-zero percentage gives a non-empty block at least one recovery shard:
        // 20 percent of n = 7 is (140 + 99) / 100 = 2.
        const std::size_t r = (recovery_pct == 0 || n == 0) ? 0 : (recovery_pct * n + 99) / 100;
        // The block's packet buffers first, so that the coder writes the
        // recovery shards straight into the payload of their packets.
        const std::size_t base = used_;
        for (std::size_t k = 0; k < n + r; ++k) next_packet();
        if (r > 0) {
            recovery_.clear();
            for (std::size_t j = 0; j < r; ++j) {
                // These pointers are taken after the block's buffers have their size, since a
                // resize could reallocate the payload they point into.
                recovery_.emplace_back(packets_[base + n + j].data() + PACKET_HEADER_LEN, S);
            }
            if (auto enc = coder.encode_into(views_, recovery_, scratch_); !enc) {
                return fail(enc.error());
            }
        }
        if (n + r > 65535)
            return fail(StrevalixError::unsupported("block shard count exceeds u16"));
        const bool last_block = b + 1 >= B;
        for (std::size_t k = 0; k < n + r; ++k) {
            PacketHeader h;
            h.timestamp = timestamp;
            h.frame_index = frame_index;
            h.packet_seq = next_packet_seq_++;
            h.frame_len = static_cast<std::uint32_t>(L);
            h.frame_flags = frame_flags;
            h.block_index = static_cast<std::uint16_t>(b);
            h.block_count = block_count;
            h.data_shards = static_cast<std::uint16_t>(n);
            h.recovery_shards = static_cast<std::uint16_t>(r);
            h.shard_index = static_cast<std::uint16_t>(k);
            h.shard_size = static_cast<std::uint16_t>(S);
            h.stream_tag = stream_tag_;
            h.scheme_id = scheme;
            h.flags = 1;
            // Bit 1 is set on each packet, bit 2 on the frame's last and bit 4 on its first, so a
            // frame of one packet carries 7.
            if (last_block && k == n + r - 1) h.flags |= 2;
            if (b == 0 && k == 0) h.flags |= 4;
            auto& p = packets_[base + k];
            h.write(p.data());
            // Recovery packets are skipped here because the coder has already written their
            // payload in place.
            if (k < n) std::memcpy(p.data() + PACKET_HEADER_LEN, views_[k].data(), S);
        }
    }
    return std::span<const std::vector<std::uint8_t>>(packets_.data(), used_);
}

// Returns a frame only from the call that completes it. Refused packets are counted as dropped,
// while a repeated shard or one for an already decoded block returns nothing and is not counted.
std::optional<ReassembledFrame> Reassembler::push(std::span<const std::uint8_t> packet,
                                                  const ErasureCoder& coder, SessionStats& stats) {
    auto drop = [&]() -> std::optional<ReassembledFrame> {
        stats.packets_dropped.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    };
    if (packet.size() < PACKET_HEADER_LEN) return drop();
    const PacketHeader h = PacketHeader::read(packet.data());
    const std::size_t total = std::size_t{h.data_shards} + h.recovery_shards;
    // These tests come before any state is touched. They bound the slots allocated for a block and
    // keep shard_index inside them; bytes behind the shard are tolerated and cut off below.
    if (h.magic != PACKET_MAGIC || h.shard_size != limits_.shard_payload ||
        packet.size() < std::size_t{h.shard_size} + PACKET_HEADER_LEN || h.data_shards < 1 ||
        h.data_shards > limits_.max_data_shards || total < 1 || total > limits_.max_total_shards ||
        h.shard_index >= total || h.block_count < 1 || h.block_count > limits_.max_blocks ||
        h.block_index >= h.block_count || h.frame_len > limits_.max_frame_bytes) {
        return drop();
    }
    const auto shard = packet.subspan(PACKET_HEADER_LEN, h.shard_size);

    const std::uint32_t idx = h.frame_index;
    // The signed difference orders indices across the wrap: with newest 0xFFFFFFFE, index 1
    // differs by +3 and becomes the newest.
    if (!newest_ || static_cast<std::int32_t>(idx - *newest_) >= 0) newest_ = idx;
    const std::uint32_t newest = *newest_;
    std::size_t evicted = 0;
    for (auto it = frames_.begin(); it != frames_.end();) {
        // Unsigned subtraction gives the distance behind the newest index, also across the wrap.
        // It relies on newest having been updated first.
        if (newest - it->first > REASSEMBLY_WINDOW) {
            it = frames_.erase(it);
            ++evicted;
        } else {
            ++it;
        }
    }
    if (evicted) stats.frames_evicted.fetch_add(evicted, std::memory_order_relaxed);
    std::erase_if(completed_, [&](std::uint32_t c) { return newest - c > REASSEMBLY_WINDOW; });

    // Without this memory, a late shard of a delivered frame would open that frame again.
    if (completed_.contains(idx)) return drop();
    // After the update above, idx is either the newest or behind it: anything
    // more than the window behind (half the index space away included) is old.
    if (newest - idx > REASSEMBLY_WINDOW) return drop();

    auto [fit, created] = frames_.try_emplace(idx);
    PendingFrame& f = fit->second;
    // The first packet fixes the frame's values. Later ones must agree on block count and length,
    // while their timestamp and flags are not compared.
    if (created) {
        f.frame_len = h.frame_len;
        f.block_count = h.block_count;
        f.timestamp = h.timestamp;
        f.frame_flags = h.frame_flags;
    } else if (f.block_count != h.block_count || f.frame_len != h.frame_len) {
        return drop();
    }
    if (f.completed.contains(h.block_index)) return std::nullopt;

    auto [bit, new_block] = f.blocks.try_emplace(h.block_index);
    BlockBuf& blk = bit->second;
    if (new_block) {
        blk.slots.resize(total);
        blk.data_shards = h.data_shards;
        blk.recovery_shards = h.recovery_shards;
        blk.shard_size = h.shard_size;
    } else if (blk.data_shards != h.data_shards || blk.recovery_shards != h.recovery_shards ||
               blk.shard_size != h.shard_size) {
        return drop();
    }
    auto& slot = blk.slots[h.shard_index];
    if (slot) return std::nullopt;  // duplicate
    // A spare buffer keeps its capacity, so assign can fill it without a new allocation when the
    // shard fits.
    if (spare_.empty()) {
        slot.emplace(shard.begin(), shard.end());
    } else {
        slot.emplace(std::move(spare_.back()));
        spare_.pop_back();
        slot->assign(shard.begin(), shard.end());
    }
    ++blk.filled;

    // As many shards as there are data shards suffice, whatever their kind. With 4 data and 2
    // recovery shards, the arrival of 0, 1, 3 and 5 starts decoding with missing = 1.
    if (!blk.decoded && blk.filled >= blk.data_shards) {
        blk.decoded = true;
        std::size_t missing = 0;
        // Counted before the coder gets the slots, while they still show which data shards
        // arrived.
        for (std::size_t i = 0; i < blk.data_shards; ++i) missing += blk.slots[i] ? 0 : 1;
        auto data = coder.reconstruct(blk.data_shards, blk.recovery_shards, blk.slots);
        if (!data) return drop();
        if (missing) stats.shards_repaired.fetch_add(missing, std::memory_order_relaxed);
        f.completed.emplace(h.block_index, std::move(*data));
        // The buffers are saved before the erase destroys the block, and bit must not be used
        // after it.
        recycle(blk.slots);
        f.blocks.erase(bit);
    }

    if (f.completed.size() == f.block_count) {
        ReassembledFrame out;
        out.timestamp = f.timestamp;
        out.frame_index = idx;
        out.frame_flags = f.frame_flags;
        // The announced length only cuts; it never sizes memory beyond what
        // the blocks carried.
        std::size_t carried = 0;
        for (const auto& [bi, shards] : f.completed) {
            for (const auto& s : shards) carried += s.size();
        }
        out.data.reserve(std::min<std::size_t>(carried, f.frame_len));
        for (auto& [bi, shards] : f.completed) {
            for (const auto& s : shards) {
                // Cuts the padding: for frame_len 2500 and shards of 1000 it takes 1000, 1000 and
                // 500, then 0 from anything further. The subtraction cannot wrap, since the output
                // never grows past frame_len.
                const std::size_t take =
                    std::min<std::size_t>(s.size(), f.frame_len - out.data.size());
                out.data.insert(out.data.end(), s.begin(),
                                s.begin() + static_cast<std::ptrdiff_t>(take));
            }
            recycle(shards);
        }
        frames_.erase(fit);
        completed_.insert(idx);
        return out;
    }
    return std::nullopt;
}

// Keeps at most one block's worth of buffers for later shards.
void Reassembler::recycle(std::vector<std::optional<Shard>>& slots) {
    for (auto& s : slots) {
        if (spare_.size() >= limits_.max_total_shards) return;
        if (s) spare_.push_back(std::move(*s));
    }
}

// Same limit for the shards of a finished frame; those beyond it stay with their owner and are
// freed with it.
void Reassembler::recycle(std::vector<Shard>& shards) {
    for (auto& s : shards) {
        if (spare_.size() >= limits_.max_total_shards) return;
        spare_.push_back(std::move(s));
    }
}

}  // namespace strevalix
