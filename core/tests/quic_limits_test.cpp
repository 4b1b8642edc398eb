// QUIC endpoint under hostile or careless use: cancellation races, dropped
// and stopped streams, stream credit, Initial floods, half-open handshakes and
// data on streams nobody accepted. Real connections on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <mutex>

#include "quic/common.hpp"
#include "quic/datagram_room.hpp"
#include "quic/endpoint_impl.hpp"
#include "quic/tls.hpp"
#include "quic_fixture.hpp"
#include "strevalix/framing.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;
using strevalix::quic::Connection;
using strevalix::quic::Endpoint;
using strevalix::quic::Stream;
using strevalix::quic::TransportConfig;
using sxtest::make_identity;
using sxtest::TestIdentity;
using sxtest::quic::bytes;
using sxtest::quic::QuicTest;
using sxtest::quic::text;
using sxtest::quic::wait;
using udp = asio::ip::udp;

using IoResult = std::pair<error_code, std::size_t>;

std::future<IoResult> write_all(Stream& s, asio::const_buffer b) {
    auto p = std::make_shared<std::promise<IoResult>>();
    auto f = p->get_future();
    asio::async_write(s, b, [p](error_code ec, std::size_t n) { p->set_value({ec, n}); });
    return f;
}

// Reads until the end of the stream (or an error) into `out`.
std::future<IoResult> read_to_end(Stream& s, std::vector<std::uint8_t>& out) {
    auto p = std::make_shared<std::promise<IoResult>>();
    auto f = p->get_future();
    asio::async_read(s, asio::buffer(out), [p](error_code ec, std::size_t n) {
        p->set_value({ec, n});
    });
    return f;
}

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
    return v;
}

std::size_t rss_bytes() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            std::size_t kb = 0;
            in >> kb;
            return kb * 1024;
        }
        std::getline(in, key);
    }
    return 0;
}

std::size_t connection_count(const Endpoint& ep) {
    std::lock_guard lk(ep.impl()->mu);
    return ep.impl()->conns.size();
}

// Stream bytes the connection holds that the application has not read.
std::size_t buffered_bytes(const Connection& c) {
    std::lock_guard lk(c.impl()->ep->mu);
    std::size_t n = 0;
    for (const auto& [id, s] : c.impl()->streams) n += s.rx.size();
    return n;
}

// Replaces the server's transport settings (before any client arrives).
void set_transport(const Endpoint& ep, TransportConfig tc) {
    std::lock_guard lk(ep.impl()->mu);
    ep.impl()->tc = std::make_shared<const TransportConfig>(tc);
}

// Builds client Initial packets the way a real client's first flight looks:
// each from a fresh connection with its own random connection ids and TLS
// ClientHello. Nothing answers them.
class InitialMaker {
  public:
    InitialMaker(asio::any_io_executor ex, const udp::endpoint& local, const udp::endpoint& server,
                 std::string pin)
        : server_(server), pin_(std::move(pin)) {
        ep_ = std::make_shared<strevalix::quic::detail::EndpointImpl>(ex, false);
        ep_->tc = strevalix::quic::stream_transport();
        auto prio = strevalix::quic::detail::endpoint_priority();
        if (!prio) throw std::runtime_error(prio.error().text());
        ep_->prio = std::move(*prio);
        gnutls_certificate_credentials_t raw = nullptr;
        gnutls_certificate_allocate_credentials(&raw);
        ep_->cred.reset(raw);
        ep_->local = local;
    }
    std::vector<std::uint8_t> next() {
        auto c = std::make_shared<strevalix::quic::detail::ConnImpl>(ep_, false, server_);
        strevalix::quic::ClientOptions o;
        o.pinned_fingerprint = pin_;
        if (auto r = c->init_client(o, ep_->cred.get()); !r) {
            throw std::runtime_error(r.error().text());
        }
        std::array<std::uint8_t, 1500> buf{};
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const auto n = ngtcp2_conn_write_pkt(c->conn, &ps.path, &pi, buf.data(), buf.size(),
                                             strevalix::quic::detail::now_ts());
        if (n <= 0) throw std::runtime_error("no Initial packet");
        return {buf.begin(), buf.begin() + n};
    }

