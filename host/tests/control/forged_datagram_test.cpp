// What reaches the control server's ENet of a client's connection: a key-up
// that a lossy link drops twice still acts once ENet resends it behind
// hundreds of newer messages; datagrams a stranger forges from the client's
// address, over its whole port range and every peer id and session, end
// nothing and cost the client no message; connections from the client's
// address that never open a message cannot keep the client out; and a
// device that copies the connect data of the client's CONNECT cannot keep
// its connection from acting.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "client_messages.hpp"
#include "client_sealer.hpp"
#include "control_fixture.hpp"
#include "enet_client.hpp"
#include "enet_wire.hpp"
#include "lossy_relay.hpp"

namespace {

using namespace std::chrono_literals;
using namespace strevalix_host;
using control_test::Bytes;
using control_test::client_seal;
using control_test::ControlChannel;
using control_test::kCC;
using control_test::kConnectData;
using control_test::test_key;
using strevalix::InputEvent;
using Client = control_test::EnetClient;

Bytes sealed(const control_test::Message& m, std::uint32_t seq) {
    return client_seal(m, test_key(), kCC, seq);
}

// The events that reach the injector while CLIENT is serviced (so that its
// ENet resends what was lost), until DONE says so or TIMEOUT passes.
template <class Done>
std::vector<InputEvent> collect(Client& client, strevalix_host::chan::Receiver<InputEvent>& events,
                                Done done, std::chrono::milliseconds timeout = 15s) {
    std::vector<InputEvent> got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done(got) && std::chrono::steady_clock::now() < end) {
        client.pump();
        while (auto ev = events.recv_for(5ms)) got.push_back(*ev);
    }
    return got;
}

// A key-up lost twice on its way is resent by ENet after the mouse's
// channel has delivered 200 newer messages: it still acts, once, after
// them. Every number, replayed on any channel of either connection, then
// acts on nothing.
TEST_F(ControlChannel, AKeyUpLostTwiceActsBehindHundredsOfNewerMessages) {
    start();
    launch();
    const Bytes key_up = sealed(control_test::key(false, 0x41), 1);
    control_test::LossyRelay relay(key_up, 2);
    Client c(kConnectData, "127.0.0.1", relay.port());
    ASSERT_TRUE(c.await(ENET_EVENT_TYPE_CONNECT));
    constexpr std::uint32_t kMoves = 200;
    std::vector<Bytes> sent{sealed(control_test::key(true, 0x41), 0), key_up};
    c.send(sent[0], 1);
    c.send(key_up, 1);
    for (std::uint32_t i = 0; i < kMoves; ++i) {
        sent.push_back(sealed(control_test::move_by(1, 0), 2 + i));
        c.send(sent.back(), 2);
    }
    const auto is_up = [](const InputEvent& e) { return e.kind == InputEvent::KeyUp; };
    const auto got = collect(c, events_.receiver, [&](const std::vector<InputEvent>& g) {
        return std::ranges::any_of(g, is_up) && g.size() >= 2 + kMoves;
    });
    EXPECT_EQ(relay.dropped(), 2);
    ASSERT_EQ(got.size(), 2 + kMoves) << "the key-up never acted";
    EXPECT_EQ(got.front().kind, InputEvent::KeyDown);
    const auto up = std::ranges::find_if(got, is_up);
    ASSERT_NE(up, got.end());
    EXPECT_EQ(up->a, 0x41u);
    EXPECT_GE(std::count_if(got.begin(), up,
                            [](const InputEvent& e) { return e.kind == InputEvent::MouseMove; }),
              100)
        << "the resend did not come behind the newer messages";

    // Replays: each number on channels of its own, from the client and from
    // a second connection; then one new key, the only thing that acts.
    Client second;
    ASSERT_TRUE(second.await(ENET_EVENT_TYPE_CONNECT));
    for (std::size_t i = 0; i < sent.size(); i += 37) {
        c.send(sent[i], static_cast<std::uint8_t>(3 + i % 5));
        second.send(sent[i], static_cast<std::uint8_t>(i % 4));
    }
    second.send(key_up, 9);
    c.send(sealed(control_test::key(true, 0x42), 2 + kMoves), 10);
    const auto after = collect(c, events_.receiver, [](const std::vector<InputEvent>& g) {
        return !g.empty() && g.back().kind == InputEvent::KeyDown && g.back().a == 0x42;
    });
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.size(), 1u) << "a replay acted";
    second.pump();
    EXPECT_FALSE(events_.receiver.recv_for(300ms));
    EXPECT_TRUE(logs_.saw("control: replayed or stale message dropped"));
}

