/*
 * Carries frames from a host to a client as datagrams protected by forward error correction and,
 * if configured, encryption. On the host, submit_frame() has seal_frame() packetize a frame and
 * seal each packet into a reusable pool, then hands views of that pool to the transport. On the
 * client, poll_frame() reads datagrams in batches, opens them and feeds the reassembler until a
 * frame is complete. create() checks the configuration first and derives the reassembler limits,
 * which the sending side also consults when it chooses block sizes.
 */
#include "strevalix/session.hpp"

#include <algorithm>
#include <cstring>

#include "fec/gf16.hpp"
#include "strevalix/gf8_coder.hpp"

namespace strevalix {

namespace {

// The most datagrams one recv_batch() call can deliver, as each needs its own buffer.
constexpr std::size_t kRecvBuffers = 32;

// Without the a + b - 1 form, which wraps for lengths near the top of the range.
std::size_t div_ceil(std::size_t a, std::size_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

Result<std::unique_ptr<Session>> Session::create(Config config,
                                                 std::unique_ptr<Transport> transport) {
    // `config` is a by-value parameter: its destructor wipes the key and
    // salt on every path out of here, and the transport goes with `transport`.
    const std::size_t S = config.shard_payload;
    const std::size_t D = config.max_data_per_block;
    const std::size_t P = config.recovery_pct;
    // The most shards, data plus recovery, that one block may have under the chosen scheme.
    const std::size_t C = config.gf16 ? 65535 : 255;
    // Recovery shards are rounded up: 200 data shards at 20 percent give 40, and 201 give 41.
    const std::size_t R = P == 0 ? 0 : div_ceil(D * P, 100);
    if (S == 0 || S % 2 != 0)
        return fail(StrevalixError::invalid_arg("shard_payload must be even and > 0"));
    if (S > MAX_SHARD_PAYLOAD) {
        return fail(StrevalixError::invalid_arg(
            "shard_payload too large to fit a datagram (header + crypto overhead)"));
    }
    // The zero checks on S and D must come before the block count below, which divides by both.
    if (D == 0) return fail(StrevalixError::invalid_arg("max_data_per_block must be > 0"));
    if (D + R > C) {
        return fail(StrevalixError::invalid_arg(
            "max_data_per_block + recovery exceeds the FEC scheme's shard ceiling"));
    }
    if (config.max_frame_bytes == 0)
        return fail(StrevalixError::invalid_arg("max_frame_bytes must be > 0"));
    // Bytes become shards and shards become blocks, each rounded up. A limit of 1,200,000 bytes
    // with 1200-byte shards is 1000 shards, and with 200 per block that makes 5 blocks.
    const std::size_t blocks = div_ceil(div_ceil(config.max_frame_bytes, S), D);
    if (blocks > 65535) {
        return fail(
            StrevalixError::invalid_arg("max_frame_bytes too large for this shard/block "
                                        "configuration (block count overflows u16)"));
    }
    if (config.encrypt && std::all_of(std::begin(config.key), std::end(config.key),
                                      [](std::uint8_t b) { return b == 0; })) {
        return fail(StrevalixError::invalid_arg(
            "encrypt requires a non-zero session key (see crypto nonce-uniqueness contract)"));
    }
    ReassemblerLimits limits;
    limits.shard_payload = S;
    limits.max_data_shards = D;
    limits.max_total_shards = std::min(D + R, C);
    limits.max_blocks = blocks;
    limits.max_frame_bytes = config.max_frame_bytes;
    return std::unique_ptr<Session>(new Session(std::move(config), std::move(transport), limits));
}

// The initializers after config_ read the member and not the parameter, which has been moved from
// by then. Members are initialised in declaration order, so config_ must stay declared ahead of
// packetizer_, recovery_pct_ and data_per_block_.
Session::Session(Config config, std::unique_ptr<Transport> transport, ReassemblerLimits limits)
    : reassembler_(limits),
      transport_(std::move(transport)),
      config_(std::move(config)),
      packetizer_(config_.shard_payload, config_.max_data_per_block, config_.recovery_pct,
                  static_cast<std::uint8_t>(config_.stream_tag)),
      recovery_pct_(config_.recovery_pct),
      data_per_block_(config_.max_data_per_block) {
    if (config_.gf16) {
        coder_ = std::make_unique<Gf16Coder>();
    } else {
        coder_ = std::make_unique<Gf8Coder>();
    }
    if (config_.encrypt) {
        crypto_ = std::make_unique<SessionCrypto>(config_.key, config_.nonce_salt, config_.role);
    }
}

Session::~Session() = default;  // config_ wipes itself

Result<void> Session::seal_into(std::span<const std::uint8_t> packet,
                                std::vector<std::uint8_t>& out) {
    // The counter advances on every call, even if sealing fails or encryption is off. A number is
    // therefore not used twice under one key by this session, which the nonces depend on.
    const std::uint64_t c = counter_++;
    if (!crypto_) {
        out.assign(packet.begin(), packet.end());
        return {};
    }
    return crypto_->seal(c, packet, out);
}

// Changes the recovery share for later frames while keeping blocks within the total shard count
// fixed at creation. The new values reach the packetizer in the next seal_frame().
void Session::set_recovery_pct(std::uint8_t pct) {
    recovery_pct_ = pct;
    const std::size_t D = config_.max_data_per_block;
    const std::size_t T = reassembler_.limits().max_total_shards;
    auto total = [&](std::size_t d) { return d + (pct == 0 ? 0 : div_ceil(d * pct, 100)); };
    // Starts at or just above the largest block that fits and steps down. With D = 200 and T =
    // 240, 50 percent gives 24000 / 150 + 1 = 161; that needs 161 + 81 = 242 shards, so d drops to
    // 160, where 160 + 80 = 240 fits. At 10 percent the estimate of 219 is capped to 200.
    std::size_t d = std::min(D, T * 100 / (100 + std::size_t{pct}) + 1);
    while (d > 1 && total(d) > T) --d;
    data_per_block_ = static_cast<std::uint16_t>(d);
}

Result<std::span<const std::vector<std::uint8_t>>> Session::seal_frame(
    std::span<const std::uint8_t> frame, std::uint64_t timestamp, std::uint32_t frame_flags) {
    if (config_.role == Role::Client) {
        return fail(StrevalixError::invalid_arg("seal_frame called on a client session"));
    }
    // A frame that needs more blocks at the smaller block size than a peer
    // accepts goes out with the configured block shape instead.
    const std::size_t shards = div_ceil(frame.size(), config_.shard_payload);
    // With a limit of 5 blocks, 900 shards at 160 per block would need 6, so the configured 200
    // per block is used and gives 5. The recovery percentage must switch back along with the block
    // size, or the blocks could exceed the shard total.
    if (div_ceil(shards, data_per_block_) > reassembler_.limits().max_blocks) {
        packetizer_.set_max_data_per_block(config_.max_data_per_block);
        packetizer_.recovery_pct = config_.recovery_pct;
    } else {
        packetizer_.set_max_data_per_block(data_per_block_);
        packetizer_.recovery_pct = recovery_pct_;
    }
    auto packets = packetizer_.packetize(frame, timestamp, frame_flags, *coder_);
    if (!packets) return fail(packets.error());
    stats_.frames_sealed.fetch_add(1, std::memory_order_relaxed);
    // The pool keeps its buffers (and their capacity) from frame to frame.
    if (pool_.size() < packets->size()) pool_.resize(packets->size());
    std::uint64_t bytes = 0;
    for (std::size_t j = 0; j < packets->size(); ++j) {
        if (auto r = seal_into((*packets)[j], pool_[j]); !r) return fail(r.error());
        bytes += pool_[j].size();
    }
    stats_.datagrams_sealed.fetch_add(packets->size(), std::memory_order_relaxed);
    stats_.bytes_sealed.fetch_add(bytes, std::memory_order_relaxed);
    // The span covers just this frame's packets and points into pool_, so the next seal_frame()
    // overwrites what it shows.
    return std::span<const std::vector<std::uint8_t>>(pool_.data(), packets->size());
}

Result<void> Session::submit_frame(std::span<const std::uint8_t> frame, std::uint64_t timestamp,
                                   std::uint32_t frame_flags) {
    auto sealed = seal_frame(frame, timestamp, frame_flags);
    if (!sealed) return fail(sealed.error());
    views_.clear();
    for (const auto& d : *sealed) views_.emplace_back(d);
    auto sent = transport_->send_gso(views_);
    if (!sent) {
        // Transport failures reach the caller as Io errors: one that already is Io passes
        // unchanged, any other is wrapped with its text.
        if (sent.error().kind() == StrevalixError::Kind::Io) return fail(sent.error());
        return fail(StrevalixError::io(IoError::custom(sent.error().to_string())));
    }
    // A partial send still counts as success. The datagrams left over are not retried, only added
    // to the statistics.
    if (*sent < views_.size()) {
        stats_.datagrams_unsent.fetch_add(views_.size() - *sent, std::memory_order_relaxed);
    }
    return {};
}

Result<ReassembledFrame> Session::poll_frame() {
    if (config_.role == Role::Host) {
        return fail(StrevalixError::invalid_arg("poll_frame called on a host session"));
    }
    if (recv_bufs_.empty()) {
        // The extra byte makes oversized datagrams detectable: one longer than MAX_DATAGRAM can
        // report a length above the limit and is skipped below, instead of being cut to a
        // plausible size.
        recv_bufs_.assign(kRecvBuffers, std::vector<std::uint8_t>(MAX_DATAGRAM + 1));
        recv_lens_.assign(kRecvBuffers, 0);
    }
    while (true) {
        // The batch position outlives the call. When a frame completes in mid-batch, the remaining
        // datagrams are handled by the next poll before the transport is asked again.
        if (batch_pos_ >= batch_len_) {
            auto n = transport_->recv_batch(recv_bufs_, recv_lens_);
            if (!n) return fail(n.error());
            if (*n == 0) return fail(StrevalixError::no_frame());
            batch_len_ = *n;
            batch_pos_ = 0;
        }
        // Advancing before the checks lets each `continue` below move on to the next datagram.
        const std::size_t i = batch_pos_++;
        const std::size_t len = recv_lens_[i];
        if (len > MAX_DATAGRAM) continue;
        std::span<const std::uint8_t> packet(recv_bufs_[i].data(), len);
        if (crypto_) {
            if (len < SEAL_COUNTER_LEN) continue;
            std::uint64_t c = 0;
            // Reads the counter prefix as a big-endian number: final bytes 1 and 2 after zeros
            // give 1 * 256 + 2 = 258.
            for (std::size_t k = 0; k < SEAL_COUNTER_LEN; ++k) c = c << 8 | packet[k];
            // A datagram that does not open is dropped without an error and before the receive
            // statistics, so one bad packet does not end the poll.
            if (!crypto_->open(c, packet.subspan(SEAL_COUNTER_LEN), opened_)) continue;
            // From here on the packet views opened_, which the next open() reuses, so it must be
            // pushed to the reassembler within this iteration.
            packet = opened_;
        }
        stats_.datagrams_received.fetch_add(1, std::memory_order_relaxed);
        stats_.bytes_received.fetch_add(packet.size(), std::memory_order_relaxed);
        if (auto frame = reassembler_.push(packet, *coder_, stats_)) {
            stats_.frames_completed.fetch_add(1, std::memory_order_relaxed);
            return std::move(*frame);
        }
    }
}

}  // namespace strevalix
