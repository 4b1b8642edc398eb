// The GameStream video packetizer: each access unit becomes equal-length
// datagrams (RTP-style header, 16-byte video header, a slice of the access
// unit behind an 8-byte frame prefix) in at most four blocks, each followed
// by Reed-Solomon parity over GF(2^8) computed on whole packets.
//
//   auto settings = video_fec_settings(cfg.packet_size, cfg.min_fec, env_var("STREVALIX_FEC_PCT"));
//   VideoPacketizer packetizer(settings);
//   PacketBatch batch(settings.packet_len());
//   packetizer.append(batch, au.data, au.keyframe, rtp_ts);   // per access unit
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gamestream/video_packets/video_batch.hpp"
#include "strevalix/fec_scratch.hpp"
#include "strevalix/gf8_coder.hpp"

namespace strevalix_host::gamestream {

inline constexpr std::size_t kVideoHeader = 32;       // RTP part and video header
inline constexpr std::size_t kFramePrefix = 8;        // before the access unit's bytes
inline constexpr std::size_t kMaxFecBlocks = 4;       // per access unit
inline constexpr std::size_t kMaxBlockShards = 1023;  // the FEC info's 10-bit fields
inline constexpr std::uint8_t kDefaultFecPct = 20;

struct VideoFecSettings {
    std::size_t shard_size = 1;
    std::uint8_t fec_pct = kDefaultFecPct;
    std::uint8_t min_fec = 0;

    std::size_t packet_len() const { return shard_size + kVideoHeader; }
    // Data shards a block may hold before the frame is split further.
    std::size_t max_block_data() const;
};

// STREVALIX_FEC_PCT: an unsigned 8-bit decimal as written (no trimming);
// anything else, or nothing, gives 20.
std::uint8_t fec_pct_from(const std::optional<std::string>& text);

// Shard size = packet_size − 16, at least 1.
VideoFecSettings video_fec_settings(std::uint64_t packet_size, std::uint8_t min_fec,
                                    const std::optional<std::string>& fec_pct_text);

// The parity of one block of d data shards and the percentage its headers
// carry. The percentage fits 8 bits and clients derive the parity count from
// it as ⌈d × pct / 100⌉, so `parity` is exactly that count.
struct BlockFec {
    std::size_t parity = 0;
    std::uint8_t pct = 0;
};
BlockFec block_fec(std::size_t d, const VideoFecSettings& s);

// How an access unit of `bytes` bytes is cut: D data shards in B blocks of
// up to S shards. Nothing when a block would need more than 1,023 shards.
struct FramePlan {
    std::size_t data_shards = 1;
    std::size_t blocks = 1;
    std::size_t per_block = 1;
    std::size_t last_payload = 0;
};
std::optional<FramePlan> plan_frame(std::size_t bytes, const VideoFecSettings& s);

// The FEC info word of a packet.
std::uint32_t fec_info(std::size_t shard_index, std::size_t data_shards, std::uint8_t pct);

class VideoPacketizer {
  public:
    explicit VideoPacketizer(VideoFecSettings settings, std::uint32_t first_packet = 0,
                             std::uint32_t first_frame = 0);

    // Appends the packets of one access unit to `batch` (whose packet length
    // is the settings'), advances the packet counter by their number and the
    // frame index by one. False when the unit is too large to send (nothing
    // appended; the frame index still advances).
    bool append(PacketBatch& batch, std::span<const std::uint8_t> unit, bool keyframe,
                std::uint32_t rtp_timestamp);

    const VideoFecSettings& settings() const { return settings_; }
    std::uint32_t packet_counter() const { return packet_; }
    std::uint32_t frame_index() const { return frame_; }

  private:
    void fill_data(PacketBatch& batch, std::size_t first, const FramePlan& plan, std::size_t block,
                   std::size_t d, std::uint8_t blocks_byte, std::span<const std::uint8_t> unit,
                   std::uint8_t prefix[kFramePrefix]);
    bool compute_parity(PacketBatch& batch, std::size_t first, std::size_t d, std::size_t p);

    VideoFecSettings settings_;
    strevalix::Gf8Coder coder_;
    strevalix::FecScratch scratch_;
    std::vector<strevalix::ShardView> data_views_;
    std::vector<strevalix::ShardSpan> parity_spans_;
    std::uint32_t packet_;
    std::uint32_t frame_;
    std::uint64_t oversized_ = 0;
};

}  // namespace strevalix_host::gamestream