// On a slow link the host's ENet resends its handshake reply before the
// client's acknowledgement of the first copy comes back: that late
// acknowledgement still completes the connection, well inside the
// half-open deadline, and the client's input acts.
TEST_F(ControlChannel, AnAcknowledgementOfAnEarlierSendingCounts) {
    start();
    launch();
    // Longer than ENet's first resend timeout (500 ms) and than the gap to
    // its second, so that no acknowledgement names the latest sending.
    control_test::LossyRelay relay({}, 0, 1200ms);
    Client c(kConnectData, "127.0.0.1", relay.port());
    ASSERT_TRUE(c.await(ENET_EVENT_TYPE_CONNECT));
    c.send(sealed(control_test::key(true, 0x41), 0), 1);
    const auto got =
        collect(c, events_.receiver, [](const std::vector<InputEvent>& g) { return !g.empty(); });
    ASSERT_EQ(got.size(), 1u) << "the connection never completed";
    EXPECT_EQ(got.front().kind, InputEvent::KeyDown);
    EXPECT_FALSE(logs_.saw("control: half-open connection dropped"));
}

// The header word of a datagram for peer PEER in SESSION, and the commands
// a stranger may put after it: DISCONNECTs both ways, junk, and ENet's
// bookkeeping (messages that do not open, on the channels' next sequence
// numbers, unreliable and unsequenced ones far ahead, fragments,
// acknowledgements, bandwidth and throttle settings).
//
// Their sent time is the client's own clock. The server acknowledges what
// it keeps of them (a DISCONNECT as a PING) with the time they carry, and
// the client's ENet takes the acknowledgement's age as a round trip: a time
// far from its clock stretches its estimate, and with it the wait before a
// resend, to a minute. The server cannot keep a stranger from that (the
// stranger may as well write to the client in the server's name); what the
// sweep shows is what the server keeps of the connection.
std::vector<Bytes> forged_datagrams(std::uint16_t peer, std::uint8_t session, std::mt19937& rng) {
    const auto now = static_cast<std::uint16_t>(enet_time_get());
    using namespace control_test;
    std::vector<Bytes> out;
    const Bytes fake = client_seal(key(true, 0x66), test_key(), kCC, 5000);
    Bytes wrong = fake;
    wrong[10] ^= 0x01;  // the tag no longer matches
    for (const bool reliable : {true, false}) {
        Bytes d = peer_header(peer, session, reliable, now);
        put_disconnect(d, reliable);
        out.push_back(std::move(d));
    }
    Bytes junk(2 + rng() % 40);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    junk[0] = static_cast<std::uint8_t>((junk[0] & 0xF0) | (peer >> 8 & 0x0F));
    junk[1] = static_cast<std::uint8_t>(peer);
    out.push_back(junk);
    Bytes book = peer_header(peer, session, true, now);
    for (std::uint16_t rseq = 1; rseq <= 3; ++rseq) put_send_reliable(book, 0, rseq, wrong);
    put_send_reliable(book, 1, 1, wrong);
    put_send_unreliable(book, 2, 60000, wrong);
    put_send_unsequenced(book, 3, 30000, wrong);
    put_fragment(book, 4, 1, wrong);
    put_ack(book, 0xFF, 1, 0x1234);
    out.push_back(std::move(book));
    Bytes settings = peer_header(peer, session, true, now);
    put_bandwidth_limit(settings, 2);
    put_throttle(settings, 3);
    out.push_back(std::move(settings));
    return out;
}

// A sweep over the client's port range, every peer id and session, with
// forged DISCONNECTs and junk: the connection stays and every key the
// client sends after (on the channels the forged messages named) acts, in
// order. The client's own DISCONNECT is acknowledged at once and ends
// nothing on the server either.
TEST_F(ControlChannel, ForgedDatagramsFromTheClientsAddressEndNothing) {
    start();
    launch();
    control_test::ForgedUdp forger;
    ASSERT_TRUE(forger.ready()) << "no raw socket in this namespace";
    Client c;
    ASSERT_TRUE(c.await(ENET_EVENT_TYPE_CONNECT));
    c.seal_send(control_test::key(true, 0x30), kCC);
    ASSERT_EQ(next_key_code(c), 0x30u);
    const std::uint16_t port = c.local_port();
    std::mt19937 rng(82);
    std::size_t forged = 0;
    for (int from = std::max(49152, port - 400); from <= std::min(65535, port + 400); ++from) {
        for (std::uint16_t peer = 0; peer < control::kMaxPeers; ++peer) {
            for (std::uint8_t session = 0; session < 4; ++session) {
                for (const auto& d : forged_datagrams(peer, session, rng)) {
                    forger.send(d, static_cast<std::uint16_t>(from), control::kControlPort);
                    ++forged;
                }
            }
        }
        c.pump();
    }
    EXPECT_GT(forged, 15000u);
    for (std::uint8_t k = 0; k < 5; ++k) {
        c.send(sealed(control_test::key(true, static_cast<std::uint8_t>(0x40 + k)), 1 + k), k);
    }
    const auto got = collect(c, events_.receiver,
                             [](const std::vector<InputEvent>& g) { return g.size() >= 5; });
    std::vector<std::uint32_t> codes;
    for (const auto& e : got) codes.push_back(e.a);
    std::ranges::sort(codes);
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{0x40, 0x41, 0x42, 0x43, 0x44}));
    EXPECT_TRUE(c.connected());
    // Everything the client's ENet sent is acknowledged, the bandwidth it
    // announced after connecting included. What the sweep crowded out of the
    // server's queue comes again as ENet resends it, each time later: on a
    // busy machine that takes seconds, and a starved one a minute.
    EXPECT_TRUE(c.settle(90s)) << c.pending();
    EXPECT_FALSE(logs_.saw("control: client disconnected"));

    EXPECT_TRUE(c.leave()) << "the client's own DISCONNECT went unacknowledged";
    c.pump();
    EXPECT_FALSE(logs_.saw("control: client disconnected"));
}

