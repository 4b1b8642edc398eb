// QUIC endpoint: real handshakes on 127.0.0.1 between our server and client,
// and against an independent quic-go client.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "env_guard.hpp"
#include "process.hpp"
#include "quic/tls.hpp"
#include "quic_fixture.hpp"
#include "strevalix/framing.hpp"
#include "strevalix/quic.hpp"
#include "test_certs.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using strevalix::quic::ClientOptions;
using strevalix::quic::Connection;
using strevalix::quic::Endpoint;
using strevalix::quic::EndpointResult;
using sxtest::KeyEncoding;
using sxtest::KeyKind;
using sxtest::make_identity;
using sxtest::TestIdentity;
using sxtest::quic::bytes;
using sxtest::quic::QuicTest;
using sxtest::quic::Runner;
using sxtest::quic::text;
using sxtest::quic::wait;

// The helper must take the first certificate block of a PEM and ignore later ones, so the joined
// text of `a` and `b` has to give the fingerprint of `a`. Text without a usable certificate must
// give an error.
TEST(QuicFingerprint, FirstCertificateOfPemAndErrors) {
    const TestIdentity a = make_identity("first");
    const TestIdentity b = make_identity("second");
    auto fp = strevalix::quic::fingerprint_of_pem(a.cert_pem + b.cert_pem);
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_EQ(*fp, a.fingerprint);
    EXPECT_NE(*fp, b.fingerprint);

    auto none = strevalix::quic::fingerprint_of_pem(a.key_pem);
    ASSERT_FALSE(none);
    // `rfind` with start position 0 can match only at index 0, so this is a "starts with" check:
    // it gives 0 when the prefix leads the text and npos otherwise. The other tests use the same
    // idiom.
    EXPECT_EQ(none.error().text().rfind("cert pem: ", 0), 0u) << none.error().text();
    auto broken = strevalix::quic::fingerprint_of_pem(
        "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text().rfind("cert pem: ", 0), 0u) << broken.error().text();

    // The other string has the same length, so a difference in length cannot be what makes the
    // comparison false.
    EXPECT_TRUE(strevalix::quic::fingerprints_equal(
                    a.fingerprint, std::string(a.fingerprint.size(), 'x')) == false);
    std::string upper = a.fingerprint;
    // The cast to unsigned char matters because `std::toupper` is undefined for negative values,
    // which a plain char may hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(strevalix::quic::fingerprints_equal(a.fingerprint, upper));
}

// CERT_PEM with the OID of its public key's algorithm changed to one no
// library knows (1.2.840.10045.2.1 becomes 1.2.856.10045.2.1).
std::string with_unknown_key_algorithm(const std::string& cert_pem) {
    auto der = strevalix::quic::detail::first_cert_der(cert_pem);
    EXPECT_TRUE(der);
    // DER form of the algorithm OID: tag 06, length 07, then seven content bytes. The search
    // covers tag and length too, so `at` points at the tag and not at the content.
    const std::uint8_t ec_public_key[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    auto at =
        std::search(der->begin(), der->end(), std::begin(ec_public_key), std::end(ec_public_key));
    EXPECT_NE(at, der->end());
    // Inside an OID, 840 is stored as 86 48, since 6 * 128 + 0x48 (72) = 840. With 0x58 (88) the
    // same two bytes give 856. The length stays the same, so the DER lengths around it still hold.
    at[4] = 0x58;
    // Base64 needs four characters for every three input bytes, rounded up, and `EVP_EncodeBlock`
    // also writes a terminating NUL. For 500 bytes that is 4 * 167 + 1 = 669. Its return value
    // leaves out the NUL, so the resize below trims the string to 668.
    std::string b64(4 * ((der->size() + 2) / 3) + 1, '\0');
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(b64.data()), der->data(), static_cast<int>(der->size()))));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    // `substr` clamps at the end, so the last line may be shorter: 668 characters make ten lines
    // of 64 and one of 28.
    for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
}

