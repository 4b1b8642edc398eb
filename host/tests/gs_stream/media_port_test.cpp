// The media port of the GameStream streams, on a port of the system's
// choice: what the kernel queues, which pings each stream hears, and a junk
// flood that hides none of the client's pings.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "gamestream/state/media_port.hpp"
#include "media_ping.hpp"
#include "process.hpp"
#include "udp_flood.hpp"
#include "udp_pair.hpp"

using namespace strevalix_host;
using namespace strevalix_host::gamestream;
using namespace std::chrono_literals;

namespace {

PingCheck launch_of(const char* client, const PingPayload& payload = sxtest::kPingPayload) {
    return PingCheck{boost::asio::ip::make_address(client), payload};
}

std::shared_ptr<MediaPort> open_port() {
    auto port = MediaPort::open(0, strevalix::MediaClass::Video);
    EXPECT_TRUE(port) << port.error().message();
    return port ? *port : nullptr;
}

std::string_view text(const PingPayload& p) {
    return {p.data(), p.size()};
}

// A client socket at `ip` that sends to the port.
struct Sender {
    sxtest::UdpReceiver socket;
    std::uint16_t to;
    Sender(const char* ip, const MediaPort& port) : socket(ip), to(port.port()) {}
    void send(const std::vector<std::uint8_t>& d) const {
        sxtest::send_to_port(socket.fd(), to, d);
    }
};

// What the kernel queued on the port, read past the port's own reading:
// waits (up to 10 s) for the datagram `last` the test sent after the others,
// then takes what else is there.
std::vector<std::vector<std::uint8_t>> queued_until(const MediaPort& port,
                                                    const std::vector<std::uint8_t>& last) {
    std::vector<std::vector<std::uint8_t>> got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    bool seen = false;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{port.fd(), POLLIN, 0};
        if (::poll(&p, 1, seen ? 100 : 50) <= 0) {
            if (seen) break;
            continue;
        }
        std::vector<std::uint8_t> d(64);
        const auto n = ::recv(port.fd(), d.data(), d.size(), MSG_DONTWAIT);
        if (n < 0) continue;
        d.resize(static_cast<std::size_t>(n));
        seen = seen || d == last;
        got.push_back(std::move(d));
    }
    return got;
}

}  // namespace

// Before its arming a port queues nothing; armed, only pings of the launch
// from the client's address, whatever else arrives; armed anew for another
// client, only that client's.
TEST(MediaPortFilter, TheKernelQueuesOnlyPingsOfTheLaunch) {
    auto port = open_port();
    ASSERT_TRUE(port);
    const Sender client("127.0.0.1", *port), stranger("127.0.0.2", *port);
    client.send(sxtest::ping_datagram(1));
    ASSERT_TRUE(port->arm(launch_of("127.0.0.1")));
    for (const auto& forged : sxtest::forged_pings()) client.send(forged.bytes);
    stranger.send(sxtest::ping_datagram(2));
    client.send(sxtest::ping_datagram(3));
    using Queue = std::vector<std::vector<std::uint8_t>>;
    EXPECT_EQ(queued_until(*port, sxtest::ping_datagram(3)), Queue{sxtest::ping_datagram(3)});

    // The client's address in its IPv4-mapped form is the same client.
    ASSERT_TRUE(port->arm(launch_of("::ffff:127.0.0.1")));
    client.send(sxtest::ping_datagram(4));
    EXPECT_EQ(queued_until(*port, sxtest::ping_datagram(4)), Queue{sxtest::ping_datagram(4)});

    const PingPayload other = {'0', '0', '1', '1', '2', '2', '3', '3',
                               '4', '4', '5', '5', '6', '6', '7', '7'};
    ASSERT_TRUE(port->arm(launch_of("127.0.0.2", other)));
    client.send(sxtest::ping_datagram(5));
    client.send(sxtest::ping_datagram(text(other), 6));
    stranger.send(sxtest::ping_datagram(7));
    stranger.send(sxtest::ping_datagram(text(other), 8));
    EXPECT_EQ(queued_until(*port, sxtest::ping_datagram(text(other), 8)),
              Queue{sxtest::ping_datagram(text(other), 8)});
}

