// A host and a client media session joined in memory: every access unit
// goes through packetizing, GF(2^8) erasure coding and reassembly and must
// come back byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "error.hpp"
#include "strevalix/config.hpp"
#include "strevalix/session.hpp"
#include "strevalix/transport.hpp"

namespace strevalix_host::spike {

// Both ends alike but for the role: 16 zero key bytes, 1024-byte shards,
// frames up to 64 MiB, 200 data shards per block, 15 % recovery, GF(2^8),
// stream tag 1, no encryption.
strevalix::Config loopback_config(strevalix::Role role);

class Loopback {
  public:
    // Over an in-memory transport pair without loss.
    static Result<Loopback> create();
    // Over the given ends: the host session sends on `host_end`, the client
    // session receives on `client_end`.
    static Result<Loopback> create(std::unique_ptr<strevalix::Transport> host_end,
                                   std::unique_ptr<strevalix::Transport> client_end);

    // Sends one access unit through the host session and takes every frame
    // the client session has ready, comparing each with the unit.
    Result<void> verify(std::span<const std::uint8_t> unit, std::uint64_t pts_ns, bool keyframe);

    // Logs the counters.
    void report() const;
    // Fails unless every unit came back and none differed.
    Result<void> verdict() const;

    std::uint64_t submitted() const { return submitted_; }
    std::uint64_t recovered() const { return recovered_; }
    std::uint64_t mismatches() const { return mismatches_; }
    std::uint64_t bytes() const { return bytes_; }

  private:
    Loopback(std::unique_ptr<strevalix::Session> host, std::unique_ptr<strevalix::Session> client)
        : host_(std::move(host)), client_(std::move(client)) {}

    std::unique_ptr<strevalix::Session> host_;
    std::unique_ptr<strevalix::Session> client_;
    std::uint64_t submitted_ = 0;
    std::uint64_t recovered_ = 0;
    std::uint64_t mismatches_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace strevalix_host::spike