// Each bad input must be refused with an error whose prefix names the stage that failed: reading
// the certificate, reading the key, or combining the two. A second server on an occupied port must
// report the system's own error.
TEST_F(QuicTest, ServerConstructionErrors) {
    const TestIdentity host = make_identity("host");
    const TestIdentity other = make_identity("other");
    struct Case {
        std::string name, cert, key, prefix;
    };
    // Each row breaks one thing. Where the key is at fault the certificate is good, so the error
    // has to come from the later stage; the mismatched pair parses on both sides and fails only
    // when they are put together.
    const Case cases[] = {
        {"no certificate", host.key_pem, host.key_pem, "cert pem: "},
        {"garbled certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         host.key_pem, "cert pem: "},
        {"no key", host.cert_pem, host.cert_pem, "key pem: "},
        {"key of another certificate", host.cert_pem, other.key_pem, "server config: "},
        // Refused before the key pair is built (nothing may leak on the way).
        {"public key of an unknown kind", with_unknown_key_algorithm(host.cert_pem), host.key_pem,
         "cert pem: "},
    };
    for (const Case& c : cases) {
        // Port 0 lets the system pick a free port, so a row cannot fail because some other socket
        // holds the address.
        auto ep = strevalix::quic::server_with_identity(
            rt.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, c.cert, c.key);
        ASSERT_FALSE(ep) << c.name;
        EXPECT_EQ(ep.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << ep.error().text();
    }

    auto first = make_server(host);
    // `first` is still alive and bound here, so its actual address and port are already in use.
    auto second = strevalix::quic::server_with_identity(
        rt.io.get_executor(), first->local_endpoint(), host.cert_pem, host.key_pem);
    ASSERT_FALSE(second);
    // This compares the whole text, not a prefix: a bind failure carries the plain system message.
    EXPECT_EQ(second.error().text(), std::error_code(EADDRINUSE, std::system_category()).message());
}

TEST_F(QuicTest, HandshakeWithAndWithoutClientCertificate) {
    const TestIdentity host = make_identity("host");
    const TestIdentity client = make_identity("client");
    auto server = make_server(host);
    // The certificate case runs twice against the same server, so a repeat connection from a known
    // client must show the client's fingerprint again.
    for (bool with_cert : {false, true, true}) {
        ClientOptions o = pinned(host);
        if (with_cert) {
            o.cert_pem = client.cert_pem;
            o.key_pem = client.key_pem;
        }
        // Posted before `connect`, which blocks this thread until the client's attempt has an
        // outcome. The future collects the host's side meanwhile. The other tests follow the same
        // order.
        auto accepted = server->async_accept(asio::use_future);
        auto c = connect(*server, o);
        ASSERT_TRUE(c) << c.error().text();
        auto s = wait(std::move(accepted));
        ASSERT_TRUE(s) << s.error().text();
        // A client without a certificate is still accepted; the host then sees no fingerprint at
        // all instead of an empty string.
        EXPECT_EQ(strevalix::quic::peer_fingerprint(**s),
                  with_cert ? std::optional<std::string>(client.fingerprint) : std::nullopt);
        EXPECT_EQ((*c)->peer_fingerprint(), host.fingerprint);
        // Neither `pinned` nor `make_server` sets a protocol name, so this is the default both
        // sides agree on.
        EXPECT_EQ((*s)->alpn(), "qvz1");
        EXPECT_EQ((*c)->alpn(), "qvz1");
    }
}

// Every key encoding a host identity may use, and client certificates of
// every key type the handshake signature list covers.
TEST_F(QuicTest, KeyEncodingsAndClientKeyTypes) {
    struct Case {
        const char* name;
        KeyKind kind;
        KeyEncoding enc;
    };
    const Case cases[] = {
        {"EC P-256 PKCS#8", KeyKind::EcP256, KeyEncoding::Pkcs8},
        {"EC P-256 SEC1", KeyKind::EcP256, KeyEncoding::TypeSpecific},
        {"EC P-384 SEC1", KeyKind::EcP384, KeyEncoding::TypeSpecific},
        {"RSA PKCS#1", KeyKind::Rsa2048, KeyEncoding::TypeSpecific},
        {"RSA PKCS#8", KeyKind::Rsa2048, KeyEncoding::Pkcs8},
        {"Ed25519 PKCS#8", KeyKind::Ed25519, KeyEncoding::Pkcs8},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Host and client use the same key kind and encoding, so each row loads such a key on both
        // sides and makes both sides sign with it.
        const TestIdentity host = make_identity("host", tc.kind, tc.enc);
        const TestIdentity client = make_identity("client", tc.kind, tc.enc);
        // Checks the generated PEM itself; otherwise a generator that fell back to PKCS#8 would
        // let the SEC1 and PKCS#1 rows pass without testing them. The last branch is reached only
        // by EC keys, because the Ed25519 row uses PKCS#8.
        ASSERT_NE(host.key_pem.find(tc.enc == KeyEncoding::Pkcs8  ? "BEGIN PRIVATE KEY"
                                    : tc.kind == KeyKind::Rsa2048 ? "BEGIN RSA PRIVATE KEY"
                                                                  : "BEGIN EC PRIVATE KEY"),
                  std::string::npos);
        auto server = make_server(host);
        auto accepted = server->async_accept(asio::use_future);
        ClientOptions o = pinned(host);
        o.cert_pem = client.cert_pem;
        o.key_pem = client.key_pem;
        auto c = connect(*server, o);
        ASSERT_TRUE(c) << c.error().text();
        auto s = wait(std::move(accepted));
        ASSERT_TRUE(s);
        EXPECT_EQ((*s)->peer_fingerprint(), client.fingerprint);
    }
}

// The host presents only the first certificate of its PEM; a client pinned to
// anything else refuses it, and a client offering another protocol is refused
// by the host; a client whose offer GnuTLS cannot make fails at that step.
// None reaches the accept loop.
TEST_F(QuicTest, WrongPinAndWrongAlpnAreRefused) {
    const TestIdentity host = make_identity("host");
    const TestIdentity second = make_identity("second");
    const TestIdentity client = make_identity("client");
    // Built directly because `make_server` passes on a single identity's PEM. The private key
    // belongs to the first certificate, and the second is there to be pinned by mistake.
    auto ep = strevalix::quic::server_with_identity(rt.io.get_executor(),
                                                    {asio::ip::make_address("127.0.0.1"), 0},
                                                    host.cert_pem + second.cert_pem, host.key_pem);
    ASSERT_TRUE(ep) << ep.error().text();
    auto server = *ep;
    // This one accept stays pending through all the refusals below. If a refused client were
    // handed out, it would complete this future and the fingerprint check at the end would fail,
    // since only the last client presents a certificate.
    auto accepted = server->async_accept(asio::use_future);

    ClientOptions wrong_pin = pinned(second);
    auto r1 = connect(*server, wrong_pin);
    ASSERT_FALSE(r1);
    EXPECT_NE(r1.error().text().find("does not match the pinned fingerprint"), std::string::npos)
        << r1.error().text();

    ClientOptions wrong_alpn = pinned(host);
    wrong_alpn.alpn = {"h3"};
    auto r2 = connect(*server, wrong_alpn);
    ASSERT_FALSE(r2);
    // 120 is the TLS alert no_application_protocol, sent by the host, so the refusal is the peer's
    // and not a local check.
    EXPECT_NE(r2.error().text().find("(120)"), std::string::npos) << r2.error().text();

    // A protocol name GnuTLS cannot offer fails the connect at that step.
    ClientOptions unofferable = pinned(host);
    unofferable.alpn = {std::string(300, 'x')};
    // TLS stores the length of a protocol name in one byte, so at most 255 characters can be
    // offered and 300 cannot be encoded.
    auto r4 = connect(*server, unofferable);
    ASSERT_FALSE(r4);
    EXPECT_NE(r4.error().text().find("client config: ALPN: "), std::string::npos)
        << r4.error().text();

    ClientOptions bad = pinned(host);
    bad.pinned_fingerprint = "abc";
    auto r3 = connect(*server, bad);
    // A pin that is no fingerprint at all must fail the connect and must not be treated as "no
    // pin".
    ASSERT_FALSE(r3);

    // The first connection the host hands out is the next good one.
    ClientOptions good = pinned(host);
    good.cert_pem = client.cert_pem;
    good.key_pem = client.key_pem;
    auto c = connect(*server, good);
    ASSERT_TRUE(c) << c.error().text();
    auto s = wait(std::move(accepted));
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->peer_fingerprint(), client.fingerprint);
}

// One connection is taken through good messages in both directions, then an oversized body, a
// stream cut short and a closed connection. The order matters: each step on the first stream
// relies on the previous one leaving it at a message boundary, and the close comes last because it
// ends everything.
TEST_F(QuicTest, FramedMessagesBothWaysOnAStream) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    auto accepted = server->async_accept(asio::use_future);
    auto c = connect(*server, pinned(host));
    ASSERT_TRUE(c) << c.error().text();
    auto s = wait(std::move(accepted));
    ASSERT_TRUE(s);
    std::shared_ptr<Connection> client = *c, host_conn = *s;

    // The peer learns of a QUIC stream only when its first frame arrives. This future is therefore
    // awaited after the client has written; waiting for it here would run into the time limit.
    auto incoming = host_conn->async_accept_bi(asio::use_future);
    auto opened = wait(client->async_open_bi(asio::use_future));
    ASSERT_TRUE(opened) << opened.error().text();
    strevalix::quic::Stream cs = std::move(*opened);

    // 65,535 is the largest body a two-byte length can describe. The counting pattern makes lost
    // or shifted bytes visible.
    std::vector<std::uint8_t> big(65'535);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<std::vector<std::uint8_t>> bodies = {
        bytes("hello host"), {}, big, bytes("after the big one")};
    // All four messages, 65,570 bytes with their two-byte lengths, are written before the host
    // reads any of them, so the writes must complete without a reader. The empty body and the one
    // after the big body show that the reader consumes exactly one message at a time.
    for (const auto& b : bodies) {
        auto w = run(strevalix::write_msg(cs, b));
        ASSERT_TRUE(w) << w.error().to_string();
    }
    auto accepted_stream = wait(std::move(incoming));
    ASSERT_TRUE(accepted_stream) << accepted_stream.error().text();
    strevalix::quic::Stream hs = std::move(*accepted_stream);
    for (const auto& b : bodies) {
        auto m = run(strevalix::read_msg(hs));
        ASSERT_TRUE(m) << m.error().to_string();
        EXPECT_EQ(*m, b);
    }

    // And back.
    ASSERT_TRUE(run(strevalix::write_msg(hs, bytes("hello client"))));
    auto reply = run(strevalix::read_msg(cs));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(text(*reply), "hello client");

    // A body too long for the length field is refused, nothing is written.
    std::vector<std::uint8_t> too_big(65'536, 1);
    auto refused = run(strevalix::write_msg(cs, too_big));
    ASSERT_FALSE(refused);
    // The refusal must come before the length is sent. Stray bytes would shift the stream and the
    // next read on `hs` would start in the wrong place.
    EXPECT_EQ(refused.error().kind(), strevalix::StrevalixError::Kind::InvalidArg);

    // A stream finished in the middle of a message yields an error, no body.
    const std::uint8_t partial[] = {10, 0, 'a', 'b', 'c'};
    // The first two bytes are the length, low byte first: 10, 0 announces ten bytes. Three follow,
    // so the reader is still waiting for seven when the stream ends.
    auto n = wait(asio::async_write(cs, asio::buffer(partial), asio::use_future));
    EXPECT_EQ(n, sizeof partial);
    cs.finish();
    auto cut = run(strevalix::read_msg(hs));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), strevalix::StrevalixError::Kind::Io);
    EXPECT_EQ(cut.error().source_string(), "stream finished early");

    // A connection closed in the middle of a message: a read failure.
    auto incoming2 = host_conn->async_accept_bi(asio::use_future);
    // A new stream is needed because the client's sending side of `cs` is finished.
    auto second = wait(client->async_open_bi(asio::use_future));
    ASSERT_TRUE(second);
    const std::uint8_t one[] = {3, 0, 'x'};
    // Announces three bytes and sends one. This also makes the stream known to the host, which
    // `incoming2` is waiting for.
    EXPECT_EQ(wait(asio::async_write(*second, asio::buffer(one), asio::use_future)), sizeof one);
    auto hs2 = wait(std::move(incoming2));
    ASSERT_TRUE(hs2);
    auto pending = asio::co_spawn(rt.io, strevalix::read_msg(*hs2), asio::use_future);
    // Gives the read time to take the partial message and start waiting, so that the close meets a
    // pending read and not one that starts afterwards.
    std::this_thread::sleep_for(50ms);
    client->close(7, "bye");
    auto lost = wait(std::move(pending));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind(), strevalix::StrevalixError::Kind::Io);
    EXPECT_EQ(lost.error().source_string(), "read failed: connection closed");
    // The stream error is general; the code and text the peer gave are kept on the connection.
    EXPECT_EQ(host_conn->close_reason(), "closed by peer: application error 7 \"bye\"");
}