// The stream PLAY starts after SETUP hears the ping the client sent in
// between; a stream started later by the same SETUP only the pings after
// its start; every stream of the arming reads them all, and none of a newer
// arming.
TEST(MediaPort, EachStreamHearsThePingsThatAreItsOwn) {
    auto port = open_port();
    ASSERT_TRUE(port);
    const Sender client("127.0.0.1", *port);
    ASSERT_TRUE(port->arm(launch_of("127.0.0.1")));  // SETUP
    client.send(sxtest::ping_datagram(1));
    const auto first = port->claim();  // PLAY
    const auto sequence = [&](const PingMark& mark, std::chrono::milliseconds limit) {
        auto ping = port->await(mark, limit, {});
        return ping && *ping ? (*ping)->sequence : 0u;
    };
    EXPECT_EQ(sequence(first, 10s), 1u);

    const auto later = port->claim();  // TEARDOWN and PLAY, no SETUP
    EXPECT_EQ(sequence(later, 300ms), 0u) << "an earlier stream's ping";
    client.send(sxtest::ping_datagram(2));
    EXPECT_EQ(sequence(later, 10s), 2u);
    EXPECT_EQ(port->newest_after(first)->sequence, 2u);

    ASSERT_TRUE(port->arm(launch_of("127.0.0.1")));  // SETUP of the same launch again
    client.send(sxtest::ping_datagram(3));
    EXPECT_EQ(sequence(port->claim(), 10s), 3u);

    const PingPayload resumed = {'a', 'b', 'c', 'd', 'e', 'f', '0', '1',
                                 '2', '3', '4', '5', '6', '7', '8', '9'};
    ASSERT_TRUE(port->arm(launch_of("127.0.0.1", resumed)));  // a resume's new secrets
    client.send(sxtest::ping_datagram(text(resumed), 1));
    EXPECT_EQ(sequence(port->claim(), 10s), 1u);
    EXPECT_EQ(port->newest_after(later), std::nullopt) << "a ping of another arming";

    // Asked to stop, a wait ends with nothing.
    auto stopped = port->await(port->claim(), 10s, [] { return false; });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, std::nullopt);
    auto timed_out = port->await(port->claim(), 100ms, {});
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "Connection timed out");
}

// Junk as fast as the loopback carries it, from a stranger's address (the
// launch's own ping among it) and from another port of the client's: a
// reader that reads the port once a frame, as the video sender does, hears
// each of the client's pings in turn.
TEST(MediaPort, AJunkFloodHidesNoneOfTheClientsPings) {
    auto port = open_port();
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->arm(launch_of("127.0.0.1")));
    const auto mark = port->claim();
    const std::string_view payload = text(sxtest::kPingPayload);
    auto stranger_junk = sxtest::junk_shapes(payload);
    stranger_junk.push_back(sxtest::ping_datagram(payload, 9));
    sxtest::UdpFlood stranger("127.0.0.2", {port->port()}, stranger_junk);
    sxtest::UdpFlood neighbour("127.0.0.1", {port->port()}, sxtest::junk_shapes(payload));

    std::atomic<std::uint32_t> heard{0};
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading) {
            port->drain();
            if (auto ping = port->newest_after(mark)) heard = ping->sequence;
            std::this_thread::sleep_for(16ms);
        }
    });
    const Sender client("127.0.0.1", *port);
    std::vector<std::uint32_t> missed;
    for (std::uint32_t seq = 1; seq <= 30; ++seq) {
        client.send(sxtest::ping_datagram(seq));
        if (!sxtest::wait_until([&] { return heard == seq; }, 10s, 5ms)) missed.push_back(seq);
        std::this_thread::sleep_for(50ms);
    }
    stranger.stop();
    neighbour.stop();
    reading = false;
    reader.join();
    EXPECT_TRUE(missed.empty()) << missed.size() << " pings unheard, the first " << missed[0];
    const double rate = stranger.rate() + neighbour.rate();
    RecordProperty("flood_per_second", static_cast<int>(rate));
    std::cout << "flood: " << static_cast<int>(rate) << " datagrams a second\n";
    EXPECT_GE(stranger.sent() + neighbour.sent(), 100'000u) << "too small a flood to tell";
}