  private:
    std::shared_ptr<strevalix::quic::detail::EndpointImpl> ep_;
    udp::endpoint server_;
    std::string pin_;
};

// A plain UDP socket on a loopback address of its own (not the 127.0.0.1 of
// the real clients) that sends raw packets to the server.
struct RawSender {
    explicit RawSender(asio::io_context& io)
        : sock(io, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0)) {}
    void send(const std::vector<std::uint8_t>& p, const udp::endpoint& to) {
        error_code ec;
        sock.send_to(asio::buffer(p), to, 0, ec);
    }
    udp::socket sock;
};

// A datagram read raced against a short timer, over and over, on a strand of
// a two-thread loop while datagrams keep arriving: cancellation and arrival
// meet in every way they can.
TEST_F(QuicTest, DatagramReadsRacedAgainstTimersWhileDatagramsArrive) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    auto [client, host_conn] = connect_pair(*server, host);

    std::atomic<bool> stop{false};
    std::thread sender([&, c = client] {
        while (!stop.load()) {
            (void)c->send_datagram(bytes("tick"));
            std::this_thread::sleep_for(100us);
        }
    });
    auto loop = [&, conn = host_conn]() -> asio::awaitable<int> {
        int got = 0;
        const auto until = std::chrono::steady_clock::now() + 4s;
        for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < until; ++i) {
            asio::steady_timer t(co_await asio::this_coro::executor, 200us);
            auto r = co_await (conn->async_read_datagram(asio::use_awaitable) ||
                               t.async_wait(asio::use_awaitable));
            if (r.index() == 0 && std::get<0>(r)) ++got;
        }
        co_return got;
    };
    auto done = asio::co_spawn(asio::make_strand(rt.io), loop(), asio::use_future);
    int got = -1;
    EXPECT_NO_THROW(got = wait(std::move(done), 30s));
    stop = true;
    sender.join();
    EXPECT_GT(got, 0);
    // The connection survived the races.
    auto opened = wait(client->async_open_bi(asio::use_future));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(run(strevalix::write_msg(*opened, bytes("after"))));
    auto in = wait(host_conn->async_accept_bi(asio::use_future));
    ASSERT_TRUE(in);
    auto m = run(strevalix::read_msg(*in));
    ASSERT_TRUE(m);
    EXPECT_EQ(text(*m), "after");
}

// Queued received datagrams on the host's side of a connection.
struct DatagramQueue {
    std::size_t count = 0, cost = 0;
    std::uint64_t dropped = 0;
};
DatagramQueue datagram_queue(const Connection& c) {
    std::lock_guard lk(c.impl()->ep->mu);
    return {c.impl()->dgram_rx.size(), c.impl()->dgram_rx_bytes, c.impl()->dgrams_dropped};
}

// Sends `n` datagrams of `size` bytes, paced so that the client's own queue
// keeps up, and waits until the host has seen them all (queued or dropped).
void flood_datagrams(Connection& client, const Connection& host_conn, int n, std::size_t size) {
    const std::vector<std::uint8_t> payload(size, 0x5a);
    const auto before = datagram_queue(host_conn);
    for (int i = 0; i < n; ++i) {
        (void)client.send_datagram(payload);
        if (i % 200 == 199) std::this_thread::sleep_for(2ms);
    }
    const auto seen = [&] {
        const auto q = datagram_queue(host_conn);
        return q.count + (q.dropped - before.dropped);
    };
    for (int i = 0; i < 200; ++i) {
        const std::size_t was = seen();
        std::this_thread::sleep_for(50ms);
        if (seen() == was && was > before.count) break;
    }
}