// More than the stream receive window, from two clients at once: the reader
// must keep granting credit and the data must arrive whole and in order.
TEST_F(QuicTest, BulkDataFromTwoClientsThroughFlowControl) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    std::vector<std::uint8_t> payload(3'000'000);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // `i * 131` alone repeats every 256 bytes, so blocks swapped at such distances would look
        // right. The xor with `i >> 11` changes every 2048 bytes: byte 0 is 0 while byte 2048 is
        // 1.
        payload[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
    }
    std::vector<std::shared_ptr<Connection>> clients, hosts;
    // Connecting one client at a time makes `clients[i]` and `hosts[i]` the two ends of the same
    // connection.
    for (int i = 0; i < 2; ++i) {
        auto accepted = server->async_accept(asio::use_future);
        auto c = connect(*server, pinned(host));
        ASSERT_TRUE(c) << c.error().text();
        auto s = wait(std::move(accepted));
        ASSERT_TRUE(s);
        clients.push_back(*c);
        hosts.push_back(*s);
    }
    std::vector<std::future<std::size_t>> sent;
    std::vector<strevalix::quic::Stream> out;
    for (auto& c : clients) {
        auto st = wait(c->async_open_bi(asio::use_future));
        ASSERT_TRUE(st);
        out.push_back(std::move(*st));
    }
    // The writes start only once `out` is complete. They refer to the stream objects in place, and
    // a `push_back` that grows the vector would move those objects away from under them.
    for (auto& st : out) {
        sent.push_back(asio::async_write(st, asio::buffer(payload), asio::use_future));
    }
    // The hosts read one after the other, so the second client's transfer has to survive waiting
    // for credit while the first is drained.
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        auto in = wait(hosts[i]->async_accept_bi(asio::use_future));
        ASSERT_TRUE(in);
        std::vector<std::uint8_t> got(payload.size());
        EXPECT_EQ(wait(asio::async_read(*in, asio::buffer(got), asio::use_future), 60s),
                  payload.size());
        EXPECT_TRUE(got == payload);
    }
    // Collected after the reads, because a write may be waiting for the credit those reads grant.
    for (auto& f : sent) EXPECT_EQ(wait(std::move(f)), payload.size());
}

