// Who keeps a place of a full listener: a connection holds its place only
// while a handler works on a whole request of it (an HTTP/2 connection
// holds one place, whatever its streams); a newcomer takes the place of the
// source that holds the most, and a source counts by its IPv4 address or
// its IPv6 /64.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "gate_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using sxtest::TlsClient;
namespace h2wire = sxtest::h2wire;

class FrontGate : public sxtest::gate::Fixture {};

// Four connections of one address fill the listener: one whose body is
// still to come, one HTTP/2 connection with four streams awaiting their
// bodies, and two whose handlers work (HTTP/1.1, and HTTP/2 beside a
// stream awaiting its body). Newcomers from other addresses take the
// places of the first two; the working ones stay.
TEST_F(FrontGate, OnlyAHandlerAtWorkHoldsAPlace) {
    strevalix_host::ServeHttpsOptions options;
    options.max_connections = 4;
    options.max_connections_per_address = 4;
    options.limits.first_request_timeout = 60s;
    options.limits.idle_timeout = 60s;
    options.limits.body_timeout = 60s;
    sxtest::TestServer server(config(), sxtest::gate::router(running_), options);
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    const std::string source = "127.0.0.2";
    const std::string post =
        h2wire::request_block("POST", "/echo", "https", {{"content-length", "100"}});
    const std::string hang = h2wire::request_block("GET", "/hang", "https");

    TlsClient body(server.port(), from(source));
    ASSERT_TRUE(body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
    TlsClient streams(server.port(), from(source));
    std::string four = h2wire::opening(post, h2wire::kEndHeaders);
    for (std::uint32_t id : {3u, 5u, 7u}) four += h2wire::frame(h2wire::kHeaders, 4, id, post);
    ASSERT_TRUE(streams.send(four));
    TlsClient working(server.port(), from(source));
    ASSERT_TRUE(working.send("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n"));
    TlsClient working_h2(server.port(), from(source));
    ASSERT_TRUE(working_h2.send(h2wire::opening(hang, h2wire::kEndHeaders | h2wire::kEndStream) +
                                h2wire::frame(h2wire::kHeaders, h2wire::kEndHeaders, 3, post)));
    ASSERT_TRUE(sxtest::wait_until([&] { return running_->load() == 2; }, 10s));

    auto first = kept(server.port(), "127.0.0.3");
    EXPECT_TRUE(dropped(body)) << "a body still to come holds no place";
    auto second = kept(server.port(), "127.0.0.4");
    EXPECT_TRUE(dropped(streams)) << "open HTTP/2 streams hold no place";
    // Only working places are left at 127.0.0.2: the next source gives way.
    auto third = kept(server.port(), "127.0.0.5");
    EXPECT_TRUE(dropped(*first));
    EXPECT_FALSE(dropped(working, 300ms));
    EXPECT_FALSE(dropped(working_h2, 300ms));
    EXPECT_FALSE(dropped(*second, 100ms));
    EXPECT_EQ(running_->load(), 2);
}

// A crowd fills the listener from three addresses and newcomers from four
// more keep coming, each of them answered and kept; a client's connection,
// fresh and silent as during its TLS handshake, is never the one given up.
TEST_F(FrontGate, AClientsFreshConnectionOutlastsACrowdThatTricklesIn) {
    strevalix_host::ServeHttpsOptions options;
    options.max_connections = 16;
    options.max_connections_per_address = 8;
    options.limits.first_request_timeout = 120s;
    options.limits.idle_timeout = 120s;
    sxtest::TestServer server(config(), sxtest::gate::router(running_), options);
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    std::vector<std::unique_ptr<TlsClient>> crowd;
    for (int s = 0; s < 3; ++s)
        for (int i = 0; i < 5; ++i)
            crowd.push_back(kept(server.port(), "127.0.0." + std::to_string(10 + s)));
    const int client = sxtest::connect_from("127.0.0.2", server.port());
    ASSERT_GE(client, 0);
    int admitted = 0;
    for (int n = 0; n < 48; ++n) {
        bool answered = false;
        crowd.push_back(kept(server.port(), "127.0.0." + std::to_string(20 + n % 4), &answered));
        admitted += answered;
        ASSERT_FALSE(sxtest::closed_now(client)) << "after " << n << " newcomers";
    }
    EXPECT_FALSE(sxtest::closed_within(client, 300ms));
    EXPECT_GE(admitted, 16) << "the crowd kept coming";
    ::close(client);
}

// Forty addresses of one IPv6 /64 count as one source: its share of
// places stays open, the oldest ones giving way to the newest; another
// /64 is another source.
TEST_F(FrontGate, AnIpv6SourceIsItsSlash64) {
    std::string add = "set -e; ";
    for (int i = 1; i <= 40; ++i)
        add += "ip -6 addr add fd5a:0:0:1::" + std::to_string(i) + "/64 dev lo nodad; ";
    add += "ip -6 addr add fd5a:0:0:2::1/64 dev lo nodad";
    const auto made = sxtest::run({"/bin/sh", "-c", add}, sxtest::current_env());
    ASSERT_EQ(made.status, 0) << made.err;
    strevalix_host::ServeHttpsOptions options;  // 256 in all, 32 per source
    options.limits.idle_timeout = 120s;
    const auto share = options.max_connections_per_address;
    sxtest::TestServer server(config(), sxtest::gate::router(running_), options, 0, "::");
    ASSERT_TRUE(sxtest::wait_listening(server.port()));

    std::vector<std::unique_ptr<TlsClient>> peers;
    for (int i = 1; i <= 40; ++i)
        peers.push_back(kept(server.port(), "fd5a:0:0:1::" + std::to_string(i)));
    std::set<int> closed;
    sxtest::wait_until(
        [&] {
            for (std::size_t i = 0; i < peers.size(); ++i)
                if (!closed.contains(static_cast<int>(i)) && sxtest::closed_now(peers[i]->fd()))
                    closed.insert(static_cast<int>(i));
            return closed.size() >= peers.size() - share;
        },
        10s);
    std::set<int> oldest;
    for (std::size_t i = 0; i < peers.size() - share; ++i) oldest.insert(static_cast<int>(i));
    EXPECT_EQ(closed, oldest);
    auto other = kept(server.port(), "fd5a:0:0:2::1");
    for (std::size_t i = peers.size() - share; i < peers.size(); ++i)
        EXPECT_FALSE(dropped(*peers[i], 20ms)) << i;
}

}  // namespace
