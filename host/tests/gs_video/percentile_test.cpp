/*
 * Checks that percentile sorts the caller's vector in place and returns the element at floor(n *
 * p), held to n - 1, or 0 for an empty list.
 */
#include <gtest/gtest.h>

#include "util/percentile.hpp"

using strevalix_host::percentile;

TEST(Percentile, IndexIsFloorOfShareLimitedToLast) {
    struct Case {
        std::vector<std::uint32_t> values;
        double p;
        std::uint32_t want;
    } cases[] = {
        {{5, 1, 3}, 0.5, 3}, {{5, 1, 3}, 0.99, 5}, {{}, 0.5, 0},
        {{2, 4}, 0.5, 4},    {{7}, 0.99, 7},       {{9, 8, 7, 6}, 1.0, 9},
    };
    for (auto& c : cases) {
        auto values = c.values;
        EXPECT_EQ(percentile(values, c.p), c.want);
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    }
}