TEST_F(QuicTest, DatagramsBothWaysAndOversizedReported) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    auto accepted = server->async_accept(asio::use_future);
    auto c = connect(*server, pinned(host));
    ASSERT_TRUE(c) << c.error().text();
    auto s = wait(std::move(accepted));
    ASSERT_TRUE(s);
    std::shared_ptr<Connection> client = *c, host_conn = *s;

    // The read is posted before the send. A host drops datagrams until the application asks for
    // them, and QUIC does not send lost datagrams again.
    auto at_host = host_conn->async_read_datagram(asio::use_future);
    ASSERT_TRUE(client->send_datagram(bytes("input event")));
    auto d1 = wait(std::move(at_host));
    ASSERT_TRUE(d1) << d1.error().text();
    EXPECT_EQ(text(*d1), "input event");

    auto at_client = client->async_read_datagram(asio::use_future);
    ASSERT_TRUE(host_conn->send_datagram(bytes("rumble")));
    auto d2 = wait(std::move(at_client));
    ASSERT_TRUE(d2) << d2.error().text();
    EXPECT_EQ(text(*d2), "rumble");

    // Runs in both directions, because each side works out its own limit.
    for (const auto& conn : {client, host_conn}) {
        const auto max = conn->max_datagram_size();
        ASSERT_TRUE(max.has_value());
        EXPECT_GE(*max, 1100u);
        EXPECT_LT(*max, 1452u);
        // One byte over the limit is the smallest payload that must be refused, so together with
        // the full-sized one below it tests the exact boundary.
        std::vector<std::uint8_t> over(*max + 1, 0x5a);
        auto r = conn->send_datagram(over);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("datagram too large"), std::string::npos)
            << r.error().text();
        // Exactly 1: the refused datagram is counted, and the earlier exchange added nothing to
        // this connection's counter.
        EXPECT_EQ(conn->datagrams_dropped(), 1u);
        // The largest admitted datagram really goes through.
        const auto& peer = conn == client ? host_conn : client;
        auto got = peer->async_read_datagram(asio::use_future);
        std::vector<std::uint8_t> full(*max);
        for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(conn->send_datagram(full));
        auto d = wait(std::move(got));
        ASSERT_TRUE(d) << d.error().text();
        EXPECT_EQ(*d, full);
    }
}

