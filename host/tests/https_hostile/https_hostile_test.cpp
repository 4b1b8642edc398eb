// The HTTPS server against peers that mean harm: silent and slow ones,
// crowds, floods of chunk extensions, trailers and HTTP/2 bodies, reset
// streams, ambiguous framing and oversized certificate lists.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hostile_support.hpp"
#include "http/connection.hpp"
#include "https_support.hpp"
#include "process.hpp"

namespace {

using namespace strevalix_host;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using sxtest::KeyKind;

// Handlers in flight, and how many ever ran at once.
struct Census {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> started{0};
    void enter() {
        ++started;
        const int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
    }
};

http::Router hostile_router(std::shared_ptr<Census> census) {
    http::Router r;
    r.route(http::Method::Get, "/whoami", http::SyncHandler([](http::Request& q) {
                return http::Response::text(200, "fp=" + (q.peer_cert ? q.peer_cert->hex : "none"));
            }));
    r.route(http::Method::Post, "/echo", http::SyncHandler([](http::Request& q) {
                return http::Response::text(200, "got " + std::to_string(q.body.size()));
            }));
    // Waits a minute; stops early only when cancelled.
    r.route(http::Method::Get, "/hang",
            http::Handler([census](http::Request) -> asio::awaitable<http::Response> {
                census->enter();
                struct Leave {
                    Census& c;
                    ~Leave() { --c.running; }
                } leave{*census};
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_after(60s);
                co_await t.async_wait(asio::use_awaitable);
                co_return http::Response::text(200, "late\n");
            }));
    // Ignores cancellation and ends after a few seconds.
    r.route(http::Method::Get, "/stubborn",
            http::Handler([census](http::Request) -> asio::awaitable<http::Response> {
                census->enter();
                struct Leave {
                    Census& c;
                    ~Leave() { --c.running; }
                } leave{*census};
                co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_after(3s);
                co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return http::Response::text(200, "done\n");
            }));
    return r;
}

class HttpsHostile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The peers here write to connections the server has dropped.
        ::signal(SIGPIPE, SIG_IGN);
        host_ = new sxtest::TestCert(sxtest::make_cert(KeyKind::EcP256, "strevalix"));
        client_ = new sxtest::TestCert(sxtest::make_cert(KeyKind::EcP256, "client"));
    }
    static void TearDownTestSuite() {
        delete client_;
        delete host_;
    }
    static SharedTlsServerConfig config() {
        auto c = build_server_config(host_->cert_pem, host_->key_pem, false);
        EXPECT_TRUE(c.has_value());
        return *c;
    }
    // Short limits, so that the tests take seconds.
    static ServeHttpsOptions quick() {
        ServeHttpsOptions o;
        o.handshake_timeout = 2s;
        o.limits.idle_timeout = 600ms;
        o.limits.header_timeout = 600ms;
        o.limits.body_timeout = 1s;
        o.limits.write_timeout = 1s;
        return o;
    }
    sxtest::TlsClient::Options from(const char* source) {
        sxtest::TlsClient::Options o;
        o.source = source;
        return o;
    }
    std::shared_ptr<Census> census_ = std::make_shared<Census>();
    static inline sxtest::TestCert* host_ = nullptr;
    static inline sxtest::TestCert* client_ = nullptr;
};

