// Reed-Solomon erasure coding over GF(2^16) (scheme 1) for blocks of up to
// tens of thousands of shards, computed with additive FFTs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "strevalix/fec.hpp"

namespace strevalix {

// Versions of the transform kernels; all produce identical bytes. The GFNI
// ones multiply with GF2P8AFFINEQB in 256-bit or 512-bit registers.
enum class Gf16Simd { Portable, Ssse3, Avx2, GfniAvx2, GfniAvx512 };

// Whether this processor can run `simd`.
bool gf16_simd_supported(Gf16Simd simd);
// The fastest version this processor supports (queried once per process).
Gf16Simd gf16_best_simd();

// Counts the coder supports: both at least 1 and at most 65,536, and
// min(P(n), P(r)) + max(n, r) <= 65,536 with P the next power of two.
bool gf16_counts_supported(std::size_t data_count, std::size_t recovery_count);
// Which of the two encoders (n, r) uses; both ends derive it from the counts.
bool gf16_uses_high_rate(std::size_t data_count, std::size_t recovery_count);

class Gf16Coder final : public ErasureCoder {
  public:
    // Uses the fastest kernels of this processor.
    Gf16Coder();
    // Uses the given kernels; an unsupported choice falls back to the portable ones.
    explicit Gf16Coder(Gf16Simd simd);

    std::uint8_t scheme_id() const override { return 1; }
    Result<std::vector<Shard>> encode(std::span<const ShardView> data,
                                      std::size_t recovery) const override;
    Result<void> encode_into(std::span<const ShardView> data, std::span<const ShardSpan> recovery,
                             FecScratch& scratch) const override;
    Result<std::vector<Shard>> reconstruct(std::size_t data_count, std::size_t recovery_count,
                                           std::span<std::optional<Shard>> slots) const override;

    Gf16Simd simd() const { return simd_; }

  private:
    // The refusals of `encode` for these data shards and `recovery` > 0.
    static Result<void> check_encode(std::span<const ShardView> data, std::size_t recovery);

    Gf16Simd simd_;
};

}  // namespace strevalix