TEST_F(QuicTest, WaitingOperationsCanBeCancelled) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    auto accepted = server->async_accept(asio::use_future);
    auto c = connect(*server, pinned(host));
    ASSERT_TRUE(c);
    auto s = wait(std::move(accepted));
    ASSERT_TRUE(s);

    // The signal owns the slot the read is bound to, so it has to outlive the pending read.
    asio::cancellation_signal sig;
    auto pending =
        (*s)->async_read_datagram(asio::bind_cancellation_slot(sig.slot(), asio::use_future));
    // Lets the read reach its waiting state, so that the cancellation hits an operation already in
    // progress.
    std::this_thread::sleep_for(50ms);
    sig.emit(asio::cancellation_type::terminal);
    auto r = wait(std::move(pending));
    ASSERT_FALSE(r);
    // Cancellation arrives as an error inside the result, not as an exception from the future.
    EXPECT_EQ(r.error().text(), "operation cancelled");

    // The connection is still usable afterwards.
    auto next = (*s)->async_read_datagram(asio::use_future);
    // Had the cancelled read stayed in the queue of waiters, it would swallow this datagram and
    // `next` would never complete.
    ASSERT_TRUE((*c)->send_datagram(bytes("still here")));
    auto d = wait(std::move(next));
    ASSERT_TRUE(d);
    EXPECT_EQ(text(*d), "still here");

    // A control-stream read raced against a timer, as callers bound their
    // waits: the timer wins, the stream stays usable.
    auto opened = wait((*c)->async_open_bi(asio::use_future));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(run(strevalix::write_msg(*opened, bytes("first"))));
    auto in = wait((*s)->async_accept_bi(asio::use_future));
    ASSERT_TRUE(in);
    ASSERT_TRUE(run(strevalix::read_msg(*in)));
    // The closure is a temporary that the coroutine uses through its reference captures. It lives
    // until the end of this full expression, and `run` waits inside that expression, so the
    // coroutine never outlives it.
    auto raced = run([&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        // `||` cancels the side that loses and waits for it to end. Index 0 means the read won,
        // index 1 the timer.
        auto r = co_await (strevalix::read_msg(*in) || timer.async_wait(asio::use_awaitable));
        co_return r.index();
    }());
    EXPECT_EQ(raced, 1u);
    ASSERT_TRUE(run(strevalix::write_msg(*opened, bytes("second"))));
    // The cancelled read must not have consumed any part of a message, or this one would start out
    // of step.
    auto second = run(strevalix::read_msg(*in));
    ASSERT_TRUE(second);
    EXPECT_EQ(text(*second), "second");
}

