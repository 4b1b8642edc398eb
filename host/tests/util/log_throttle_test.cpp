// The log's bounds on what peers make it write: the doubling count of a
// repeated warning and the per-address share of a stranger's lines.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "util/log_throttle.hpp"

namespace {

using namespace std::chrono_literals;
using strevalix_host::DoublingCount;
using strevalix_host::PeerLineLimit;
namespace ip = boost::asio::ip;

constexpr std::string_view kTarget = "strevalix_host::test";

TEST(DoublingCount, WritesThePowersOfTwo) {
    DoublingCount c;
    std::vector<std::uint64_t> written;
    for (int i = 0; i < 100; ++i)
        if (c.next()) written.push_back(c.count());
    EXPECT_EQ(written, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64}));
    EXPECT_EQ(c.count(), 100u);
}

// A flood from one address: the burst passes, then the allowance refills at
// its rate; every dropped line is counted and the count is written at each
// doubling. Another address keeps its own share throughout.
TEST(PeerLineLimit, AFloodWritesItsBurstItsRateAndDoublingCounts) {
    sxtest::LogCapture logs;
    PeerLineLimit limit({.burst = 5, .per_second = 2, .forget_after = 60s, .max_addresses = 16});
    const auto flood = ip::make_address("10.0.0.7");
    const auto start = PeerLineLimit::Clock::now();
    std::size_t passed = 0;
    // 1000 lines a second for 10 s.
    for (int ms = 0; ms < 10000; ++ms) {
        passed += limit.admit(flood, kTarget, start + std::chrono::milliseconds(ms));
        if (ms == 5000) {
            for (int i = 0; i < 5; ++i)
                EXPECT_TRUE(limit.admit(ip::make_address("10.0.0.8"), kTarget,
                                        start + std::chrono::milliseconds(ms)))
                    << i;
        }
    }
    EXPECT_GE(passed, 5u + 2 * 9);
    EXPECT_LE(passed, 5u + 2 * 10);
    // 10000 - passed dropped: counts 1, 2, 4 ... 8192 written.
    const auto reports = logs.lines();
    ASSERT_EQ(reports.size(), 14u);
    EXPECT_NE(reports.front().find("WARN strevalix_host::test: log lines suppressed peer=10.0.0.7 "
                                   "suppressed=1"),
              std::string::npos)
        << reports.front();
    EXPECT_NE(reports.back().find("suppressed=8192"), std::string::npos) << reports.back();
}

// An IPv4 peer seen through an IPv6 socket shares its own allowance, an
// IPv6 /64 shares one; a quiet address starts afresh, and beyond the bound
// on remembered addresses new ones share a single allowance.
TEST(PeerLineLimit, AddressesAndMemory) {
    sxtest::LogCapture logs;
    const auto t0 = PeerLineLimit::Clock::now();
    PeerLineLimit limit({.burst = 1, .per_second = 1, .forget_after = 30s, .max_addresses = 4});
    EXPECT_TRUE(limit.admit(ip::make_address("192.0.2.1"), kTarget, t0));
    EXPECT_FALSE(limit.admit(ip::make_address("::ffff:192.0.2.1"), kTarget, t0));
    EXPECT_TRUE(limit.admit(ip::make_address("2001:db8::1"), kTarget, t0));
    EXPECT_FALSE(limit.admit(ip::make_address("2001:db8::ffff:2"), kTarget, t0));
    EXPECT_TRUE(limit.admit(ip::make_address("2001:db8:0:1::1"), kTarget, t0));
    EXPECT_EQ(limit.remembered(), 3u);

    // Two more: the fourth is remembered, the fifth shares the last place.
    EXPECT_TRUE(limit.admit(ip::make_address("198.51.100.1"), kTarget, t0));
    EXPECT_TRUE(limit.admit(ip::make_address("198.51.100.2"), kTarget, t0));
    EXPECT_FALSE(limit.admit(ip::make_address("198.51.100.3"), kTarget, t0));
    EXPECT_EQ(limit.remembered(), 5u);
    for (int i = 0; i < 100; ++i)
        limit.admit(ip::make_address("203.0.113." + std::to_string(i)), kTarget, t0);
    EXPECT_EQ(limit.remembered(), 5u);

    // Later the quiet addresses are forgotten and a suppressed one starts
    // afresh with its burst.
    const auto later = t0 + 31s;
    EXPECT_TRUE(limit.admit(ip::make_address("192.0.2.1"), kTarget, later));
    EXPECT_TRUE(limit.admit(ip::make_address("203.0.113.200"), kTarget, later));
    EXPECT_LE(limit.remembered(), 2u);
    std::size_t first_reports = 0;
    for (auto line : logs.lines()) {
        while (!line.empty() && line.back() == '\n') line.pop_back();
        first_reports += line.ends_with("suppressed=1");
    }
    EXPECT_EQ(first_reports, 3u) << "each dropping address and the shared one";
}

}  // namespace
