// Erasure-coding interface shared by the GF(2^8) and GF(2^16) coders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "strevalix/error.hpp"

namespace strevalix {

using Shard = std::vector<std::uint8_t>;
using ShardView = std::span<const std::uint8_t>;

class ErasureCoder {
  public:
    virtual ~ErasureCoder() = default;

    // Scheme byte written into every media packet header.
    virtual std::uint8_t scheme_id() const = 0;

    // Computes `recovery` recovery shards, each as long as a data shard.
    virtual Result<std::vector<Shard>> encode(std::span<const ShardView> data,
                                              std::size_t recovery) const = 0;

    // `slots` holds one entry per shard in shard-index order (data first, then
    // recovery); empty entries are missing shards. Slots may be filled in
    // place. Returns the data shards in order.
    virtual Result<std::vector<Shard>> reconstruct(std::size_t data_count,
                                                   std::size_t recovery_count,
                                                   std::span<std::optional<Shard>> slots) const = 0;
};

}  // namespace strevalix
