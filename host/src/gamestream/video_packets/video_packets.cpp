/*
 * Cuts an encoded access unit into equal-length packets, grouped in blocks that each carry their
 * own parity. `append` plans the split, then for each block writes the data packets, computes
 * parity over them and only then fills in the remaining header fields. That order matters, because
 * parity covers whole packets, header bytes included. The packet and frame counters run on from
 * one access unit to the next.
 */
#include "gamestream/video_packets/video_packets.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "strevalix/log.hpp"
#include "util/parse_unsigned.hpp"

namespace strevalix_host::gamestream {

namespace {

constexpr std::string_view kTarget = "strevalix_host::gamestream::video";

// Rounds up, as 7 over 3 gives 3; `b` must not be zero.
std::size_t ceil_div(std::size_t a, std::size_t b) {
    return (a + b - 1) / b;
}

void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Copies bytes [from, to) of the prefixed access unit (prefix, then unit).
void copy_prefixed(std::uint8_t* dst, std::size_t from, std::size_t to, const std::uint8_t* prefix,
                   std::span<const std::uint8_t> unit) {
    // A range can start inside the prefix and end there too when shards are tiny, so the head is
    // cut at whichever comes first.
    if (from < kFramePrefix) {
        const std::size_t head = std::min(to, kFramePrefix) - from;
        std::memcpy(dst, prefix + from, head);
        dst += head;
        from += head;
    }
    if (from < to) std::memcpy(dst, unit.data() + (from - kFramePrefix), to - from);
}

// The RTP fields and FEC info, written after the parity was computed.
void finish_header(std::uint8_t* p, std::uint32_t counter, std::uint32_t timestamp,
                   std::uint32_t frame, std::uint8_t blocks_byte, std::uint32_t info) {
    // In data packets the RTP fields and the info were still zero when parity was computed. In
    // parity packets these writes replace computed bytes. The sequence number keeps only the
    // counter's low 16 bits, so 65541 is sent as 5.
    p[0] = 0x90;
    put_be16(p + 2, static_cast<std::uint16_t>(counter));
    put_be32(p + 4, timestamp);
    put_le32(p + 20, frame);
    p[27] = blocks_byte;
    put_le32(p + 28, info);
}

}  // namespace

std::size_t VideoFecSettings::max_block_data() const {
    // The most data shards whose parity still fits in 255 shards per block: at 20 percent, 25500 /
    // 120 = 212, and 212 data plus 43 parity make 255.
    return fec_pct == 0 ? 255 : 25500 / (100 + static_cast<std::size_t>(fec_pct));
}

std::uint8_t fec_pct_from(const std::optional<std::string>& text) {
    if (!text) return kDefaultFecPct;
    return parse_unsigned<std::uint8_t>(*text).value_or(kDefaultFecPct);
}

VideoFecSettings video_fec_settings(std::uint64_t packet_size, std::uint8_t min_fec,
                                    const std::optional<std::string>& fec_pct_text) {
    VideoFecSettings s;
    // Stays at least 1, since `plan_frame` divides by the shard size.
    s.shard_size = packet_size > 16 ? static_cast<std::size_t>(packet_size - 16) : 1;
    s.fec_pct = fec_pct_from(fec_pct_text);
    s.min_fec = min_fec;
    return s;
}

// Parity is derived a second time from the rounded-down percentage, so the count agrees with the
// percentage put in the header. With 3 data shards, 20 percent and a floor of 2, the first count
// is 1, raised to 2; the percentage becomes 200 / 3 = 66, and 3 * 66 / 100 rounds up to 2 again. A
// block of 255 or more data shards has no room for parity.
BlockFec block_fec(std::size_t d, const VideoFecSettings& s) {
    if (s.fec_pct == 0 || d == 0 || d >= 255) return {};
    std::size_t p = ceil_div(d * s.fec_pct, 100);
    p = std::max<std::size_t>(p, s.min_fec);
    p = std::min<std::size_t>(p, 255 - d);
    const auto pct = static_cast<std::uint8_t>(std::min<std::size_t>(255, p * 100 / d));
    return {ceil_div(d * pct, 100), pct};
}

// With 1008-byte shards, 100000 bytes including the prefix need 100 shards, the last holding 208
// bytes. At 20 percent, 500 shards need 3 blocks of up to 167: two full ones and one of 166. The
// block count is capped, so a larger unit makes the blocks longer until `kMaxBlockShards` refuses
// it.
std::optional<FramePlan> plan_frame(std::size_t bytes, const VideoFecSettings& s) {
    FramePlan plan;
    const std::size_t len = bytes + kFramePrefix;
    plan.data_shards = std::max<std::size_t>(1, ceil_div(len, s.shard_size));
    plan.last_payload = len % s.shard_size == 0 ? s.shard_size : len % s.shard_size;
    plan.blocks =
        std::clamp<std::size_t>(ceil_div(plan.data_shards, s.max_block_data()), 1, kMaxFecBlocks);
    plan.per_block = ceil_div(plan.data_shards, plan.blocks);
    if (plan.per_block > kMaxBlockShards) return std::nullopt;
    return plan;
}

// The percentage takes bits 4 to 11, the index starts at bit 12 and the data count at bit 22, so
// an index must stay below 1024 to keep clear of the count.
std::uint32_t fec_info(std::size_t shard_index, std::size_t data_shards, std::uint8_t pct) {
    return static_cast<std::uint32_t>(shard_index << 12 | data_shards << 22 |
                                      static_cast<std::size_t>(pct) << 4);
}

VideoPacketizer::VideoPacketizer(VideoFecSettings settings, std::uint32_t first_packet,
                                 std::uint32_t first_frame)
    : settings_(settings), packet_(first_packet), frame_(first_frame) {}

// The batch's packets must hold `kVideoHeader` plus a full shard, as the copy is unchecked. A
// short last shard keeps the zero padding from `append_zeroed`.
void VideoPacketizer::fill_data(PacketBatch& batch, std::size_t first, const FramePlan& plan,
                                std::size_t block, std::size_t d, std::uint8_t blocks_byte,
                                std::span<const std::uint8_t> unit,
                                std::uint8_t prefix[kFramePrefix]) {
    const std::size_t shard = settings_.shard_size;
    const std::size_t len = unit.size() + kFramePrefix;
    for (std::size_t i = 0; i < d; ++i) {
        std::uint8_t* p = batch.packet(first + i).data();
        // The shard's index within the whole frame, which sets its byte range and the first and
        // last flags; a frame of one shard gets both, 0x07.
        const std::size_t g = block * plan.per_block + i;
        put_le32(p + 16, (packet_ + static_cast<std::uint32_t>(i)) << 8);
        put_le32(p + 20, frame_);
        p[24] = static_cast<std::uint8_t>(0x01 | (g == 0 ? 0x04 : 0) |
                                          (g == plan.data_shards - 1 ? 0x02 : 0));
        p[26] = 0x10;
        p[27] = blocks_byte;
        copy_prefixed(p + kVideoHeader, g * shard, std::min((g + 1) * shard, len), prefix, unit);
    }
}

bool VideoPacketizer::compute_parity(PacketBatch& batch, std::size_t first, std::size_t d,
                                     std::size_t p) {
    // Rebuilt for each block, because growing the batch may move its buffer and leave old spans
    // dangling.
    data_views_.clear();
    parity_spans_.clear();
    for (std::size_t i = 0; i < d; ++i) data_views_.push_back(batch.packet(first + i));
    for (std::size_t j = 0; j < p; ++j) parity_spans_.push_back(batch.packet(first + d + j));
    return coder_.encode_into(data_views_, parity_spans_, scratch_).has_value();
}

bool VideoPacketizer::append(PacketBatch& batch, std::span<const std::uint8_t> unit, bool keyframe,
                             std::uint32_t rtp_timestamp) {
    const auto plan = plan_frame(unit.size(), settings_);
    if (!plan) {
        // Logs the 1st, 2nd, 4th, 8th and so on, so a run of oversized units does not flood the
        // log.
        if (std::has_single_bit(++oversized_)) {
            SX_LOG(strevalix::log::Level::Warn, kTarget,
                   "video: access unit too large for four FEC blocks — not sent",
                   strevalix::log::kv("bytes", unit.size()),
                   strevalix::log::kv("not_sent", oversized_));
        }
        // The unsent unit still uses up a frame number, but no packet numbers.
        ++frame_;
        return false;
    }
    std::uint8_t prefix[kFramePrefix] = {0x01,
                                         0,
                                         0,
                                         static_cast<std::uint8_t>(keyframe ? 2 : 1),
                                         static_cast<std::uint8_t>(plan->last_payload),
                                         static_cast<std::uint8_t>(plan->last_payload >> 8),
                                         0,
                                         0};
    std::size_t total = 0;
    for (std::size_t b = 0; b < plan->blocks; ++b) {
        const std::size_t start = b * plan->per_block;
        // The inner `min` keeps the unsigned subtraction from wrapping should `start` pass the
        // last shard.
        const std::size_t d =
            std::min(plan->per_block, plan->data_shards - std::min(start, plan->data_shards));
        total += d + block_fec(d, settings_).parity;
    }
    batch.reserve_more(total);
    for (std::size_t b = 0; b < plan->blocks; ++b) {
        const std::size_t start = b * plan->per_block;
        if (start >= plan->data_shards) break;
        const std::size_t d = std::min(plan->per_block, plan->data_shards - start);
        // Two bits each for the block's index and the last block's index: block 1 of 3 gives 0x10
        // | 0x80 = 0x90.
        const auto blocks_byte = static_cast<std::uint8_t>(b << 4 | (plan->blocks - 1) << 6);
        BlockFec fec = block_fec(d, settings_);
        const std::size_t first = batch.append_zeroed(d + fec.parity);
        fill_data(batch, first, *plan, b, d, blocks_byte, unit, prefix);
        if (fec.parity > 0 && !compute_parity(batch, first, d, fec.parity)) {
            // If encoding fails, the block goes out as data only, and clearing `fec` makes its
            // headers announce no parity.
            batch.truncate(first + d);
            fec = {};
        }
        for (std::size_t k = 0; k < d + fec.parity; ++k) {
            finish_header(batch.packet(first + k).data(), packet_ + static_cast<std::uint32_t>(k),
                          rtp_timestamp, frame_, blocks_byte, fec_info(k, d, fec.pct));
        }
        // Parity packets use up numbers too. This must follow both header steps, which count from
        // the block's first packet.
        packet_ += static_cast<std::uint32_t>(d + fec.parity);
    }
    ++frame_;
    return true;
}

}  // namespace strevalix_host::gamestream
