// The log's bounds on what peers make it write: the doubling count of a
// repeated warning, the budget of lines and bytes per source and for all
// strangers together, and the writer that keeps to it and tells what it
// left out.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "util/log_budget.hpp"
#include "util/log_throttle.hpp"
#include "util/peer_log.hpp"

namespace log_budget_test {
namespace {

using namespace std::chrono_literals;
using strevalix_host::DoublingCount;
using strevalix_host::LogBudget;
using strevalix_host::PeerLog;
using Kind = LogBudget::Kind;
using Clock = LogBudget::Clock;
namespace ip = boost::asio::ip;

constexpr std::string_view kTarget = "strevalix_host::test";

ip::address source(std::size_t i) {
    return ip::address_v4(0x0a000000u + static_cast<std::uint32_t>(i));  // 10.0.0.0/8
}

TEST(DoublingCount, WritesThePowersOfTwo) {
    DoublingCount c;
    std::vector<std::uint64_t> written;
    for (int i = 0; i < 100; ++i)
        if (c.next()) written.push_back(c.count());
    EXPECT_EQ(written, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64}));
    EXPECT_EQ(c.count(), 100u);
}

// What the budget lets through over `seconds` at most: its burst and its
// rate, for lines and for bytes alike.
double most(const LogBudget::Rate& r, double seconds) {
    return r.burst + r.per_second * seconds;
}

struct Flood {
    std::size_t sources;
    std::size_t line_bytes;
    const char* what;
};

// Whatever the number of sources and the size of their lines, what ten
// seconds of their flood gets through is bounded by the strangers' share,
// in lines and in bytes; one source alone by its own share. The budget is
// used, not merely bounded: with many sources it fills the whole share.
TEST(LogBudget, AnyNumberOfSourcesGetsNoMoreThanTheStrangersShare) {
    const Flood floods[] = {
        {1, 200, "one source, short lines"},           {1, 4000, "one source, long lines"},
        {200, 200, "200 sources, short lines"},        {200, 4000, "200 sources, long lines"},
        {5000, 600, "more sources than it remembers"},
    };
    for (const auto& f : floods) {
        SCOPED_TRACE(f.what);
        LogBudget budget;
        const auto& o = budget.options();
        const auto t0 = Clock::now();
        std::uint64_t lines = 0, bytes = 0;
        // 2,000 lines a second for 10 s, spread over the sources in turn.
        for (int ms = 0; ms < 10000; ++ms) {
            for (int k = 0; k < 2; ++k) {
                const auto from = source(static_cast<std::size_t>(ms * 2 + k) % f.sources);
                if (budget.admit(from, Kind::Stranger, f.line_bytes, t0 + 1ms * ms)) {
                    ++lines;
                    bytes += f.line_bytes;
                }
            }
        }
        const double seconds = 10.0;
        const auto& share = f.sources == 1 ? o.per_source : o.strangers;
        EXPECT_LE(lines, most(share.lines, seconds)) << bytes;
        // One line may take the share into debt.
        EXPECT_LE(bytes, most(share.bytes, seconds) + f.line_bytes) << lines;
        const double by_lines = most(share.lines, seconds);
        const double by_bytes = most(share.bytes, seconds) / static_cast<double>(f.line_bytes);
        EXPECT_GE(static_cast<double>(lines), 0.9 * std::min(by_lines, by_bytes)) << bytes;
        const auto tally = budget.take_tally();
        ASSERT_TRUE(tally);
        EXPECT_EQ(tally->lines + lines, 20000u);
        EXPECT_EQ(tally->bytes, tally->lines * f.line_bytes);
    }
}

