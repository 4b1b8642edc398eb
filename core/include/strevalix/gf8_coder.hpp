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
    // Needs no working memory: `scratch` is left alone.
    Result<void> encode_into(std::span<const ShardView> data, std::span<const ShardSpan> recovery,
                             FecScratch& scratch) const override;
    Result<std::vector<Shard>> reconstruct(std::size_t data_count, std::size_t recovery_count,
                                           std::span<std::optional<Shard>> slots) const override;

  private:
    // The refusals of `encode` for these data shards and `recovery` > 0.
    static Result<void> check_encode(std::span<const ShardView> data, std::size_t recovery);
};

}  // namespace strevalix
