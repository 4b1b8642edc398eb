// The listener-wide budget of buffered request bodies: who counts as one
// address, and accounts that take, give back and return what they hold.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/body_budget.hpp"

namespace {

using strevalix_host::http::BodyBudget;
namespace ip = boost::asio::ip;

TEST(BodyBudget, PeersCountByAddressAndIpv6By64) {
    struct Row {
        const char* peer;
        const char* key;
    };
    // The key of an IPv6 peer keeps its upper 64 bits and zeroes the rest, so ::1 becomes "::". An
    // IPv4-mapped peer takes the key of its plain IPv4 address, so it gets no second share.
    const std::vector<Row> rows = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
        {"2001:db8:1:2::1", "2001:db8:1:2::"},
        {"2001:db8:1:3::1", "2001:db8:1:3::"},
        {"::1", "::"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(BodyBudget::key(ip::make_address(row.peer)).to_string(), row.key) << row.peer;
}

TEST(BodyBudget, AccountsShareTheTotalAndTheirAddressesShare) {
    auto budget = BodyBudget::create(100, 60);
    auto a1 = budget->account(ip::make_address("2001:db8::1"));
    auto a2 = budget->account(ip::make_address("2001:db8::2:1"));  // the same /64
    auto b = budget->account(ip::make_address("198.51.100.1"));
    EXPECT_TRUE(a1.take(40));
    // 40 + 30 would pass the share of 60. A refused take must charge nothing, or the 20 that
    // follows would not fit.
    EXPECT_FALSE(a2.take(30)) << "the /64 holds 40 of 60";
    EXPECT_TRUE(a2.take(20));
    EXPECT_TRUE(a2.spent());
    EXPECT_FALSE(b.spent());
    EXPECT_TRUE(b.take(40));
    // This account holds only 40 of its own 60, so the refusal can come only from the total.
    EXPECT_FALSE(b.take(1)) << "the listener holds 100 of 100";
    EXPECT_TRUE(b.spent());
    a1.give(40);
    EXPECT_TRUE(b.take(20));
    EXPECT_EQ(budget->held(), 80u);
    {
        // The moved-from account must hold nothing, or the 60 would be given back twice.
        auto moved = std::move(b);
        EXPECT_EQ(moved.held(), 60u);
    }
    EXPECT_EQ(budget->held(), 20u) << "a destroyed account gives back what it held";
    // The account holds 20, so giving back 1000 is cut to 20 and the unsigned count cannot wrap.
    a2.give(1000);
    EXPECT_EQ(budget->held(), 0u);
}

TEST(BodyBudget, ConcurrentAccountsNeverPassTheTotal) {
    // With the share as large as the total, only the total can refuse. Four accounts may each
    // reach 301 (43 takes of 7), which together would be 1204.
    auto budget = BodyBudget::create(1000, 1000);
    std::vector<std::thread> threads;
    std::atomic<bool> over{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto a = budget->account(ip::make_address("10.0.0." + std::to_string(t + 1)));
            for (int i = 0; i < 20000; ++i) {
                if (a.take(7)) {
                    if (budget->held() > 1000) over = true;
                    if (i % 3 == 0) a.give(7);
                }
                if (a.held() > 300) a.give(a.held());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(over);
    EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