// What a line proved decides which share it takes.
TEST(LogBudget, WhatALineProvedDecidesItsShare) {
    LogBudget::Options o;
    o.per_source = {{2, 0}, {1e6, 0}};
    o.strangers = {{5, 0}, {1e6, 0}};
    o.client = {{3, 0}, {1e6, 0}};
    LogBudget budget(o);
    const auto t = Clock::now();
    const auto a = source(1), b = source(2), c = source(3), client = source(9);
    // A source gets its own share, and not more.
    EXPECT_TRUE(budget.admit(a, Kind::Stranger, 100, t));
    EXPECT_TRUE(budget.admit(a, Kind::Stranger, 100, t));
    EXPECT_FALSE(budget.admit(a, Kind::Stranger, 100, t));
    // The first line of a new wait needs only the strangers' share.
    EXPECT_TRUE(budget.admit(a, Kind::NewWait, 100, t));
    EXPECT_TRUE(budget.admit(b, Kind::Stranger, 100, t));
    EXPECT_TRUE(budget.admit(c, Kind::Stranger, 100, t));
    // Now all strangers' share is spent: a newcomer's line and a new wait
    // alike are left out.
    EXPECT_FALSE(budget.admit(source(4), Kind::Stranger, 100, t));
    EXPECT_FALSE(budget.admit(source(5), Kind::NewWait, 100, t));
    // The launching client's address has its own share beside it, and what
    // proved itself is always written.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.admit(client, Kind::Client, 100, t)) << i;
    EXPECT_FALSE(budget.admit(client, Kind::Client, 100, t));
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.admit(client, Kind::Proven, 100, t));
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.admit(a, Kind::Proven, 100, t));

    const auto tally = budget.take_tally();
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->lines, 4u);
    EXPECT_EQ(tally->bytes, 400u);
    EXPECT_EQ(tally->sources, 4u);
    EXPECT_EQ(tally->by_strangers_share, 2u) << "the newcomer's line and the new wait";
    ASSERT_FALSE(tally->most.empty());
    EXPECT_EQ(tally->most.front().second, 1u);
    EXPECT_FALSE(budget.take_tally()) << "counted once";
}

// An IPv4 peer seen through an IPv6 socket counts as itself, an IPv6 peer
// as its /64; a share refills at its rate, up to its burst.
TEST(LogBudget, SourcesAndRefill) {
    LogBudget::Options o;
    o.per_source = {{1, 1}, {1e6, 1e6}};
    LogBudget budget(o);
    const auto t0 = Clock::now();
    EXPECT_TRUE(budget.admit(ip::make_address("192.0.2.1"), Kind::Stranger, 10, t0));
    EXPECT_FALSE(budget.admit(ip::make_address("::ffff:192.0.2.1"), Kind::Stranger, 10, t0));
    EXPECT_TRUE(budget.admit(ip::make_address("2001:db8::1"), Kind::Stranger, 10, t0));
    EXPECT_FALSE(budget.admit(ip::make_address("2001:db8::ffff:2"), Kind::Stranger, 10, t0));
    EXPECT_TRUE(budget.admit(ip::make_address("2001:db8:0:1::1"), Kind::Stranger, 10, t0));
    EXPECT_EQ(budget.remembered(), 3u);
    EXPECT_FALSE(budget.admit(ip::make_address("192.0.2.1"), Kind::Stranger, 10, t0 + 900ms));
    EXPECT_TRUE(budget.admit(ip::make_address("192.0.2.1"), Kind::Stranger, 10, t0 + 1100ms));
    // Quiet for a minute: still one line at once, not sixty.
    const auto later = t0 + 61s;
    EXPECT_TRUE(budget.admit(ip::make_address("192.0.2.1"), Kind::Stranger, 10, later));
    EXPECT_FALSE(budget.admit(ip::make_address("192.0.2.1"), Kind::Stranger, 10, later));
}

// 20,000 sources keep at most the bound in memory, and past the bound a
// newcomer's first line is refused only when all strangers' share is
// spent: strangers beyond their own shares do not take it from him.
TEST(LogBudget, TwentyThousandSourcesStayBoundedAndANewcomerIsHeard) {
    LogBudget::Options o;
    o.max_sources = 4096;
    o.per_source = {{2, 1}, {1e6, 1e6}};
    o.strangers = {{1e9, 1e9}, {1e12, 1e12}};  // not the limit here
    LogBudget budget(o);
    const auto t0 = Clock::now();
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < 20000; ++i) {
            // Each source far beyond its own share.
            for (int k = 0; k < 5; ++k)
                budget.admit(source(i), Kind::Stranger, 300, t0 + 1ms * round);
        }
        EXPECT_LE(budget.remembered(), o.max_sources) << round;
    }
    EXPECT_EQ(budget.remembered(), o.max_sources);
    EXPECT_TRUE(budget.admit(ip::make_address("192.0.2.77"), Kind::Stranger, 300, t0 + 2ms));
    EXPECT_TRUE(budget.admit(ip::make_address("2001:db8:1::9"), Kind::NewWait, 300, t0 + 2ms));
    EXPECT_LE(budget.remembered(), o.max_sources);
    // The tally names the sources that lost most, whatever was forgotten.
    const auto tally = budget.take_tally();
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->most.size(), LogBudget::kMostListed);
    EXPECT_GE(tally->sources, 20000u);
}