// A peer floods datagrams nobody reads: before the application accepts
// datagrams every one is dropped and counted; afterwards the queue stays
// within its budget however small they are (empty ones cost too), and
// what it holds is still readable.
TEST_F(QuicTest, DatagramFloodsStayWithinTheReceiveBudget) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    const TransportConfig tc = *strevalix::quic::stream_transport();
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{200}}) {
        SCOPED_TRACE(size);
        auto [client, host_conn] = connect_pair(*server, host);
        flood_datagrams(*client, *host_conn, 6000, size);
        auto q = datagram_queue(*host_conn);
        EXPECT_EQ(q.count, 0u) << "queued before the application accepted datagrams";
        EXPECT_GT(q.dropped, 0u);

        host_conn->accept_datagrams();
        flood_datagrams(*client, *host_conn, 30000, size);
        q = datagram_queue(*host_conn);
        EXPECT_GT(q.count, 0u);
        EXPECT_LE(q.cost, tc.datagram_receive_buffer);
        EXPECT_LE(q.count, tc.datagram_receive_buffer / 64);
        auto d = wait(host_conn->async_read_datagram(asio::use_future), 10s);
        ASSERT_TRUE(d) << d.error().text();
        EXPECT_EQ(d->size(), size);
    }
}

// Stream records the host's side of a connection holds.
std::pair<std::size_t, std::size_t> stream_records(const Connection& c) {
    std::lock_guard lk(c.impl()->ep->mu);
    return {c.impl()->streams.size(), c.impl()->incoming_bidi.size()};
}

// A peer opens stream after stream and resets each before the host accepts
// any: the host forgets every stream that ended, so what it holds stays
// within the concurrent stream limit, and the connection still works.
TEST_F(QuicTest, StreamsResetBeforeTheyAreAcceptedAreForgotten) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    auto [client, host_conn] = connect_pair(*server, host);
    const std::size_t limit = strevalix::quic::stream_transport()->max_concurrent_bidi_streams;
    constexpr int kCycles = 1500;
    for (int i = 0; i < kCycles; ++i) {
        auto st = wait(client->async_open_bi(asio::use_future), 20s);
        ASSERT_TRUE(st) << i << ": " << st.error().text();
        ASSERT_EQ(wait(write_all(*st, asio::buffer("x", 1))).second, 1u);
        st->reset(7);
    }
    // The last resets settle.
    std::pair<std::size_t, std::size_t> held;
    for (int i = 0; i < 100; ++i) {
        held = stream_records(*host_conn);
        if (held.first <= limit) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(held.first, limit);
    EXPECT_LE(held.second, limit);

    auto got = host_conn->async_read_datagram(asio::use_future);
    ASSERT_TRUE(client->send_datagram(bytes("still here")));
    auto d = wait(std::move(got), 10s);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(text(*d), "still here");
}

// Data written before the handle is dropped all reaches the peer, followed by
// the end of the stream, whether or not the writer finished explicitly.
TEST_F(QuicTest, DroppedStreamStillDeliversEverythingWrittenAndTheEnd) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    const auto payload = pattern(3'000'000, 7);
    for (bool finish : {false, true}) {
        SCOPED_TRACE(finish ? "finished, then dropped" : "dropped without finish");
        auto [client, host_conn] = connect_pair(*server, host);
        auto incoming = host_conn->async_accept_bi(asio::use_future);
        {
            auto st = wait(client->async_open_bi(asio::use_future));
            ASSERT_TRUE(st) << st.error().text();
            auto w = wait(write_all(*st, asio::buffer(payload)));
            ASSERT_FALSE(w.first) << w.first.message();
            if (finish) st->finish();
        }
        auto in = wait(std::move(incoming));
        ASSERT_TRUE(in) << in.error().text();
        std::vector<std::uint8_t> got(payload.size() + 1);
        auto [ec, n] = wait(read_to_end(*in, got), 60s);
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        ASSERT_EQ(n, payload.size());
        got.resize(n);
        EXPECT_TRUE(got == payload);
    }
}

