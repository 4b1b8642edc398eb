// Which share of the log a GameStream peer's line takes: what its request
// proved, and whether it comes from the launching client's address.
#include <gtest/gtest.h>

#include "gamestream/state/peer_lines.hpp"
#include "log_capture.hpp"

namespace peer_lines_test {
namespace {

using strevalix_host::AppState;
using strevalix_host::LaunchSession;
using strevalix_host::PeerLine;
using Kind = strevalix_host::LogBudget::Kind;
using strevalix::log::Level;
namespace ip = boost::asio::ip;

// Only the client address matters here, so the other launch fields keep their defaults. The launch
// is prepared first and the mutex held just for the assignment.
void launch_from(AppState& app, const char* address) {
    LaunchSession launch;
    launch.client_ip = ip::make_address(address);
    std::lock_guard lock(app.launch_session.mutex);
    app.launch_session.value = launch;
}

TEST(PeerLines, WhatARequestProvedAndWhereItCameFromPickItsShare) {
    // The two values after the address are flags that default to off. The first gives Proven from
    // either address and wins when both are set; the second alone gives NewWait. With neither, the
    // address decides, and an IPv4 address equals its IPv4-mapped IPv6 form whichever side has it.
    struct Case {
        const char* launched_from;  // nullptr: no launch
        PeerLine line;
        Kind want;
    };
    const auto at = [](const char* a) { return ip::make_address(a); };
    const Case cases[] = {
        {nullptr, {at("10.0.0.5")}, Kind::Stranger},
        {"10.0.0.5", {at("10.0.0.5")}, Kind::Client},
        {"10.0.0.5", {at("::ffff:10.0.0.5")}, Kind::Client},
        {"::ffff:10.0.0.5", {at("10.0.0.5")}, Kind::Client},
        {"10.0.0.5", {at("10.0.0.6")}, Kind::Stranger},
        {"10.0.0.5", {at("10.0.0.5"), true}, Kind::Proven},
        {"10.0.0.5", {at("10.0.0.9"), true}, Kind::Proven},
        {"10.0.0.5", {at("10.0.0.9"), false, true}, Kind::NewWait},
        {"10.0.0.5", {at("10.0.0.9"), true, true}, Kind::Proven},
    };
    for (const auto& c : cases) {
        // A new state for each case, so that no launch carries over.
        AppState app;
        if (c.launched_from) launch_from(app, c.launched_from);
        EXPECT_EQ(strevalix_host::line_kind(app, c.line), c.want)
            << (c.launched_from ? c.launched_from : "-") << " " << c.line.peer.to_string();
    }
}

// Strangers who spent the whole strangers' share leave the launching
// client's own share and its proven lines alone.
TEST(PeerLines, StrangersDoNotSpendTheClientsShare) {
    sxtest::LogCapture logs(Level::Info);
    AppState app;
    launch_from(app, "10.0.0.5");
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < 2000; ++i) {
        strevalix_host::write_peer_line(app, {ip::address_v4(0x0a010000u + i % 300)}, Level::Info,
                                        "strevalix_host::test", "stranger");
    }
    // The share refills while the loop runs, so the upper limit is the burst plus the refill over
    // the measured time; the lower limit is the burst alone.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto& share = app.peer_log->budget().options().strangers.lines;
    const auto strangers = logs.count("stranger");
    EXPECT_GE(strangers, static_cast<std::size_t>(share.burst));
    EXPECT_LE(strangers, share.burst + share.per_second * seconds);
    // Both kinds are tried in each round, so neither the client's lines nor its proven ones may
    // run out within 20.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(strevalix_host::write_peer_line(app, {ip::make_address("10.0.0.5")},
                                                    Level::Info, "strevalix_host::test", "client"))
            << i;
        EXPECT_TRUE(strevalix_host::write_peer_line(app, {ip::make_address("10.0.0.5"), true},
                                                    Level::Info, "strevalix_host::test", "sealed"))
            << i;
    }
}

}  // namespace
}  // namespace peer_lines_test