// A client that sends no keep-alives stays connected because the host sends
// them; once the client vanishes (its event loop stops answering), the host
// drops the connection after its idle timeout.
TEST_F(QuicTest, HostKeepsIdleClientAliveAndDropsVanishedPeer) {
    const TestIdentity host = make_identity("host");
    auto server = make_server(host);
    auto accepted = server->async_accept(asio::use_future);

    // The client gets its own event loop, so it can be silenced while the host's loop keeps
    // running. It is declared before `c`, so the connection is destroyed while its io_context
    // still exists.
    Runner client_rt;
    ClientOptions o = pinned(host);
    o.keep_alive = false;
    auto c = connect(*server, o, &client_rt.io);
    ASSERT_TRUE(c) << c.error().text();
    auto s = wait(std::move(accepted));
    ASSERT_TRUE(s);
    // Posted while the connection is healthy, so it catches the end whenever it comes and delivers
    // the reason.
    auto host_closed = (*s)->async_wait_closed(asio::use_future);

    std::this_thread::sleep_for(10s);  // longer than the 8 s idle timeout
    EXPECT_FALSE((*c)->is_closed()) << (*c)->close_reason();
    EXPECT_FALSE((*s)->is_closed()) << (*s)->close_reason();

    const auto vanished = std::chrono::steady_clock::now();
    // Without a grace period the loop stops at once. The client sends no close, so the host has
    // only silence to go by.
    client_rt.stop();
    const std::string reason = wait(std::move(host_closed), 30s);
    const auto after = std::chrono::steady_clock::now() - vanished;
    EXPECT_EQ(reason, "idle timeout");
    // The bound is below 8 s because the idle time counts from the last packet received, which
    // came before `vanished`. If that packet arrived 1.5 s earlier, the host gives up after about
    // 6.5 s.
    EXPECT_GE(after, 6s);  // not before the idle timeout could have run out
}