// The peer stops reading a stream (STOP_SENDING) while our writer waits for
// flow control: the write fails, what it buffered is released, and another
// stream of the same connection keeps flowing.
TEST_F(QuicTest, PeerStopSendingFailsWritesAndReleasesTheSendWindow) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    auto [client, host_conn] = connect_pair(*server, host);

    auto a = wait(client->async_open_bi(asio::use_future));
    ASSERT_TRUE(a);
    ASSERT_EQ(wait(write_all(*a, asio::buffer("x", 1))).second, 1u);
    auto ha = wait(host_conn->async_accept_bi(asio::use_future));
    ASSERT_TRUE(ha);
    std::uint8_t one = 0;
    ASSERT_EQ(wait(asio::async_read(*ha, asio::buffer(&one, 1), asio::use_future)), 1u);
    // The host's own data on that stream stays unread by the client, so the
    // host's side of the stream never ends.
    const auto back = pattern(3'000'000, 1);
    ASSERT_FALSE(wait(write_all(*ha, asio::buffer(back))).first);

    // More than the send window: the client's writer ends up waiting.
    const auto big = pattern(16'000'000, 2);
    auto pending = write_all(*a, asio::buffer(big));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(pending.wait_for(0s), std::future_status::timeout);

    // The host stops reading.
    *ha = Stream();
    auto [ec, n] = wait(std::move(pending), 15s);
    EXPECT_EQ(ec, strevalix::quic::StreamErrc::stopped_by_peer) << ec.message();
    EXPECT_LT(n, big.size());
    auto again = wait(write_all(*a, asio::buffer("y", 1)), 10s);
    EXPECT_EQ(again.first, strevalix::quic::StreamErrc::stopped_by_peer);
    // Nothing of the stopped stream stays counted against the send window.
    std::uint64_t unacked = 0;
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lk(client->impl()->ep->mu);
            unacked = client->impl()->unacked_total;
        }
        if (unacked == 0) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(unacked, 0u);

    // The window it held is free again: another stream carries data.
    auto b = wait(client->async_open_bi(asio::use_future));
    ASSERT_TRUE(b);
    const auto data = pattern(2'000'000, 3);
    auto sent = write_all(*b, asio::buffer(data));
    auto hb = wait(host_conn->async_accept_bi(asio::use_future), 20s);
    ASSERT_TRUE(hb) << hb.error().text();
    std::vector<std::uint8_t> got(data.size());
    EXPECT_EQ(wait(asio::async_read(*hb, asio::buffer(got), asio::use_future), 30s), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(wait(std::move(sent), 10s).second, data.size());
}

// Far more request/response streams than the peer's concurrent stream limit,
// one after another on one connection: the limit is renewed as streams end.
TEST_F(QuicTest, SequentialStreamsBeyondTheConcurrentLimit) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    auto [client, host_conn] = connect_pair(*server, host);
    auto serve = [conn = host_conn]() -> asio::awaitable<int> {
        int served = 0;
        for (;;) {
            auto st = co_await conn->async_accept_bi(asio::use_awaitable);
            if (!st) co_return served;
            auto msg = co_await strevalix::read_msg(*st);
            if (!msg) co_return served;
            if (!co_await strevalix::write_msg(*st, *msg)) co_return served;
            ++served;
        }
    };
    auto served = asio::co_spawn(rt.io, serve(), asio::use_future);
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE(i);
        auto st = wait(client->async_open_bi(asio::use_future), 10s);
        ASSERT_TRUE(st) << st.error().text();
        const std::string body = "request " + std::to_string(i);
        ASSERT_TRUE(run(strevalix::write_msg(*st, bytes(body))));
        st->finish();
        auto reply = run(strevalix::read_msg(*st));
        ASSERT_TRUE(reply) << reply.error().to_string();
        EXPECT_EQ(text(*reply), body);
    }
    client->close();
    EXPECT_EQ(wait(std::move(served)), 150);
}

// Dropping a stream handle while a read waits completes that read, also when
// the read's handler holds the last reference to the connection and the
// peer's end of stream crosses our stop.
TEST_F(QuicTest, DroppedStreamCompletesItsPendingRead) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        const bool peer_finishes = i % 2 == 1;
        auto [client, host_conn] = connect_pair(*server, host);
        auto cs = wait(client->async_open_bi(asio::use_future));
        ASSERT_TRUE(cs);
        ASSERT_EQ(wait(write_all(*cs, asio::buffer("x", 1))).second, 1u);
        auto in = wait(host_conn->async_accept_bi(asio::use_future));
        ASSERT_TRUE(in);
        std::uint8_t b = 0;
        ASSERT_EQ(wait(asio::async_read(*in, asio::buffer(&b, 1), asio::use_future)), 1u);

        auto result = std::make_shared<std::promise<error_code>>();
        auto done = result->get_future();
        auto hs = std::make_unique<Stream>(std::move(*in));
        hs->async_read_some(
            asio::buffer(&b, 1),
            [result, keep = host_conn](error_code ec, std::size_t) { result->set_value(ec); });
        host_conn.reset();  // the pending read holds the connection now
        if (peer_finishes) cs->finish();
        hs.reset();
        const error_code ec = wait(std::move(done), 10s);
        if (peer_finishes) {
            EXPECT_TRUE(ec == asio::error::operation_aborted || ec == asio::error::eof)
                << ec.message();
        } else {
            EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
        }
    }
}

