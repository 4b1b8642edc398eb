/*
 * Sends encoded access units through a host and a client session and compares what comes back.
 * Both sessions are built from one config, verify submits a unit and then polls the client until
 * it has nothing ready, and the counters kept along the way feed report and verdict. A differing
 * or missing unit does not stop a run; verdict turns it into an error at the end.
 */
#include "spike/loopback.hpp"

#include <algorithm>

#include "spike/log_target.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::spike {

namespace {

using strevalix::log::kv;

// The host flag word of a frame: bit 0 always, bit 2 for a keyframe.
constexpr std::uint32_t kVideoFlags = 1;
constexpr std::uint32_t kKeyframeFlags = 5;

}  // namespace

strevalix::Config loopback_config(strevalix::Role role) {
    strevalix::Config c;
    c.shard_payload = 1024;
    c.max_frame_bytes = 64ULL * 1024 * 1024;
    c.nonce_salt = 0;
    c.reserved = 0;
    // With 1024-byte shards a full block carries 200 × 1024 = 204,800 bytes of data.
    c.max_data_per_block = 200;
    c.recovery_pct = 15;
    c.gf16 = 0;
    c.role = role;
    c.stream_tag = 1;
    c.encrypt = 0;
    return c;
}

Result<Loopback> Loopback::create() {
    auto [host_end, client_end] = strevalix::loopback_pair(0, 0);
    return create(std::move(host_end), std::move(client_end));
}

Result<Loopback> Loopback::create(std::unique_ptr<strevalix::Transport> host_end,
                                  std::unique_ptr<strevalix::Transport> client_end) {
    auto host =
        strevalix::Session::create(loopback_config(strevalix::Role::Host), std::move(host_end));
    if (!host) return errf("host session: {}", host.error().debug_string());
    auto client =
        strevalix::Session::create(loopback_config(strevalix::Role::Client), std::move(client_end));
    if (!client) return errf("client session: {}", client.error().debug_string());
    return Loopback(std::move(*host), std::move(*client));
}

Result<void> Loopback::verify(std::span<const std::uint8_t> unit, std::uint64_t pts_ns,
                              bool keyframe) {
    // A refused unit returns before the counters move, so submitted_ and bytes_ cover accepted
    // units only.
    if (auto r = host_->submit_frame(unit, pts_ns, keyframe ? kKeyframeFlags : kVideoFlags); !r) {
        return errf("host submit_frame: {}", r.error().debug_string());
    }
    ++submitted_;
    bytes_ += unit.size();
    for (;;) {
        auto frame = client_->poll_frame();
        if (!frame) {
            // NoFrame is the normal way out of the loop. A unit that never arrives therefore
            // raises no error here but leaves recovered_ behind submitted_.
            if (frame.error().kind() == strevalix::StrevalixError::Kind::NoFrame) return {};
            return errf("client poll_frame: {}", frame.error().debug_string());
        }
        ++recovered_;
        // Each frame is held against the unit of this call, so a frame has to come out in the same
        // call that submitted it.
        if (!std::ranges::equal(frame->data, unit)) {
            ++mismatches_;
            SX_WARN(kTarget, "loopback AU mismatch", kv("recovered", recovered_),
                    kv("got", frame->data.size()), kv("expected", unit.size()));
        }
    }
}

void Loopback::report() const {
    SX_INFO(kTarget, "strevalix-core loopback: AUs FEC-packetized → sent → reassembled & verified",
            kv("submitted", submitted_), kv("recovered", recovered_), kv("mismatches", mismatches_),
            kv("bytes", bytes_));
}

Result<void> Loopback::verdict() const {
    // Both tests are needed: 300 submitted and 299 recovered fails even with 0 mismatches. With
    // nothing submitted, 0 equals 0 and the check passes.
    if (mismatches_ == 0 && recovered_ == submitted_) return {};
    return errf("strevalix-core loopback verification FAILED: {} mismatches, {}/{} AUs recovered",
                mismatches_, recovered_, submitted_);
}

}  // namespace strevalix_host::spike
