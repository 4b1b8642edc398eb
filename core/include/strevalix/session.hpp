// One direction of the media data plane: the host end packetizes,
// erasure-codes, seals and sends frames; the client end receives, opens and
// reassembles them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "strevalix/config.hpp"
#include "strevalix/crypto.hpp"
#include "strevalix/error.hpp"
#include "strevalix/fec.hpp"
#include "strevalix/packet.hpp"
#include "strevalix/transport.hpp"

namespace strevalix {

// Largest datagram a session sends or accepts.
inline constexpr std::size_t MAX_DATAGRAM = 2048;
inline constexpr std::size_t MAX_SHARD_PAYLOAD = 1984;

class Session {
  public:
    // Takes ownership of both; on refusal the config is wiped and the
    // transport destroyed.
    static Result<std::unique_ptr<Session>> create(Config config,
                                                   std::unique_ptr<Transport> transport);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Host role: the sealed datagrams of one frame. They stay valid until
    // the next seal_frame/submit_frame.
    Result<std::span<const std::vector<std::uint8_t>>> seal_frame(
        std::span<const std::uint8_t> frame, std::uint64_t timestamp, std::uint32_t frame_flags);
    // Host role: seal_frame, then hand every datagram to the transport at once.
    Result<void> submit_frame(std::span<const std::uint8_t> frame, std::uint64_t timestamp,
                              std::uint32_t frame_flags);
    // Client role: the next complete frame, or NoFrame when none is ready.
    Result<ReassembledFrame> poll_frame();

    // The sealing step: counter, then the sealed (or bare) packet.
    Result<void> seal_into(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out);

    const SessionStats& stats() const { return stats_; }
    // Adaptive recovery: the owner may change it between frames. Above the
    // configured percentage, blocks carry fewer data shards so that data plus
    // recovery stays within the per-block shard limit a peer derives from
    // the configuration.
    void set_recovery_pct(std::uint8_t pct);
    std::uint8_t recovery_pct() const { return recovery_pct_; }
    // Data shards per block at the current percentage.
    std::uint16_t data_per_block() const { return data_per_block_; }
    // Counts datagrams offered to the transport that it did not take.
    void count_unsent(std::size_t n) {
        stats_.datagrams_unsent.fetch_add(n, std::memory_order_relaxed);
    }
    const Config& config() const { return config_; }
    Transport& transport() { return *transport_; }
    const ReassemblerLimits& limits() const { return reassembler_.limits(); }

  private:
    Session(Config config, std::unique_ptr<Transport> transport, ReassemblerLimits limits);

    std::unique_ptr<SessionCrypto> crypto_;
    Reassembler reassembler_;
    std::unique_ptr<ErasureCoder> coder_;
    std::unique_ptr<Transport> transport_;
    SessionStats stats_;
    std::vector<std::vector<std::uint8_t>> recv_bufs_;
    std::vector<std::size_t> recv_lens_;
    std::size_t batch_len_ = 0;
    std::size_t batch_pos_ = 0;
    std::vector<std::vector<std::uint8_t>> pool_;
    std::vector<Datagram> views_;
    std::vector<std::uint8_t> opened_;
    Config config_;
    Packetizer packetizer_;
    std::uint8_t recovery_pct_ = 0;
    std::uint16_t data_per_block_ = 0;
    std::uint64_t counter_ = 0;
};

}  // namespace strevalix