// Initials from one source address, each a new connection attempt: the host
// keeps only a few of them and its memory stays put; a real client from
// another address still gets in.
TEST_F(QuicTest, InitialFloodFromOneSourceIsCapped) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    RawSender raw(rt.io);
    InitialMaker maker(rt.io.get_executor(), raw.sock.local_endpoint(), server->local_endpoint(),
                       host.fingerprint);
    std::vector<std::vector<std::uint8_t>> initials;
    for (int i = 0; i < 1500; ++i) initials.push_back(maker.next());

    const std::size_t before = rss_bytes();
    std::size_t most = 0;
    for (std::size_t i = 0; i < initials.size(); ++i) {
        raw.send(initials[i], server->local_endpoint());
        if (i % 25 == 24) {
            std::this_thread::sleep_for(2ms);
            most = std::max(most, connection_count(*server));
        }
    }
    std::this_thread::sleep_for(500ms);
    most = std::max(most, connection_count(*server));
    const std::size_t cap = strevalix::quic::stream_transport()->max_connections_per_address;
    EXPECT_LE(most, cap);
    EXPECT_LT(rss_bytes(), before + 100'000'000);

    auto [c, s] = connect_pair(*server, host);
    EXPECT_EQ(s->peer_fingerprint(), std::nullopt);
    EXPECT_FALSE(c->is_closed());
}

// When too many handshakes are open, a new client first proves its address
// (Retry); our client follows and connects.
TEST_F(QuicTest, ClientProvesItsAddressWhenTheHostAsks) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    TransportConfig tc = *strevalix::quic::stream_transport();
    tc.retry_threshold = 0;  // every client is asked
    set_transport(*server, tc);
    auto [c, s] = connect_pair(*server, host);
    {
        std::lock_guard lk(c->impl()->ep->mu);
        const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c->impl()->conn);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->retry_scid_present);
    }
    auto opened = wait(c->async_open_bi(asio::use_future));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(run(strevalix::write_msg(*opened, bytes("validated"))));
    auto in = wait(s->async_accept_bi(asio::use_future));
    ASSERT_TRUE(in);
    auto m = run(strevalix::read_msg(*in));
    ASSERT_TRUE(m);
    EXPECT_EQ(text(*m), "validated");
}

// A client that repeats its Initial and never finishes the handshake is
// dropped once the handshake timeout runs out, although it is never idle.
TEST_F(QuicTest, HalfOpenConnectionEndsAtTheHandshakeTimeout) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    TransportConfig tc = *strevalix::quic::stream_transport();
    tc.handshake_timeout = 1500ms;
    set_transport(*server, tc);
    RawSender raw(rt.io);
    InitialMaker maker(rt.io.get_executor(), raw.sock.local_endpoint(), server->local_endpoint(),
                       host.fingerprint);
    const auto initial = maker.next();
    std::shared_ptr<strevalix::quic::detail::ConnImpl> conn;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 4s) {
        raw.send(initial, server->local_endpoint());
        std::this_thread::sleep_for(300ms);
        if (!conn) {
            std::lock_guard lk(server->impl()->mu);
            if (!server->impl()->conns.empty()) conn = server->impl()->conns.front();
        }
    }
    ASSERT_TRUE(conn) << "the Initial made no connection";
    std::lock_guard lk(server->impl()->mu);
    EXPECT_TRUE(conn->closed);
    EXPECT_EQ(conn->close_reason, "handshake timed out");
}

