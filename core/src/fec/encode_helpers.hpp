// Pieces the erasure coders share between `encode` and `encode_into`.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "strevalix/fec.hpp"

namespace strevalix::fec {

// Config error unless every recovery buffer is `bytes` long.
Result<void> check_recovery_lengths(std::span<const ShardSpan> recovery, std::size_t bytes);

// `recovery` (> 0) recovery shards of `data` in new buffers, computed by
// `coder.encode_into` with a scratch of their own. The caller has checked the
// data shards and the counts, so that nothing is allocated for a refused call.
Result<std::vector<Shard>> encode_new_shards(const ErasureCoder& coder,
                                             std::span<const ShardView> data, std::size_t recovery);

}  // namespace strevalix::fec
