// Media packets: a 40-byte little-endian header in front of every data or
// recovery shard of a frame, and the receiver that rebuilds frames.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "strevalix/error.hpp"
#include "strevalix/fec.hpp"

namespace strevalix {

inline constexpr std::size_t PACKET_HEADER_LEN = 40;
inline constexpr std::uint8_t PACKET_MAGIC = 0xC9;
// Frames more than this many indices behind the newest are dropped.
inline constexpr std::uint32_t REASSEMBLY_WINDOW = 16;

struct PacketHeader {
    std::uint64_t timestamp = 0;
    std::uint32_t frame_index = 0;
    std::uint32_t packet_seq = 0;
    std::uint32_t frame_len = 0;
    std::uint32_t frame_flags = 0;
    std::uint16_t block_index = 0;
    std::uint16_t block_count = 0;
    std::uint16_t data_shards = 0;
    std::uint16_t recovery_shards = 0;
    std::uint16_t shard_index = 0;
    std::uint16_t shard_size = 0;
    std::uint8_t magic = PACKET_MAGIC;
    std::uint8_t stream_tag = 1;
    std::uint8_t scheme_id = 0;
    std::uint8_t flags = 1;

    void write(std::uint8_t* out) const;
    // Reads the 40 header bytes; the caller checks the length first.
    static PacketHeader read(const std::uint8_t* in);
};

// Counters of a media session, readable from other threads while it runs.
struct SessionStats {
    std::atomic<std::uint64_t> frames_sealed{0};
    std::atomic<std::uint64_t> frames_completed{0};
    std::atomic<std::uint64_t> frames_evicted{0};
    std::atomic<std::uint64_t> datagrams_sealed{0};
    std::atomic<std::uint64_t> datagrams_received{0};
    std::atomic<std::uint64_t> packets_dropped{0};
    std::atomic<std::uint64_t> datagrams_unsent{0};
    std::atomic<std::uint64_t> shards_repaired{0};
    std::atomic<std::uint64_t> bytes_sealed{0};
    std::atomic<std::uint64_t> bytes_received{0};
};

struct ReassembledFrame {
    std::vector<std::uint8_t> data;
    std::uint64_t timestamp = 0;
    std::uint32_t frame_index = 0;
    std::uint32_t frame_flags = 0;
};

class Packetizer {
  public:
    Packetizer(std::size_t shard_payload, std::uint16_t max_data_per_block,
               std::uint8_t recovery_pct, std::uint8_t stream_tag)
        : shard_payload_(shard_payload),
          max_data_per_block_(max_data_per_block),
          recovery_pct(recovery_pct),
          stream_tag_(stream_tag) {}

    // Cuts a frame into packets (data shards of each block, then its
    // recovery shards). The packet buffers, which the coder writes the
    // recovery shards into, are reused between calls: the returned span is
    // valid until the next call.
    Result<std::span<const std::vector<std::uint8_t>>> packetize(
        std::span<const std::uint8_t> frame, std::uint64_t timestamp, std::uint32_t frame_flags,
        const ErasureCoder& coder);

    // Writable by the owner between frames, like `recovery_pct`.
    void set_max_data_per_block(std::uint16_t d) { max_data_per_block_ = d; }

    std::uint32_t next_frame_index() const { return next_frame_index_; }
    std::uint32_t next_packet_seq() const { return next_packet_seq_; }

  private:
    std::size_t shard_payload_;
    std::uint16_t max_data_per_block_;

  public:
    // Writable by the owner between frames (adaptive recovery).
    std::uint8_t recovery_pct;

  private:
    std::uint8_t stream_tag_;
    std::uint32_t next_frame_index_ = 0;
    std::uint32_t next_packet_seq_ = 0;
    std::vector<std::vector<std::uint8_t>> packets_;
    std::size_t used_ = 0;
    std::vector<std::uint8_t> tail_;
    std::vector<ShardView> views_;
    // The payloads of the current block's recovery packets, and the coder's
    // working memory: both kept from block to block.
    std::vector<ShardSpan> recovery_;
    FecScratch scratch_;
};

struct ReassemblerLimits {
    std::size_t shard_payload = 0;
    std::size_t max_data_shards = 0;   // per block
    std::size_t max_total_shards = 0;  // data + recovery per block
    std::size_t max_blocks = 0;        // per frame
    std::size_t max_frame_bytes = 0;
};

class Reassembler {
  public:
    explicit Reassembler(ReassemblerLimits limits) : limits_(limits) {}

    // Takes one packet; returns a frame when this packet completes one.
    // Never fails: refusals are counted in `stats`.
    std::optional<ReassembledFrame> push(std::span<const std::uint8_t> packet,
                                         const ErasureCoder& coder, SessionStats& stats);

    const ReassemblerLimits& limits() const { return limits_; }
    std::size_t frames_in_progress() const { return frames_.size(); }

  private:
    struct BlockBuf {
        std::vector<std::optional<Shard>> slots;
        std::uint16_t data_shards = 0;
        std::uint16_t recovery_shards = 0;
        std::uint16_t shard_size = 0;
        std::size_t filled = 0;
        bool decoded = false;
    };
    struct PendingFrame {
        std::map<std::uint16_t, BlockBuf> blocks;
        // The data shards of each completed block, in block order.
        std::map<std::uint16_t, std::vector<Shard>> completed;
        std::uint32_t frame_len = 0;
        std::uint16_t block_count = 0;
        std::uint64_t timestamp = 0;
        std::uint32_t frame_flags = 0;
    };

    void recycle(std::vector<std::optional<Shard>>& slots);
    void recycle(std::vector<Shard>& shards);

    ReassemblerLimits limits_;
    std::optional<std::uint32_t> newest_;
    std::map<std::uint32_t, PendingFrame> frames_;
    std::set<std::uint32_t> completed_;
    // Shard buffers of finished blocks, reused for the shards of later ones.
    std::vector<Shard> spare_;
};

}  // namespace strevalix