// Data on streams the host has not accepted counts against the connection
// window; discarding buffered data returns its credit.
TEST_F(QuicTest, UnacceptedStreamsAreBoundedByTheConnectionWindow) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    auto [client, host_conn] = connect_pair(*server, host);
    const std::size_t window = strevalix::quic::stream_transport()->receive_window;
    ASSERT_LT(window, std::uint64_t{1} << 40);

    constexpr int kStreams = 100;
    const auto body = pattern(64 * 1024, 9);
    std::vector<Stream> out;
    std::vector<std::future<IoResult>> sent;
    out.reserve(kStreams);
    for (int i = 0; i < kStreams; ++i) {
        auto st = wait(client->async_open_bi(asio::use_future));
        ASSERT_TRUE(st) << st.error().text();
        out.push_back(std::move(*st));
    }
    for (auto& st : out) {
        sent.push_back(write_all(st, asio::buffer(body)));
        st.finish();
    }
    std::size_t most = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        most = std::max(most, buffered_bytes(*host_conn));
    }
    EXPECT_LE(most, window);
    EXPECT_GT(most, 0u);

    // The host takes the streams as they come: half are dropped unread (their
    // credit must come back), the other half read to the end concurrently.
    std::vector<std::unique_ptr<Stream>> kept;
    std::vector<std::vector<std::uint8_t>> bufs(kStreams / 2,
                                                std::vector<std::uint8_t>(body.size() + 1));
    std::vector<std::future<IoResult>> reads;
    for (int i = 0; i < kStreams; ++i) {
        auto in = wait(host_conn->async_accept_bi(asio::use_future), 20s);
        ASSERT_TRUE(in) << in.error().text();
        if (i % 2 == 0) continue;  // dropped at once
        kept.push_back(std::make_unique<Stream>(std::move(*in)));
        reads.push_back(read_to_end(*kept.back(), bufs[reads.size()]));
    }
    int complete = 0;
    for (auto& r : reads) {
        auto [ec, n] = wait(std::move(r), 30s);
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        if (n == body.size()) ++complete;
    }
    EXPECT_EQ(complete, kStreams / 2);
}

// Datagrams still leave while every stream with data is blocked by the
// peer's connection window.
TEST_F(QuicTest, DatagramsFlowWhileStreamsWaitForConnectionCredit) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    auto [client, host_conn] = connect_pair(*server, host);
    const std::size_t window = strevalix::quic::stream_transport()->receive_window;
    const auto chunk = pattern(1'000'000, 4);
    std::vector<Stream> out;
    out.reserve(16);  // the writes refer to the handles in place
    for (std::size_t sent = 0; sent <= window + chunk.size(); sent += chunk.size()) {
        auto st = wait(client->async_open_bi(asio::use_future));
        ASSERT_TRUE(st);
        out.push_back(std::move(*st));
        (void)write_all(out.back(), asio::buffer(chunk));
    }
    // Wait until the host holds a full window it does not read.
    for (int i = 0; i < 100 && buffered_bytes(*host_conn) < window; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(buffered_bytes(*host_conn), window);
    auto got = host_conn->async_read_datagram(asio::use_future);
    ASSERT_TRUE(client->send_datagram(bytes("input")));
    auto d = wait(std::move(got), 10s);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(text(*d), "input");
}

// The largest datagram payload for a path size and the peer's frame limit:
// the whole frame (type, length, payload) must fit both, and a peer limit too
// small for any frame leaves no room rather than wrapping around.
TEST(QuicDatagramRoom, FrameMustFitPathAndPeerLimit) {
    struct Case {
        std::uint64_t path, peer, room;
    };
    const std::uint64_t overhead = strevalix::quic::detail::kShortPacketOverhead;
    const Case cases[] = {
        {1452, 65535, 1452 - overhead - 3},  // two-byte length field
        {1200, 65535, 1200 - overhead - 3},
        {1452, 66, 63},  // 64 would need a two-byte length
        {1452, 65, 63},
        {1452, 3, 1},
        {1452, 2, 0},  // only an empty datagram fits
        {1452, 1, 0},  // not even that
        {overhead + 1, 65535, 0},
        {overhead, 65535, 0},
        {0, 65535, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strevalix::quic::detail::datagram_payload_room(c.path, c.peer), c.room)
            << c.path << " / " << c.peer;
    }
}

}  // namespace
