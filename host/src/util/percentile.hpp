// Percentiles of per-cycle timing samples.
#pragma once

#include <cstdint>
#include <vector>

namespace strevalix_host {

// Percentile p of the values (sorts them): element min(n − 1, ⌊n × p⌋); 0
// when empty.
std::uint32_t percentile(std::vector<std::uint32_t>& values, double p);

}  // namespace strevalix_host