#ifdef STREVALIX_QUICGO_CLIENT

// Filled by coroutines on the two loop threads and read by the test thread, so all access goes
// through `mu`. It is held by shared_ptr because the detached coroutines have no fixed end
// relative to the test body.
struct Seen {
    std::mutex mu;
    std::vector<std::optional<std::string>> fingerprints;
    std::vector<std::string> messages, datagrams;
};

// Serves one client in a fixed order: read a message, reply, read a datagram, answer with one. Any
// failure ends it without a record, which the test notices as a missing entry. Taking `conn` by
// value keeps the connection referenced while the coroutine is suspended.
asio::awaitable<void> serve_peer(std::shared_ptr<Connection> conn, std::shared_ptr<Seen> seen) {
    // This server takes datagrams from the start: the client sends its one
    // datagram as soon as it has the reply, which may be before the read
    // below is posted.
    conn->accept_datagrams();
    auto st = co_await conn->async_accept_bi(asio::use_awaitable);
    if (!st) co_return;
    auto msg = co_await strevalix::read_msg(*st);
    if (!msg) co_return;
    if (!co_await strevalix::write_msg(*st, bytes("hello from strevalix"))) co_return;
    auto d = co_await conn->async_read_datagram(asio::use_awaitable);
    if (!d) co_return;
    (void)conn->send_datagram(bytes("datagram from strevalix"));
    {
        // The lock is confined to this block so that it is released before the next `co_await`.
        // The coroutine may resume on the other loop thread, and a mutex must be unlocked by the
        // thread that locked it.
        std::lock_guard lk(seen->mu);
        seen->messages.push_back(text(*msg));
        seen->datagrams.push_back(text(*d));
    }
    // Holds on to the connection until it ends, since the datagram just queued may still be on its
    // way.
    co_await conn->async_wait_closed(asio::use_awaitable);
}

// Records each connection the endpoint hands out before serving it, so even a client that never
// opens a stream is counted. An accept error, as after `close`, ends the loop.
asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint> server, std::shared_ptr<Seen> seen) {
    for (;;) {
        auto c = co_await server->async_accept(asio::use_awaitable);
        if (!c) co_return;
        {
            std::lock_guard lk(seen->mu);
            seen->fingerprints.push_back((*c)->peer_fingerprint());
        }
        // Each client is served in a coroutine of its own, so a slow one does not hold up the next
        // accept.
        asio::co_spawn(co_await asio::this_coro::executor, serve_peer(*c, seen), asio::detached);
    }
}

