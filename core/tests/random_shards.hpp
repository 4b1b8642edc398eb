// Random shards for the erasure-coder tests, the views the coders take, and
// seeded random payloads.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "strevalix/fec.hpp"

namespace strevalix::fec_testing {

inline std::vector<Shard> random_shards(std::size_t count, std::size_t bytes, std::mt19937& rng) {
    std::vector<Shard> out(count, Shard(bytes));
    for (auto& s : out) {
        for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// N bytes from a generator seeded with SEED: the same bytes for the same seed.
inline std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

inline std::vector<ShardView> views(const std::vector<Shard>& shards) {
    return {shards.begin(), shards.end()};
}

}  // namespace strevalix::fec_testing
