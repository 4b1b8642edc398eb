/*
 * Picks a percentile by sorting the caller's values in place and indexing, without interpolation.
 */
#include "util/percentile.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace strevalix_host {

std::uint32_t percentile(std::vector<std::uint32_t>& values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    // Four values with p = 0.5 give index 2, the third smallest; p = 1 gives 4, cut to 3 below. p
    // must not be negative.
    const auto idx = static_cast<std::size_t>(std::floor(static_cast<double>(n) * p));
    return values[std::min(n - 1, idx)];
}

}  // namespace strevalix_host