// The writer: a stranger's flood from many sources writes the budget's
// worth, each line cut to a few hundred bytes with its length shown; the
// launching client's lines keep the full bounds; what was left out is told
// in "log lines suppressed" lines whose counts add up to it.
TEST(PeerLog, WritesWithinTheBudgetAndTellsWhatItLeftOut) {
    sxtest::LogCapture logs(strevalix::log::Level::Info);
    PeerLog::Options o;
    o.budget.per_source = {{2, 0}, {1e6, 0}};
    o.budget.strangers = {{20, 0}, {1e6, 0}};
    o.budget.client = {{5, 0}, {1e6, 0}};
    o.report_every = 50ms;
    std::size_t written = 0;
    const std::string request(4000, 'r');
    {
        PeerLog log(o);
        for (std::size_t i = 0; i < 500; ++i) {
            written += log.write(source(i % 50), Kind::Stranger, strevalix::log::Level::Info,
                                 kTarget, "RTSP " + request);
        }
        EXPECT_EQ(written, 20u);
        EXPECT_TRUE(log.write(source(99), Kind::Client, strevalix::log::Level::Info, kTarget,
                              "RTSP " + request));
        EXPECT_TRUE(log.write(source(7), Kind::Proven, strevalix::log::Level::Info, kTarget,
                              "sealed " + request));
        // A report comes while the flood's source is quiet.
        const auto deadline = Clock::now() + 20s;
        while (logs.count("log lines suppressed") == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(logs.count("log lines suppressed"), 1u);
        // The rest at the end.
        for (std::size_t i = 0; i < 10; ++i)
            log.write(source(i), Kind::Stranger, strevalix::log::Level::Info, kTarget, "late");
    }
    std::size_t stranger_lines = 0, suppressed = 0;
    const std::regex count(R"(log lines suppressed suppressed=(\d+) bytes=\d+ sources=(\d+) )"
                           R"(shared=(\d+) most=\S+\()");
    for (const auto& line : logs.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, count)) {
            suppressed += std::stoul(m[1]);
            continue;
        }
        if (line.find("RTSP rrr") == std::string::npos) continue;
        if (line.find("...(4005 bytes)") != std::string::npos) {
            ++stranger_lines;
            EXPECT_LT(line.size(), 400u) << line;
        } else {
            EXPECT_GT(line.size(), 4000u) << "the client's line keeps its bounds";
        }
    }
    EXPECT_EQ(stranger_lines, 20u);
    EXPECT_EQ(suppressed, 480u + 10u);
    EXPECT_EQ(logs.count("sealed rrr"), 1u);
}

// Writers on many threads and the reporter beside them: every line is
// either written or counted in a report, once.
TEST(PeerLog, ManyThreadsAccountForEveryLine) {
    sxtest::LogCapture logs(strevalix::log::Level::Info);
    PeerLog::Options o;
    o.budget.per_source = {{3, 50}, {1e6, 1e6}};
    o.budget.strangers = {{30, 200}, {1e6, 1e6}};
    o.report_every = 5ms;
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;
    {
        PeerLog log(o);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i) {
                    log.write(source(static_cast<std::size_t>(t * 1000 + i % 40)), Kind::Stranger,
                              strevalix::log::Level::Info, kTarget, "line");
                }
            });
        }
        for (auto& w : writers) w.join();
    }
    std::uint64_t written = 0, suppressed = 0, reports = 0;
    const std::regex count(R"(log lines suppressed suppressed=(\d+) )");
    for (const auto& line : logs.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, count)) {
            suppressed += std::stoull(m[1]);
            ++reports;
        } else if (line.find(": line") != std::string::npos) {
            ++written;
        }
    }
    EXPECT_EQ(written + suppressed, static_cast<std::uint64_t>(kThreads * kLines));
    EXPECT_GT(written, 0u);
    EXPECT_GE(reports, 1u);
}

}  // namespace
}  // namespace log_budget_test
