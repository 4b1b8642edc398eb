// Reed-Solomon erasure coding over GF(2^8) for blocks of at most 256 shards.
#pragma once

#include "strevalix/fec.hpp"

namespace strevalix {

// Stateless: every call builds the coder for its shard counts. Safe from any thread.
class Gf8Coder final : public ErasureCoder {
  public:
    static constexpr std::uint8_t SCHEME_ID = 0;

    std::uint8_t scheme_id() const override { return SCHEME_ID; }
    Result<std::vector<Shard>> encode(std::span<const ShardView> data,
                                      std::size_t recovery) const override;
    Result<std::vector<Shard>> reconstruct(std::size_t data_count, std::size_t recovery_count,
                                           std::span<std::optional<Shard>> slots) const override;
};

}  // namespace strevalix
