// Erasure-coding interface shared by the GF(2^8) and GF(2^16) coders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "strevalix/error.hpp"
#include "strevalix/fec_scratch.hpp"

namespace strevalix {

using Shard = std::vector<std::uint8_t>;
using ShardView = std::span<const std::uint8_t>;
using ShardSpan = std::span<std::uint8_t>;

class ErasureCoder {
  public:
    virtual ~ErasureCoder() = default;

    // Scheme byte written into every media packet header.
    virtual std::uint8_t scheme_id() const = 0;

    // Computes `recovery` recovery shards, each as long as a data shard.
    virtual Result<std::vector<Shard>> encode(std::span<const ShardView> data,
                                              std::size_t recovery) const = 0;

    // The same recovery shards as `encode`, written into the caller's
    // buffers: one per recovery shard, each exactly as long as a data shard,
    // every byte overwritten. Working memory comes from `scratch`, so a
    // caller that keeps both its buffers and its scratch allocates nothing
    // once they have grown. No buffers: nothing to do.
    virtual Result<void> encode_into(std::span<const ShardView> data,
                                     std::span<const ShardSpan> recovery,
                                     FecScratch& scratch) const = 0;

    // `slots` holds one entry per shard in shard-index order (data first, then
    // recovery); empty entries are missing shards. Slots may be filled in
    // place. Returns the data shards in order.
    virtual Result<std::vector<Shard>> reconstruct(std::size_t data_count,
                                                   std::size_t recovery_count,
                                                   std::span<std::optional<Shard>> slots) const = 0;
};

}  // namespace strevalix
