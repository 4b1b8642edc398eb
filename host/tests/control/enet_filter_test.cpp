// What the datagram filter leaves ENet of a stranger's datagrams forged
// from the client's address, port, peer id and session: a fragment never
// reaches ENet (it would hold a sequence number of the client's and stall
// the channel behind it); an acknowledgement counts only when it names a
// command the host sent (any other would keep a departed client's
// connection alive), and every one a live client sends counts (else the
// host would give it up); bandwidth and throttle settings are acknowledged
// and change nothing.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>

#include "client_messages.hpp"
#include "client_sealer.hpp"
#include "control_fixture.hpp"
#include "enet_client.hpp"
#include "enet_wire.hpp"
#include "gamestream/control/datagram_filter.hpp"
#include "lossy_relay.hpp"

namespace {

using namespace std::chrono_literals;
using namespace strevalix_host;
using control_test::Bytes;
using control_test::kCC;
using strevalix::InputEvent;
using Client = control_test::EnetClient;
using Clock = std::chrono::steady_clock;

class ControlFilter : public control_test::ControlChannel {};

// A fragment of a reliable message, one of COUNT, that starts at RSEQ on
// CHANNEL.
void put_fragment_of(Bytes& out, std::uint8_t channel, std::uint16_t rseq, std::uint32_t count,
                     std::span<const std::uint8_t> data) {
    ENetProtocolSendFragment c{};
    c.header = control_test::command_header(
        ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | +ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE, channel,
        rseq);
    c.startSequenceNumber = htons(rseq);
    c.dataLength = htons(static_cast<std::uint16_t>(data.size()));
    c.fragmentCount = htonl(count);
    c.fragmentNumber = htonl(0);
    c.totalLength = htonl(static_cast<std::uint32_t>(count * data.size()));
    c.fragmentOffset = 0;
    control_test::put_command(out, c, data);
}

// Fragments forged on exactly the reliable sequence numbers the client
// sends next, on each channel it uses: the first of two (ENet would hold
// the number for a message that never completes, and the channel's every
// later message behind it) and a whole message of one fragment (ENet would
// take the number and drop the client's own message on it). Either way
// every one of the client's next 12 keys acts.
TEST_F(ControlFilter, ForgedFragmentsOnTheClientsNextNumbersStallNoChannel) {
    start();
    launch();
    control_test::ForgedUdp forger;
    ASSERT_TRUE(forger.ready()) << "no raw socket in this namespace";
    const Bytes payload = control_test::client_seal(control_test::key(true, 0x66),
                                                    control_test::test_key(), kCC, 9000);
    struct Kind {
        const char* name;
        std::uint32_t fragments;
    };
    for (const Kind kind : {Kind{"the first of two fragments", 2}, Kind{"a whole fragment", 1}}) {
        SCOPED_TRACE(kind.name);
        Client c;
        ASSERT_TRUE(c.await(ENET_EVENT_TYPE_CONNECT));
        c.start_sequence_at(kind.fragments == 2 ? 0 : 1000);
        const std::uint32_t first = kind.fragments == 2 ? 0 : 1000;
        c.seal_send(control_test::key(true, 0x30), kCC);
        ASSERT_EQ(next_key_code(), 0x30u);
        ASSERT_TRUE(c.settle());
        const ENetPeer& peer = c.peer();
        for (std::uint8_t channel = 0; channel < 3; ++channel) {
            Bytes d = control_test::peer_header(peer.outgoingPeerID, peer.outgoingSessionID);
            const std::uint16_t next = peer.channels[channel].outgoingReliableSequenceNumber;
            for (std::uint16_t ahead = 1; ahead <= 4; ++ahead) {
                put_fragment_of(d, channel, static_cast<std::uint16_t>(next + ahead),
                                kind.fragments, payload);
            }
            forger.send(d, c.local_port(), control::kControlPort);
        }
        std::uint32_t seq = first + 1;
        for (std::uint8_t round = 0; round < 4; ++round) {
            for (std::uint8_t channel = 0; channel < 3; ++channel) {
                const auto code = static_cast<std::uint8_t>(0x40 + seq - first);
                c.send(control_test::client_seal(control_test::key(true, code),
                                                 control_test::test_key(), kCC, seq),
                       channel);
                ++seq;
            }
        }
        std::vector<InputEvent> got;
        const auto end = Clock::now() + 20s;
        while (got.size() < 12 && Clock::now() < end) {
            c.pump();
            while (auto ev = events_.receiver.recv_for(5ms)) got.push_back(*ev);
        }
        EXPECT_EQ(got.size(), 12u) << "a forged fragment held one of the client's numbers";
        EXPECT_TRUE(c.settle());
    }
}

// A client on a slow link (what the host sends arrives 700 ms late, so its
// ENet resends and the acknowledgements name earlier sendings) that answers
// everything: every one of its acknowledgements counts, the host's pings
// among them, so it keeps its connection idle past ENet's longest time-out
// (30 s), and its input still acts.
TEST_F(ControlFilter, ALiveClientsAcknowledgementsKeepItsConnectionOnASlowLink) {
    start();
    launch();
    control_test::LossyRelay relay({}, 0, 700ms);
    Client c(control_test::kConnectData, "127.0.0.1", relay.port());
    ASSERT_TRUE(c.await(ENET_EVENT_TYPE_CONNECT, 10s));
    c.seal_send(control_test::key(true, 0x30), kCC);
    ASSERT_EQ(next_key_code(), 0x30u);
    const auto until = Clock::now() + 35s;
    while (Clock::now() < until && !logs_.saw("control: client disconnected")) {
        c.pump();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(logs_.saw("control: client disconnected"))
        << "the host gave up a client that answered everything";
    c.seal_send(control_test::key(true, 0x31), kCC);
    EXPECT_EQ(next_key_code(c), 0x31u) << "the client's key never acted";
}

// An ENet server host of the test's own on an ephemeral loopback port whose
// datagrams go through the filter as the control server's do (every message
// admitted; a datagram for no peer goes on as ENet's CONNECT), so that the
// test can read what ENet made of them.
class FilteredHost {
  public:
    FilteredHost() {
        ENetAddress a{};
        enet_address_set_host_ip(&a, "127.0.0.1");
        host_ = enet_host_create(&a, 1, control::kChannels, 0, 0);
        if (host_) host_->intercept = &FilteredHost::intercept;
    }
    ~FilteredHost() {
        if (host_) enet_host_destroy(host_);
    }
    FilteredHost(const FilteredHost&) = delete;
    FilteredHost& operator=(const FilteredHost&) = delete;

    bool made() const { return host_ != nullptr; }
    // Every datagram the host's socket has received.
    std::uint32_t received() const { return host_->totalReceivedPackets; }
    // Whether ENet gave the connection up.
    bool gone() const { return gone_; }
    // Connected, nothing the host sent waits for an acknowledgement, and
    // the host has announced its bandwidth (its first throttle pass since
    // the connection).
    bool settled() const {
        return peer_ && !host_->recalculateBandwidthLimits &&
               enet_list_begin(&peer_->sentReliableCommands) ==
                   enet_list_end(&peer_->sentReliableCommands) &&
               enet_list_begin(&peer_->outgoingCommands) == enet_list_end(&peer_->outgoingCommands);
    }
    std::uint16_t port() const { return host_->address.port; }
    // Services the host without waiting; the connected peer, once there.
    ENetPeer* pump() {
        ENetEvent ev{};
        while (enet_host_service(host_, &ev, 0) > 0) {
            if (ev.type == ENET_EVENT_TYPE_CONNECT) peer_ = ev.peer;
            if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
                peer_ = nullptr;
                gone_ = true;
            }
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
        }
        return peer_;
    }

  private:
    static int intercept(ENetHost* host, ENetEvent* /*event*/) {
        if (host->receivedDataLength < 2) return 1;
        const std::uint16_t word =
            static_cast<std::uint16_t>(host->receivedData[0] << 8 | host->receivedData[1]);
        const auto id = static_cast<std::uint16_t>(
            word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK));
        if (id == ENET_PROTOCOL_MAXIMUM_PEER_ID) return 0;
        ENetPeer* peer = control::addressed_peer(*host);
        const auto admit_all = [](const control::SendCommand&) { return true; };
        return peer && control::filter_for_peer(*host, *peer, admit_all) ? 0 : 1;
    }

    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    bool gone_ = false;
};