// Messages forged on exactly the sequence numbers the client sends next
// (and every other bit of ENet's bookkeeping for its peer) take none of
// them: the client's next messages on those channels all act.
TEST_F(ControlChannel, ForgedMessagesUseUpNoNumberTheClientSendsNext) {
    start();
    launch();
    control_test::ForgedUdp forger;
    ASSERT_TRUE(forger.ready()) << "no raw socket in this namespace";
    Client c;
    ASSERT_TRUE(c.await(ENET_EVENT_TYPE_CONNECT));
    c.seal_send(control_test::key(true, 0x30), kCC);
    ASSERT_EQ(next_key_code(), 0x30u);
    ASSERT_TRUE(c.settle());
    const ENetPeer& peer = c.peer();
    const Bytes wrong_key = client_seal(
        control_test::key(true, 0x66),
        [] {
            auto k = test_key();
            k[0] ^= 1;
            return k;
        }(),
        kCC, 1);
    for (std::uint8_t channel = 0; channel < 3; ++channel) {
        Bytes d = control_test::peer_header(peer.outgoingPeerID, peer.outgoingSessionID);
        const std::uint16_t next = peer.channels[channel].outgoingReliableSequenceNumber;
        for (std::uint16_t ahead = 1; ahead <= 4; ++ahead) {
            control_test::put_send_reliable(d, channel, static_cast<std::uint16_t>(next + ahead),
                                            wrong_key);
        }
        forger.send(d, c.local_port(), control::kControlPort);
    }
    std::uint32_t seq = 1;
    for (std::uint8_t round = 0; round < 4; ++round) {
        for (std::uint8_t channel = 0; channel < 3; ++channel) {
            c.send(sealed(control_test::key(true, static_cast<std::uint8_t>(0x50 + seq)), seq),
                   channel);
            ++seq;
        }
    }
    const auto got = collect(c, events_.receiver,
                             [](const std::vector<InputEvent>& g) { return g.size() >= 12; });
    EXPECT_EQ(got.size(), 12u) << "a forged message took one of the client's numbers";
    EXPECT_TRUE(c.settle());
}

// Four connections from the client's address that know the connect data
// and never open a message hold every slot, each through its first moments.
// Then the client's CONNECT takes the slot of the oldest, long before their
// silent deadline, and its input acts; the other three keep theirs, as a
// message each sends then shows.
TEST_F(ControlChannel, NeverOpenedConnectionsCannotKeepTheClientOut) {
    start(60s);
    launch();
    std::vector<std::unique_ptr<Client>> squatters;
    for (std::size_t i = 0; i < control::kMaxPeers; ++i) {
        squatters.push_back(std::make_unique<Client>());
        ASSERT_TRUE(squatters.back()->await(ENET_EVENT_TYPE_CONNECT));
        squatters.back()->start_sequence_at(static_cast<std::uint32_t>(100 * (i + 1)));
        // Apart in time, so that each is older than the next.
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(control_test::eventually([&] {
        for (auto& s : squatters) s->pump();
        return logs_.count("control: client connected") == control::kMaxPeers;
    }));
    Client real;
    bool connected = false;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!connected && std::chrono::steady_clock::now() < limit) {
        for (auto& s : squatters) s->pump();
        connected = real.connected();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(connected) << "the client found no slot";
    EXPECT_EQ(logs_.count("control: slot taken back from a connection that never opened"), 1u);
    real.seal_send(control_test::key(true, 0x60), kCC);
    EXPECT_EQ(next_key_code(real), 0x60u);
    for (std::size_t i = 0; i < squatters.size(); ++i) {
        squatters[i]->seal_send(control_test::key(true, static_cast<std::uint8_t>(0x70 + i)), kCC);
    }
    const auto got = collect(*squatters.back(), events_.receiver,
                             [](const std::vector<InputEvent>& g) { return g.size() >= 3; });
    std::vector<std::uint32_t> codes;
    for (const auto& e : got) codes.push_back(e.a);
    std::ranges::sort(codes);
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{0x71, 0x72, 0x73}))
        << "the slot taken back was not the oldest's";
    EXPECT_FALSE(logs_.saw("control: client dropped"));
}

