/*
 * Checks a bounded queue between one producer and one consumer, first on a single thread for
 * capacity and refusal, then with two threads for order and loss.
 */
#include "util/spsc_queue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using strevalix_host::SpscQueue;

TEST(SpscQueue, HoldsItsCapacityAndLeavesARefusedValueWithTheCaller) {
    SpscQueue<std::vector<int>> q(2);
    std::vector<int> a{1}, b{2}, c{3};
    EXPECT_TRUE(q.try_push(a));
    EXPECT_TRUE(q.try_push(b));
    EXPECT_FALSE(q.try_push(c));
    EXPECT_EQ(c, std::vector<int>{3}) << "a refused value stays with the caller";
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(*q.try_pop(), std::vector<int>{1});
    // The pop freed one place, so the value refused above can be offered again unchanged.
    EXPECT_TRUE(q.try_push(c));
    EXPECT_EQ(*q.try_pop(), std::vector<int>{2});
    EXPECT_EQ(*q.try_pop(), std::vector<int>{3});
    EXPECT_FALSE(q.try_pop().has_value());
}

// One producer and one consumer at full speed: every value arrives once,
// in order.
TEST(SpscQueue, TwoThreadsPassEveryValueOnceInOrder) {
    constexpr int kCount = 200000;
    // With 64 places for 200000 values, the places are reused thousands of times.
    SpscQueue<int> q(64);
    std::jthread producer([&] {
        for (int i = 0; i < kCount;) {
            int v = i;
            // A refused push leaves i as it is, so the same number is tried again.
            if (q.try_push(v)) ++i;
        }
    });
    int expected = 0;
    while (expected < kCount) {
        if (auto v = q.try_pop()) {
            ASSERT_EQ(*v, expected);
            ++expected;
        }
    }
}

}  // namespace