// Nothing the client sent waits for an acknowledgement.
bool all_acknowledged(const ENetPeer& p) {
    return enet_list_begin(&p.sentReliableCommands) == enet_list_end(&p.sentReliableCommands) &&
           enet_list_begin(&p.outgoingCommands) == enet_list_end(&p.outgoingCommands);
}

// What a bandwidth or throttle setting would change of the host's peer.
struct PeerSettings {
    enet_uint32 incoming = 0, outgoing = 0, window = 0, interval = 0, acceleration = 0,
                deceleration = 0;
    explicit PeerSettings(const ENetPeer& p)
        : incoming(p.incomingBandwidth),
          outgoing(p.outgoingBandwidth),
          window(p.windowSize),
          interval(p.packetThrottleInterval),
          acceleration(p.packetThrottleAcceleration),
          deceleration(p.packetThrottleDeceleration) {}
    bool operator==(const PeerSettings&) const = default;
};

// Bandwidth and throttle settings, the client's own ENet's (it announces
// its bandwidth once connected) and a stranger's in its name, are
// acknowledged, so the client's ENet has nothing left waiting, and leave
// the host's peer as the handshake made it: no window shrunk to a few
// kilobytes, no throttle.
TEST_F(ControlFilter, BandwidthAndThrottleSettingsAreAcknowledgedWithoutEffect) {
    static const int enet_ready = enet_initialize();
    ASSERT_EQ(enet_ready, 0);
    control_test::ForgedUdp forger;
    ASSERT_TRUE(forger.ready()) << "no raw socket in this namespace";
    FilteredHost host;
    ASSERT_TRUE(host.made());
    Client c(control_test::kConnectData, "127.0.0.1", host.port());
    const auto until = [&](const std::function<bool()>& done) {
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end) {
            host.pump();
            c.pump();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    ASSERT_TRUE(until([&] { return host.pump() != nullptr && c.pump(); }));
    ENetPeer& peer = *host.pump();
    const PeerSettings before(peer);
    EXPECT_TRUE(until([&] { return all_acknowledged(c.peer()); }))
        << "the client's bandwidth announcement went unacknowledged";

    Bytes settings = control_test::peer_header(c.peer().outgoingPeerID, c.peer().outgoingSessionID);
    control_test::put_bandwidth_limit(settings, 40);
    control_test::put_throttle(settings, 41);
    // The client is left alone meanwhile, so that every datagram the host
    // receives is a forged one; ENet handles each as it receives it.
    const auto received = host.received();
    constexpr int kForged = 5;
    for (int i = 0; i < kForged; ++i) forger.send(settings, c.local_port(), host.port());
    const auto end = Clock::now() + 10s;
    while (host.received() < received + kForged && Clock::now() < end) {
        host.pump();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(host.received(), received + kForged) << "the forged datagrams never arrived";
    EXPECT_TRUE(PeerSettings(peer) == before)
        << "window " << before.window << " → " << peer.windowSize << ", incoming bandwidth "
        << before.incoming << " → " << peer.incomingBandwidth << ", throttle interval "
        << before.interval << " → " << peer.packetThrottleInterval;
    EXPECT_TRUE(until([&] { return all_acknowledged(c.peer()); }));
    EXPECT_TRUE(c.connected());
}

// The client connects, both ends settle, and the client falls silent, as
// one whose machine went away does; a stranger goes on acknowledging in its
// name, commands the host never sent, each stamped with a sent time of a
// moment ago (ENet keeps the time of this process). ENet would take any
// acknowledgement for a sign of life and never even ask the client again;
// the filter lets none of these through, so ENet's own time-out (at most
// 30 s of unanswered resends) gives the connection up.
TEST_F(ControlFilter, AStrangersAcknowledgementsKeepNoDepartedClient) {
    static const int enet_ready = enet_initialize();
    ASSERT_EQ(enet_ready, 0);
    control_test::ForgedUdp forger;
    ASSERT_TRUE(forger.ready()) << "no raw socket in this namespace";
    FilteredHost host;
    ASSERT_TRUE(host.made());
    Client c(control_test::kConnectData, "127.0.0.1", host.port());
    const auto end = Clock::now() + 10s;
    for (bool settled = false; !settled && Clock::now() < end;) {
        host.pump();
        settled = c.pump() && all_acknowledged(c.peer()) && host.settled();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(host.settled()) << "the connection never settled";
    // From here on the client's ENet is never serviced.
    const std::uint16_t peer_id = c.peer().outgoingPeerID;
    const std::uint8_t session = c.peer().outgoingSessionID;
    const auto limit = Clock::now() + 60s;
    while (!host.gone() && Clock::now() < limit) {
        Bytes acks = control_test::peer_header(peer_id, session);
        const auto now = static_cast<std::uint16_t>(enet_time_get());
        for (std::uint16_t rseq = 1; rseq <= 4; ++rseq) {
            control_test::put_ack(acks, 7, rseq, static_cast<std::uint16_t>(now - 5));
        }
        forger.send(acks, c.local_port(), host.port());
        for (const auto next = Clock::now() + 100ms; Clock::now() < next && !host.gone();) {
            host.pump();
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_TRUE(host.gone()) << "the stranger's acknowledgements kept the departed client's "
                                "connection";
}

}  // namespace
