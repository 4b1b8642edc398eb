// Every wait on a peer ends at a deadline that trickling cannot extend:
// the whole head of a request (HTTP/1.1, or an HTTP/2 header block with its
// CONTINUATIONs) from accept or from its first byte, and an answer the
// peer does not take. Checked with the listeners' own default limits, on
// TLS and on plain HTTP.
#include <cstdint>
#include <string>
#include <vector>

#include "gate_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using sxtest::TlsClient;
namespace h2wire = sxtest::h2wire;

class FrontDeadlines : public sxtest::gate::Fixture {};

// Each stalling shape on both listeners, run as the program runs them
// (default limits), from one stranger at once; each is closed well before
// a minute, while a kept-alive client of each listener stays.
TEST_F(FrontDeadlines, EveryStallingShapeEndsWithinTheDefaults) {
    sxtest::TestServer secure(config(), sxtest::gate::router(running_));
    sxtest::TestPlainServer plain(sxtest::gate::router(running_));
    ASSERT_TRUE(sxtest::wait_listening(secure.port()));
    ASSERT_TRUE(sxtest::wait_listening(plain.port()));
    const std::string stranger = "127.0.0.2";
    std::vector<std::string> names;
    std::vector<int> fds;        // every stalling connection
    std::vector<int> plain_fds;  // those that are no TlsClient's
    std::vector<std::unique_ptr<TlsClient>> tls;
    // Stopped before the connections go.
    auto trickler = std::make_unique<sxtest::Trickler>(100ms);
    sxtest::Trickler& trickle = *trickler;

    // Before any TLS: a bare connection, and a ClientHello a byte at a time.
    const int bare = sxtest::connect_from(stranger.c_str(), secure.port());
    ASSERT_GE(bare, 0);
    names.push_back("TLS listener: no byte at all");
    fds.push_back(bare);
    plain_fds.push_back(bare);
    const int hello = sxtest::connect_from(stranger.c_str(), secure.port());
    ASSERT_GE(hello, 0);
    trickle.add(sxtest::raw_send(hello), sxtest::client_hello());
    names.push_back("TLS listener: a ClientHello a byte at a time");
    fds.push_back(hello);
    plain_fds.push_back(hello);

    for (const sxtest::StallShape& shape : sxtest::stalling_shapes()) {
        const int fd = sxtest::connect_from(stranger.c_str(), plain.port());
        ASSERT_GE(fd, 0);
        if (!shape.sent.empty()) ASSERT_TRUE(sxtest::raw_send(fd)(shape.sent)) << shape.what;
        if (!shape.trickled.empty()) trickle.add(sxtest::raw_send(fd), shape.trickled, shape.chunk);
        names.push_back(std::string("plain listener: ") + shape.what);
        fds.push_back(fd);
        plain_fds.push_back(fd);

        auto c = std::make_unique<TlsClient>(secure.port(), from(stranger));
        ASSERT_TRUE(c->ok()) << shape.what;
        if (!shape.sent.empty()) ASSERT_TRUE(c->send(shape.sent)) << shape.what;
        if (!shape.trickled.empty()) {
            TlsClient* raw = c.get();
            trickle.add([raw](std::string_view bytes) { return raw->send(bytes); }, shape.trickled,
                        shape.chunk);
        }
        names.push_back(std::string("TLS listener: ") + shape.what);
        fds.push_back(c->fd());
        tls.push_back(std::move(c));
    }
    // A kept-alive client (tried again on a machine too loaded for its
    // handshake and first request to fit the first request's deadline).
    std::unique_ptr<TlsClient> kept_secure;
    bool answered = false;
    for (int i = 0; i < 3 && !answered; ++i)
        kept_secure = kept(secure.port(), "127.0.0.3", &answered);
    ASSERT_TRUE(answered);
    const int kept_plain = sxtest::connect_from("127.0.0.3", plain.port());
    plain_fds.push_back(kept_plain);
    ASSERT_TRUE(sxtest::raw_send(kept_plain)("GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n"));

    // The defaults are seconds; a minute would be a fault.
    const auto closed = sxtest::closed_within(fds, 20s);
    for (std::size_t i = 0; i < fds.size(); ++i) EXPECT_TRUE(closed[i]) << names[i];
    EXPECT_FALSE(sxtest::closed_now(kept_secure->fd())) << "a kept-alive TLS client";
    EXPECT_FALSE(sxtest::closed_now(kept_plain)) << "a kept-alive plain client";
    trickler.reset();
    for (const int fd : plain_fds) ::close(fd);
}

// An answer the peer does not read (HTTP/1.1), or gives no window for
// (HTTP/2), is given up at the write deadline.
TEST_F(FrontDeadlines, AnAnswerThePeerDoesNotTakeEndsAtItsDeadline) {
    strevalix_host::ServeHttpsOptions options;
    options.limits.write_timeout = 1s;
    options.limits.idle_timeout = 60s;
    sxtest::TestServer server(config(), sxtest::gate::router(running_), options);
    ASSERT_TRUE(sxtest::wait_listening(server.port()));

    TlsClient reader(server.port(), from("127.0.0.2"));
    ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Nothing is read until the server gives up.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(dropped(reader, 20s)) << "a 32 MiB answer nobody reads";

    TlsClient tls(server.port(), from("127.0.0.3"));
    ASSERT_TRUE(tls.ok());
    sxtest::H2Client h2(tls, 0);
    const auto id = h2.request("GET", "/whoami", false);
    ASSERT_TRUE(h2.pump_until_closed({id}, 20s));
    EXPECT_EQ(h2.status[id], 200u) << "the head goes; the body waits for a window";
    EXPECT_EQ(h2.closed[id], static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_TRUE(h2.bodies[id].empty());
}

}  // namespace