std::string get_whoami(unsigned short port, const char* source = "127.0.0.1") {
    sxtest::TlsClient::Options o;
    o.source = source;
    sxtest::TlsClient c(port, o);
    if (!c.ok()) return "no handshake";
    c.send("GET /whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return c.read_all();
}

// Peers that stall in each phase are dropped within the limits, and a new
// client is served while they wait.
TEST_F(HttpsHostile, StalledPeersAreDropped) {
    sxtest::TestServer server(config(), hostile_router(census_), quick());
    ASSERT_TRUE(sxtest::wait_listening(server.port()));

    const std::vector<std::pair<std::string, std::string>> stalls{
        {"idle after the handshake", ""},
        {"partial head", "GET /whoami HTTP/1.1\r\nHost: x\r\n"},
        {"HTTP/2 preface only", std::string(http::detail::kH2Preface)},
        {"partial body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"},
        {"kept alive after a request", "GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    std::vector<std::unique_ptr<sxtest::TlsClient>> peers;
    for (const auto& [what, bytes] : stalls) {
        for (int i = 0; i < 6; ++i) {
            auto c = std::make_unique<sxtest::TlsClient>(server.port(), from("127.0.0.2"));
            ASSERT_TRUE(c->ok()) << what;
            if (!bytes.empty()) {
                ASSERT_TRUE(c->send(bytes)) << what;
            }
            peers.push_back(std::move(c));
        }
    }
    EXPECT_NE(get_whoami(server.port()).find("200 OK"), std::string::npos);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(stalls[i / 6].first);
        EXPECT_TRUE(sxtest::closed_within(peers[i]->fd(), 8s));
    }
}

// Serving plain HTTP (no TLS) keeps the same limits: a partial head is
// dropped too.
TEST_F(HttpsHostile, PlainConnectionKeepsTheLimits) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    auto router = std::make_shared<const http::Router>(hostile_router(census_));
    const auto limits = quick().limits;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                asio::ip::tcp::socket s(asio::make_strand(ioc));
                co_await acceptor.async_accept(s, asio::use_awaitable);
                asio::co_spawn(
                    s.get_executor(),
                    [](asio::ip::tcp::socket s, std::shared_ptr<const http::Router> r,
                       http::Limits l) -> asio::awaitable<void> {
                        const auto peer = s.remote_endpoint();
                        // Named, not a braced temporary inside the co_await
                        // (g++ 12 destroys such a temporary twice).
                        http::ConnectionInfo info{std::nullopt, http::PeerAddr{peer},
                                                  peer.address()};
                        co_await http::serve_connection(s, std::move(info), r, l);
                    }(std::move(s), router, limits),
                    asio::detached);
            }
        },
        asio::detached);
    std::thread runner([&] { ioc.run(); });
    const int fd = sxtest::connect_from("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const std::string partial = "GET /whoami HTTP/1.1\r\nHo";
    ASSERT_EQ(::send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
    EXPECT_TRUE(sxtest::closed_within(fd, 8s));
    ::close(fd);
    ioc.stop();
    runner.join();
}

// A connection busy with a request keeps its place: one address cannot
// hold more of them than its share, and the whole listener no more than
// its total; places come back when connections end.
TEST_F(HttpsHostile, ConnectionCaps) {
    auto options = quick();
    options.limits.idle_timeout = 30s;
    options.limits.first_request_timeout = 30s;
    options.max_connections = 6;
    options.max_connections_per_address = 3;
    sxtest::TestServer server(config(), hostile_router(census_), options);
    ASSERT_TRUE(sxtest::wait_listening(server.port()));

    std::vector<std::unique_ptr<sxtest::TlsClient>> crowd;
    const auto hang_from = [&](const char* source) {
        auto c = std::make_unique<sxtest::TlsClient>(server.port(), from(source));
        const bool ok = c->ok() && c->send("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
        crowd.push_back(std::move(c));
        return ok;
    };
    int admitted = 0;
    for (int i = 0; i < 8; ++i) {
        admitted += hang_from("127.0.0.2");
        // Each is serving before the next arrives.
        ASSERT_TRUE(
            sxtest::wait_until([&] { return census_->running.load() == std::min(i + 1, 3); }, 5s));
    }
    EXPECT_EQ(admitted, 3);
    EXPECT_NE(get_whoami(server.port()).find("200 OK"), std::string::npos)
        << "another address is served";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(hang_from("127.0.0.3"));
    ASSERT_TRUE(sxtest::wait_until([&] { return census_->running.load() == 6; }, 5s));
    EXPECT_EQ(get_whoami(server.port(), "127.0.0.4"), "no handshake") << "the listener is full";
    crowd.clear();
    std::string again;
    for (int i = 0; i < 50 && again.find("200 OK") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        again = get_whoami(server.port(), "127.0.0.4");
    }
    EXPECT_NE(again.find("200 OK"), std::string::npos);
}

// A full listener makes room for a newcomer by the fair share of its
// sources: a source at its share gives up its own oldest place, never
// another's; otherwise the source that holds the most gives up its oldest
// place, never one that holds no more than the newcomer's own; a place
// whose handler works is never given up.
TEST_F(HttpsHostile, ConnectionsGiveWayByFairShare) {
    auto options = quick();
    options.limits.idle_timeout = 30s;
    options.limits.first_request_timeout = 30s;
    options.max_connections = 6;
    options.max_connections_per_address = 3;
    sxtest::TestServer server(config(), hostile_router(census_), options);
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    // A connection that answered a request and waits for the next one.
    const auto kept = [&](const char* source) {
        auto c = std::make_unique<sxtest::TlsClient>(server.port(), from(source));
        EXPECT_TRUE(c->ok()) << source;
        EXPECT_TRUE(c->send("GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n")) << source;
        EXPECT_NE(c->read_some().find("200 OK"), std::string::npos) << source;
        return c;
    };
    // Closed by the server within `limit`, or still open after it.
    const auto dropped = [](const sxtest::TlsClient& c, std::chrono::milliseconds limit = 3s) {
        return sxtest::closed_within(c.fd(), limit);
    };

    auto a = kept("127.0.0.3");
    std::vector<std::unique_ptr<sxtest::TlsClient>> b;
    for (int i = 0; i < 3; ++i) b.push_back(kept("127.0.0.2"));
    // 127.0.0.2 at its share renews its own oldest place, not the older
    // place of 127.0.0.3.
    b.push_back(kept("127.0.0.2"));
    EXPECT_TRUE(dropped(*b[0]));
    EXPECT_FALSE(dropped(*a, 200ms));

    auto busy = std::make_unique<sxtest::TlsClient>(server.port(), from("127.0.0.4"));
    ASSERT_TRUE(busy->send("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(sxtest::wait_until([&] { return census_->running.load() == 1; }, 5s));
    auto c = kept("127.0.0.4");
    // Full (a, b1-b3, busy, c): 127.0.0.2 holds the most.
    auto n1 = kept("127.0.0.5");
    EXPECT_TRUE(dropped(*b[1]));
    // Two sources hold two each: the oldest of their places goes.
    auto n2 = kept("127.0.0.6");
    EXPECT_TRUE(dropped(*b[2]));
    // 127.0.0.4 holds the most; its place at work is passed over.
    auto n3 = kept("127.0.0.7");
    EXPECT_TRUE(dropped(*c));
    EXPECT_FALSE(dropped(*busy, 200ms));
    // Every source holds one place: one of them gets no second...
    sxtest::TlsClient refused(server.port(), from("127.0.0.5"));
    EXPECT_FALSE(refused.ok());
    EXPECT_FALSE(dropped(*a, 200ms));
    // ...and a source that holds none takes the oldest place.
    auto n4 = kept("127.0.0.8");
    EXPECT_TRUE(dropped(*a));
    for (const auto* open : {b[3].get(), busy.get(), n1.get(), n2.get(), n3.get(), n4.get()})
        EXPECT_FALSE(dropped(*open, 100ms));
    EXPECT_EQ(census_->running.load(), 1);
}

// A connection whose first request's head has not arrived whole in time is
// closed, whether it is still in its TLS handshake or past it; one that
// answered a request then waits for its next one as long as the idle limit
// allows.
TEST_F(HttpsHostile, TheFirstRequestHasADeadline) {
    auto options = quick();
    options.handshake_timeout = 30s;
    options.limits.idle_timeout = 30s;
    options.limits.header_timeout = 30s;
    options.limits.first_request_timeout = 1s;
    sxtest::TestServer server(config(), hostile_router(census_), options);
    ASSERT_TRUE(sxtest::wait_listening(server.port()));

    const int bare = sxtest::connect_from("127.0.0.2", server.port());
    ASSERT_GE(bare, 0);
    sxtest::TlsClient handshaken(server.port(), from("127.0.0.2"));
    ASSERT_TRUE(handshaken.ok());
    sxtest::TlsClient partial(server.port(), from("127.0.0.2"));
    ASSERT_TRUE(partial.send("GET /whoami HTTP/1.1\r\nHo"));
    sxtest::TlsClient served(server.port(), from("127.0.0.3"));
    ASSERT_TRUE(served.send("GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(served.read_some().find("200 OK"), std::string::npos);

    EXPECT_TRUE(sxtest::closed_within(bare, 10s)) << "no TLS handshake";
    EXPECT_TRUE(sxtest::closed_within(handshaken.fd(), 10s)) << "no request";
    EXPECT_TRUE(sxtest::closed_within(partial.fd(), 10s)) << "part of a head";
    EXPECT_FALSE(sxtest::closed_within(served.fd(), 2s)) << "kept alive";
    ASSERT_TRUE(served.send("GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(served.read_some().find("200 OK"), std::string::npos);
    ::close(bare);
}

// Neither a chunk extension nor a trailer can grow the read buffer: the
// server gives up on the request long before the flood ends.
TEST_F(HttpsHostile, ChunkExtensionAndTrailerFloods) {
    sxtest::TestServer server(config(), hostile_router(census_), quick());
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* what;
        std::string prefix;
        std::string filler;
    } floods[] = {
        {"chunk extension", head + "5;ext=", std::string(64 * 1024, 'e')},
        {"trailer", head + "5\r\nhello\r\n0\r\nX-Pad: ", std::string(64 * 1024, 't')},
    };
    for (const auto& f : floods) {
        SCOPED_TRACE(f.what);
        const std::size_t before = sxtest::rss_bytes();
        sxtest::TlsClient c(server.port(), from("127.0.0.1"));
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(f.prefix));
        std::size_t sent = 0;
        while (sent < (48u << 20) && c.send(f.filler)) sent += f.filler.size();
        EXPECT_LT(sent, 8u << 20) << "the server read on";
        EXPECT_LT(sxtest::rss_bytes(), before + (32u << 20));
    }
}

// Transfer codings that do not end in chunked leave the body's end unknown:
// the request is refused and nothing after it is taken as a request.
// Expect: 100-continue is honoured in any letter case.
TEST_F(HttpsHostile, AmbiguousFramingRefused) {
    sxtest::TestServer server(config(), hostile_router(census_), quick());
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    const std::string smuggled = "GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const std::string te :
         {"Transfer-Encoding: chunked, identity\r\n", "Transfer-Encoding: identity\r\n",
          "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"}) {
        SCOPED_TRACE(te);
        sxtest::TlsClient c(server.port(), from("127.0.0.1"));
        ASSERT_TRUE(c.ok());
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + te + "\r\n" + smuggled);
        const std::string answer = c.read_all();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
        EXPECT_EQ(answer.find("fp="), std::string::npos) << answer;
        EXPECT_TRUE(sxtest::closed_within(c.fd(), 3s));
    }
    sxtest::TlsClient ok(server.port(), from("127.0.0.1"));
    ok.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
        "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_NE(ok.read_some().find("got 3"), std::string::npos);

    sxtest::TlsClient expect(server.port(), from("127.0.0.1"));
    expect.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n");
    EXPECT_TRUE(expect.read_some().starts_with("HTTP/1.1 100 Continue"));
    expect.send("abc");
    EXPECT_NE(expect.read_some().find("got 3"), std::string::npos);
}

// Accepted connections send small writes at once (no Nagle delay).
TEST_F(HttpsHostile, AcceptedSocketsSetNoDelay) {
    sxtest::TestServer server(config(), hostile_router(census_), quick());
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    sxtest::TlsClient c(server.port(), from("127.0.0.1"));
    ASSERT_TRUE(c.ok());
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
    int server_side = -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(e.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_in peer{};
        len = sizeof peer;
        if (fd != c.fd() && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == mine.sin_port)
            server_side = fd;
    }
    ASSERT_GE(server_side, 0);
    int nodelay = 0;
    len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(server_side, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
}

// HTTP/2 bodies that never end: the connection gets flow-control credit
// only up to its body budget, and each unfinished stream is reset at its
// deadline.
TEST_F(HttpsHostile, Http2BodiesStayWithinTheBudget) {
    auto options = quick();
    options.limits.max_body = 1 << 20;
    options.limits.h2_window = 256 * 1024;
    options.limits.h2_body_budget = 2 << 20;
    options.limits.body_timeout = 3s;
    options.limits.idle_timeout = 10s;
    sxtest::TestServer server(config(), hostile_router(census_), options);
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    sxtest::TlsClient tls(server.port(), from("127.0.0.1"));
    ASSERT_TRUE(tls.ok());
    sxtest::H2Client h2(tls);
    h2.endless_bodies = true;
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 16; ++i) ids.push_back(h2.request("POST", "/echo", true));
    const std::size_t before = sxtest::rss_bytes();
    h2.pump(2s);
    // The budget plus what the windows allowed before it was reached.
    EXPECT_LE(h2.data_sent, (2u << 20) + (1u << 20)) << "sent " << h2.data_sent;
    EXPECT_LT(sxtest::rss_bytes(), before + (64u << 20));
    h2.pump(3s);
    for (const auto id : ids) {
        ASSERT_TRUE(h2.closed.contains(id)) << id;
        EXPECT_EQ(h2.closed[id], NGHTTP2_CANCEL) << id;
    }
    // A request after the flood is served on the same connection.
    h2.endless_bodies = false;
    const auto id = h2.request("GET", "/whoami", false);
    h2.pump(1s);
    EXPECT_EQ(h2.status[id], 200u);
}

// Crowds of HTTP/2 connections from several addresses, each holding
// unfinished bodies: what the listener buffers stays within its budget in
// all and per address, and streams past it are refused.
TEST_F(HttpsHostile, Http2BodiesStayWithinTheListenersBudget) {
    auto options = quick();
    options.limits.max_body = 1 << 20;
    options.limits.h2_window = 256 * 1024;
    options.limits.server_body_budget = 8 << 20;
    options.limits.address_body_budget = 4 << 20;
    // Roomy: the peers connect one after another before any sends, and
    // bodies must stay unfinished while the budget fills.
    options.limits.first_request_timeout = 120s;
    options.limits.body_timeout = 120s;
    options.limits.idle_timeout = 120s;
    options.max_connections_per_address = 8;
    sxtest::TestServer server(config(), hostile_router(census_), options);
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    struct Peer {
        std::unique_ptr<sxtest::TlsClient> tls;
        std::unique_ptr<sxtest::H2Client> h2;
    };
    std::vector<Peer> peers;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        for (int i = 0; i < 8; ++i) {
            Peer p{std::make_unique<sxtest::TlsClient>(server.port(), from(source)), nullptr};
            ASSERT_TRUE(p.tls->ok()) << source;
            p.h2 = std::make_unique<sxtest::H2Client>(*p.tls);
            p.h2->endless_bodies = true;
            p.h2->body_cap = (1u << 20) - 1;
            for (int s = 0; s < 8; ++s) p.h2->request("POST", "/echo", true);
            peers.push_back(std::move(p));
        }
    }
    const std::size_t before = sxtest::heap_in_use_bytes();
    // Each peer sends what its windows allow, in turns, until nothing has
    // moved for a few rounds (a loaded machine may let a round pass idle).
    std::size_t sent = 0;
    for (int round = 0, still = 0; round < 200 && still < 5; ++round) {
        for (auto& p : peers) p.h2->pump(40ms);
        std::size_t now = 0;
        for (auto& p : peers) now += p.h2->data_sent;
        still = now == sent ? still + 1 : 0;
        sent = now;
    }
    std::size_t refused = 0;
    for (auto& p : peers)
        for (const auto& [id, code] : p.h2->closed) refused += code == NGHTTP2_REFUSED_STREAM;
    // 24 connections of 8 streams of almost 1 MiB would be 192 MiB.
    const std::size_t held = sxtest::heap_in_use_bytes();
    EXPECT_LT(held, before + (32u << 20))
        << "peers sent " << sent << ", the heap grew by " << (held - before) / 1024 << " KiB";
    EXPECT_GE(refused, 1u);
    // Another peer's small request is still served.
    sxtest::TlsClient tls(server.port(), from("127.0.0.5"));
    ASSERT_TRUE(tls.ok());
    sxtest::H2Client h2(tls);
    const auto id = h2.request("GET", "/whoami", false);
    h2.pump(500ms);
    EXPECT_EQ(h2.status[id], 200u);
}

// A stream the peer resets stops its handler; handlers that ignore the
// stop still count against the connection until they end.
TEST_F(HttpsHostile, ResetStreamsStopTheirHandlers) {
    auto options = quick();
    options.limits.max_handlers = 4;
    options.limits.max_concurrent_streams = 8;
    options.limits.idle_timeout = 10s;
    sxtest::TestServer server(config(), hostile_router(census_), options);
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    sxtest::TlsClient tls(server.port(), from("127.0.0.1"));
    ASSERT_TRUE(tls.ok());
    sxtest::H2Client h2(tls);
    for (int round = 0; round < 10; ++round) {
        std::vector<std::int32_t> ids;
        for (int i = 0; i < 4; ++i) ids.push_back(h2.request("GET", "/hang", false));
        ASSERT_TRUE(h2.pump(100ms));
        for (const auto id : ids)
            nghttp2_submit_rst_stream(h2.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        ASSERT_TRUE(h2.pump(100ms));
    }
    for (int i = 0; i < 100 && census_->running > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(census_->running, 0) << "reset streams left their handlers running";
    EXPECT_GE(census_->started, 10);

    census_->peak = 0;
    std::vector<std::int32_t> stubborn;
    for (int i = 0; i < 8; ++i) stubborn.push_back(h2.request("GET", "/stubborn", false));
    ASSERT_TRUE(h2.pump(200ms));
    for (const auto id : stubborn)
        nghttp2_submit_rst_stream(h2.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    for (int i = 0; i < 8; ++i) stubborn.push_back(h2.request("GET", "/stubborn", false));
    ASSERT_TRUE(h2.pump(500ms));
    EXPECT_LE(census_->peak, 4);
    EXPECT_GE(census_->peak, 1);
    std::size_t refused = 0;
    for (const auto& [id, code] : h2.closed) refused += code == NGHTTP2_REFUSED_STREAM;
    EXPECT_GE(refused, 1u);
}

// The server keeps no session cache (tickets still resume), and refuses a
// certificate list far beyond any real client's.
TEST_F(HttpsHostile, HandshakesLeaveNothingBehind) {
    auto cfg = config();
    sxtest::TestServer server(cfg, hostile_router(census_), quick());
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    SSL_CTX* server_ctx = cfg->context().native_handle();
    for (int i = 0; i < 20; ++i) {
        auto o = from("127.0.0.1");
        o.version = TLS1_2_VERSION;
        o.tickets = false;
        o.cert = client_->cert;
        o.key = client_->key;
        sxtest::TlsClient c(server.port(), o);
        ASSERT_TRUE(c.ok());
    }
    EXPECT_EQ(SSL_CTX_sess_number(server_ctx), 0);

    // Forty copies of an RSA certificate: about 30 KB of chain.
    auto filler = sxtest::make_cert(KeyKind::Rsa2048, std::string(60, 'f'));
    for (const std::size_t copies : {std::size_t{2}, std::size_t{40}}) {
        SCOPED_TRACE(copies);
        auto o = from("127.0.0.1");
        o.cert = client_->cert;
        o.key = client_->key;
        o.chain.assign(copies, filler.cert);
        sxtest::TlsClient c(server.port(), o);
        std::string answer;
        if (c.ok()) {
            c.send("GET /whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            answer = c.read_all();
        }
        EXPECT_EQ(answer.find("200 OK") != std::string::npos, copies == 2) << answer;
    }
}

}  // namespace
