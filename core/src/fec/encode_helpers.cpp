/*
 * Shared steps of the erasure coders: a length check, and an allocating encode built on the
 * coder's encode_into.
 */
#include "fec/encode_helpers.hpp"

namespace strevalix::fec {

Result<void> check_recovery_lengths(std::span<const ShardSpan> recovery, std::size_t bytes) {
    for (const ShardSpan& r : recovery) {
        if (r.size() != bytes) {
            return fail(FecError::config("recovery shards must be as long as data shards"));
        }
    }
    return {};
}

Result<std::vector<Shard>> encode_new_shards(const ErasureCoder& coder,
                                             std::span<const ShardView> data,
                                             std::size_t recovery) {
    // data[0] sets the length, so data must not be empty.
    std::vector<Shard> out(recovery, Shard(data[0].size()));
    // The spans point into out's shards, which must not be resized until encode_into returns.
    const std::vector<ShardSpan> spans(out.begin(), out.end());
    FecScratch scratch;
    if (auto done = coder.encode_into(data, spans, scratch); !done) return fail(done.error());
    return out;
}

}  // namespace strevalix::fec