// The host against quic-go: handshake, ALPN, pinning, client certificates
// (and their signature), framing and datagrams.
TEST_F(QuicTest, IndependentQuicGoClient) {
    const TestIdentity host = make_identity("host");
    const TestIdentity second = make_identity("second");
    const TestIdentity client = make_identity("client");
    const TestIdentity stranger = make_identity("stranger");
    sxtest::TempDir dir;
    auto write = [&](const std::string& name, const std::string& data) {
        const auto p = dir.path() / name;
        // The temporary stream is closed at the end of the statement, so the data is in the file
        // before the client process opens it.
        std::ofstream(p) << data;
        return p.string();
    };
    const std::string cert = write("client.pem", client.cert_pem);
    const std::string key = write("client.key", client.key_pem);
    const std::string stranger_key = write("stranger.key", stranger.key_pem);

    auto ep = strevalix::quic::server_with_identity(rt.io.get_executor(),
                                                    {asio::ip::make_address("127.0.0.1"), 0},
                                                    host.cert_pem + second.cert_pem, host.key_pem);
    ASSERT_TRUE(ep) << ep.error().text();
    std::shared_ptr<Endpoint> server = *ep;
    // The accept loop holds the endpoint; closing it ends the loop.
    struct Closer {
        std::shared_ptr<Endpoint> e;
        // A destructor also runs when an ASSERT leaves the test early, so the loop ends on that
        // path too.
        ~Closer() { e->close(); }
    } closer{server};

    auto seen = std::make_shared<Seen>();
    asio::co_spawn(rt.io, accept_loop(server, seen), asio::detached);

    const std::string addr = "127.0.0.1:" + std::to_string(server->local_endpoint().port());
    // `ok` decides both the expected exit status and whether the host should hand out a
    // connection. `fingerprint` is compared only in rows that succeed.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool ok;
        const char* expect;  // in the client's output
        std::optional<std::string> fingerprint;
    };
    // QUIC reports a TLS alert as 0x100 plus the alert number: 0x178 is alert 0x78 = 120, the same
    // one the wrong protocol test finds as "(120)", and 0x133 is alert 0x33 = 51.
    const std::vector<Case> cases = {
        {"with client certificate",
         {"-pin", host.fingerprint, "-cert", cert, "-key", key},
         true,
         "reply: hello from strevalix",
         client.fingerprint},
        {"anonymous",
         {"-pin", host.fingerprint},
         true,
         "datagram: datagram from strevalix",
         std::nullopt},
        {"pinned to the second certificate",
         {"-pin", second.fingerprint},
         false,
         "does not match the pin",
         std::nullopt},
        {"other protocol",
         {"-pin", host.fingerprint, "-alpn", "h3"},
         false,
         "0x178",  // no_application_protocol
         std::nullopt},
        {"handshake signed with another key",
         {"-pin", host.fingerprint, "-cert", cert, "-key", key, "-badsig-key", stranger_key},
         false,
         "CRYPTO_ERROR 0x133",  // decrypt_error: the signature does not verify
         std::nullopt},
    };
    std::size_t expected_accepts = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<std::string> argv = {STREVALIX_QUICGO_CLIENT, "-addr", addr};
        argv.insert(argv.end(), tc.args.begin(), tc.args.end());
        auto env = sxtest::current_env();
        const auto r = sxtest::run(argv, env, 30s);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status == 0, tc.ok) << r.out << r.err;
        // The exit status alone would let a refusal for an unrelated reason pass, so the output
        // must also name the expected one. Only standard output is searched; the error output just
        // helps with a failure.
        EXPECT_NE(r.out.find(tc.expect), std::string::npos) << r.out << r.err;
        // The first two rows succeed, so the expected count after each of the five rows is 1, 2,
        // 2, 2, 2.
        if (tc.ok) ++expected_accepts;
        // Give the host a moment to hand out a connection it should not have.
        std::this_thread::sleep_for(200ms);
        // Held only to the end of this iteration. Kept any longer, it would block the accept loop
        // when the next client arrives.
        std::lock_guard lk(seen->mu);
        // An ASSERT, because `back()` below needs a non-empty vector.
        ASSERT_EQ(seen->fingerprints.size(), expected_accepts);
        if (tc.ok) {
            EXPECT_EQ(seen->fingerprints.back(), tc.fingerprint);
        }
    }
    // `serve_peer` makes its record after sending the datagram, so the client can exit before the
    // entry is there.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lk(seen->mu);
    // Two entries, one for each successful row; the refused clients never reached `serve_peer`.
    EXPECT_EQ(seen->messages,
              (std::vector<std::string>{"hello from quic-go", "hello from quic-go"}));
    EXPECT_EQ(seen->datagrams,
              (std::vector<std::string>{"datagram from quic-go", "datagram from quic-go"}));
}

#endif

}  // namespace