// What a device that sees the client's traffic (shared Wi-Fi) can do with
// the connect data of its CONNECT: send CONNECTs carrying it from the
// client's address, from ports of its own, at 1,000 a second.
class ConnectFlood {
  public:
    explicit ConnectFlood(std::uint32_t data) : data_(data), thread_([this] { run(); }) {}
    ~ConnectFlood() {
        stop_ = true;
        thread_.join();
    }
    std::size_t sent() const { return sent_; }

  private:
    void run() {
        control_test::ForgedUdp forger;
        std::mt19937 rng(data_);
        auto datagram = control_test::connect_datagram({.data = data_});
        const std::size_t id_at =
            sizeof(ENetProtocolHeader) + offsetof(ENetProtocolConnect, connectID);
        auto next = std::chrono::steady_clock::now();
        std::uint16_t port = 20000;
        while (!stop_) {
            // Ten every 10 ms; one that falls behind catches up, 50 at a time.
            for (int i = 0; i < 10; ++i) {
                const auto id = static_cast<std::uint32_t>(rng());
                std::memcpy(datagram.data() + id_at, &id, sizeof id);
                forger.send(datagram, port, control::kControlPort);
                port = port == 40000 ? 20000 : static_cast<std::uint16_t>(port + 1);
                ++sent_;
            }
            next = std::max(next + 10ms, std::chrono::steady_clock::now() - 50ms);
            std::this_thread::sleep_until(next);
        }
    }
    const std::uint32_t data_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

// Five connects of the client, each of a launch of its own, while such a
// device floods from the moment the client's CONNECT is on its way: each
// connection keeps its slot through its handshake and until its first
// message opens, then for good, however long the flood goes on; the lines
// the flood writes stay few.
TEST_F(ControlChannel, ACopiedConnectDataNeverKeepsTheClientsConnectionsFromActing) {
    {
        control_test::ForgedUdp probe;
        ASSERT_TRUE(probe.ready()) << "no raw socket in this namespace";
    }
    std::size_t flooded = 0;
    std::uint32_t data = kConnectData;
    // The launch is there before the thread starts: the client's first
    // CONNECT finds it followed.
    launch(test_key(), data);
    start();
    for (std::uint8_t round = 0; round < 5; ++round) {
        SCOPED_TRACE(static_cast<int>(round));
        if (round > 0) {
            data = kConnectData + 7919u * round;
            launch(test_key(), data);
            // The previous round's client is dropped once the thread follows
            // the new launch.
            ASSERT_TRUE(control_test::eventually(
                [&] {
                    return logs_.count("control: launch session changed, clients dropped") == round;
                },
                20s));
        }
        Client c(data);
        c.pump();  // its CONNECT is on its way
        ConnectFlood flood(data);
        ASSERT_TRUE(control_test::eventually([&] { return c.connected(); }, 20s))
            << "the client found no slot";
        // Serviced all along, as the client library's receive thread does.
        c.seal_send(control_test::key(true, 0x20), kCC);
        const auto first = collect(c, events_.receiver,
                                   [](const std::vector<InputEvent>& g) { return !g.empty(); });
        ASSERT_EQ(first.size(), 1u) << "the client's first message never acted";
        EXPECT_EQ(first.front().a, 0x20u);
        // Past its first moments, and flooded on.
        const auto until = std::chrono::steady_clock::now() + control::kFirstMessageMoment + 1s;
        while (std::chrono::steady_clock::now() < until) {
            c.pump();
            std::this_thread::sleep_for(10ms);
        }
        c.seal_send(control_test::key(true, 0x21), kCC);
        const auto got = collect(c, events_.receiver,
                                 [](const std::vector<InputEvent>& g) { return !g.empty(); });
        ASSERT_EQ(got.size(), 1u) << "the client's connection lost its slot";
        EXPECT_EQ(got.front().a, 0x21u);
        flooded += flood.sent();
    }
    EXPECT_GE(flooded, 5u * 2000u);
    EXPECT_TRUE(logs_.saw("control: connection attempt refused, no slot may be taken"));
    EXPECT_LT(logs_.count("control:"), 200u) << "the flood's lines are not limited";
}

}  // namespace
