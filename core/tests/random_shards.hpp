// Random shards for the erasure-coder tests, and the views the coders take.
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

inline std::vector<ShardView> views(const std::vector<Shard>& shards) {
    return {shards.begin(), shards.end()};
}

}  // namespace strevalix::fec_testing
