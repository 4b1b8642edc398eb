// The control server against peers that hold no connect data, replay what
// they captured, leave handshakes half done or send packets far larger than
// any control message; and a launch that ends under a connected client.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "client_sealer.hpp"
#include "control_fixture.hpp"
#include "enet_client.hpp"
#include "enet_wire.hpp"
#include "gamestream/control/replay_window.hpp"

namespace {

using namespace std::chrono_literals;
using namespace strevalix_host;
using control_test::Bytes;
using control_test::client_seal;
using control_test::ControlChannel;
using control_test::eventually;
using control_test::kCC;
using control_test::kConnectData;
using control_test::test_key;
using Client = control_test::EnetClient;

// A key press; PAD zero bytes after it (ignored by the host) make it as long
// as a test needs.
Bytes padded_key(std::uint8_t code, std::size_t pad = 0) {
    Bytes m{0x06, 0x02, 12, 0, 0, 0, 0, 8, 3, 0, 0, 0, 0x00, code, 0x00, 0x00};
    m.resize(m.size() + pad, 0);
    return m;
}

Bytes sealed_key(std::uint8_t code, std::uint32_t seq, const control::Key& key = test_key()) {
    return client_seal(padded_key(code), key, kCC, seq);
}

const Bytes kKeyframeRequest{0x02, 0x03, 0x00, 0x00};

// A captured message sent again, from a second connection or from the
// client's own, acts on nothing: ENet never takes it. The replaying
// connection never becomes the current one, so nothing of it having opened,
// it is dropped at the silent deadline. Its drop also shows every replay
// was handled: the deadline pass runs only once the queued packets are.
TEST_F(ControlChannel, ReplayedMessagesActOnNothingAndTakeNothingOver) {
    start(1s);
    launch();
    Client client;
    ASSERT_TRUE(client.await(ENET_EVENT_TYPE_CONNECT));
    const Bytes key = sealed_key(0x10, 0);
    const Bytes idr = client_seal(kKeyframeRequest, test_key(), kCC, 1);
    client.send(key);
    client.send(idr);
    EXPECT_EQ(next_key_code(), 0x10u);
    ASSERT_TRUE(eventually([&] { return app_->idr_requested.exchange(false); }));

    Client replayer;
    ASSERT_TRUE(replayer.await(ENET_EVENT_TYPE_CONNECT));
    for (int i = 0; i < 3; ++i) {
        replayer.send(key, static_cast<std::uint8_t>(i));
        replayer.send(idr, static_cast<std::uint8_t>(i + 3));
    }
    client.send(key, 1);
    client.send(idr, 2);
    EXPECT_TRUE(replayer.await(ENET_EVENT_TYPE_DISCONNECT, 10s));
    EXPECT_TRUE(logs_.saw("control: client dropped, nothing it sent opened"));
    EXPECT_TRUE(logs_.saw("control: replayed or stale message dropped"));

    // The client's next message comes after its replays: they were handled.
    client.send(sealed_key(0x11, 2));
    EXPECT_EQ(next_key_code(), 0x11u);
    EXPECT_FALSE(app_->idr_requested.load());
    EXPECT_FALSE(events_.receiver.recv_for(0ms));
    EXPECT_EQ(logs_.count("control: GCM decrypt failed"), 0u) << "replays are never opened";
}

// Messages arrive on several channels, so the host may see them out of
// order: within the window each acts once; behind it, or seen, it does not.
TEST_F(ControlChannel, ReorderedMessagesWithinTheWindowAllAct) {
    start();
    launch();
    Client c;
    ASSERT_TRUE(c.await(ENET_EVENT_TYPE_CONNECT));
    const std::vector<std::uint32_t> across{3, 0, 2, 1};
    for (std::size_t i = 0; i < across.size(); ++i) {
        c.send(sealed_key(static_cast<std::uint8_t>(0x20 + across[i]), across[i]),
               static_cast<std::uint8_t>(1 + i));
    }
    std::vector<std::uint32_t> got;
    for (std::size_t i = 0; i < across.size(); ++i) got.push_back(next_key_code());
    std::ranges::sort(got);
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0x20, 0x21, 0x22, 0x23}));

    // One after the other: the first moves the window, the second lies just
    // behind it, the third is its last entry, the fourth was seen. What is
    // refused is never taken by ENet, so each goes on a channel of its own.
    constexpr std::uint32_t top = control::ReplayWindow::kSize + 70;
    const std::vector<std::uint32_t> seqs{top, top - control::ReplayWindow::kSize,
                                          top - control::ReplayWindow::kSize + 1, top, top + 1};
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        c.send(sealed_key(static_cast<std::uint8_t>(0x60 + i), seqs[i]),
               static_cast<std::uint8_t>(10 + i));
        EXPECT_TRUE(c.pump());
    }
    got.clear();
    for (int i = 0; i < 3; ++i) got.push_back(next_key_code());
    std::ranges::sort(got);
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0x60, 0x62, 0x64}));
    EXPECT_FALSE(events_.receiver.recv_for(300ms));
}

// CONNECTs from another address with the right data, and from the client's
// address with wrong data, draw no reply at all and hold no slot: more of
// them than the server has slots, still retrying, and the client connects.
TEST_F(ControlChannel, StrangersAndWrongDataTakeNoSlotAndDrawNoReply) {
    start();
    launch();
    std::vector<std::unique_ptr<Client>> strangers;
    for (int i = 0; i < 4; ++i)
        strangers.push_back(std::make_unique<Client>(kConnectData, "127.0.0.2"));
    for (std::uint32_t data : {0u, kConnectData + 1, kConnectData ^ 0x80000000u, 1u}) {
        strangers.push_back(std::make_unique<Client>(data));
    }
    const auto pump_all = [&] {
        for (auto& s : strangers) EXPECT_FALSE(s->pump());
    };
    const auto tried_until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < tried_until) {
        pump_all();
        std::this_thread::sleep_for(5ms);
    }
    Client real;
    bool connected = false;
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!connected && std::chrono::steady_clock::now() < limit) {
        pump_all();
        connected = real.pump();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(connected);
    for (const auto& s : strangers) EXPECT_EQ(s->datagrams_received(), 0u);
    EXPECT_TRUE(logs_.saw("control: connection attempt refused"));
    EXPECT_TRUE(logs_.saw("from=127.0.0.2"));
    real.send(sealed_key(0x40, 0));
    EXPECT_EQ(next_key_code(), 0x40u);
}

// Handshakes from the client's address with the right data that never
// finish hold their slots no longer than the handshake deadline: the
// client's CONNECTs find no slot while they are new, and its connection is
// made once they have given their slots back; its input acts.
TEST_F(ControlChannel, HalfOpenHandshakesGiveTheirSlotsBack) {
    // The launch is there before the thread starts: each handshake, sent
    // once, finds it followed.
    launch();
    start();
    std::vector<std::unique_ptr<control_test::RawPeer>> half;
    for (std::uint32_t i = 0; i < control::kMaxPeers; ++i) {
        half.push_back(std::make_unique<control_test::RawPeer>());
        half.back()->send(
            control_test::connect_datagram({.data = kConnectData, .connect_id = 100 + i}),
            control::kControlPort);
    }
    // Each is answered: the server took it into a slot.
    for (const auto& h : half) EXPECT_EQ(h->replies(20s), 1u);
    Client real;
    ASSERT_TRUE(real.await(ENET_EVENT_TYPE_CONNECT, 30s));
    EXPECT_EQ(logs_.count("control: half-open connection dropped"), control::kMaxPeers);
    EXPECT_FALSE(logs_.saw("control: slot taken back"));
    real.send(sealed_key(0x41, 0));
    EXPECT_EQ(next_key_code(real), 0x41u);
}

// No control message needs more than one datagram, so a packet in
// fragments is never assembled, whatever its size: 3 kB and 8 kB sealed keys
// never act (a sender of nothing else is dropped at the silent deadline), a
// 1 MB packet holds up no other client, and a sealed key that fills a
// datagram acts.
TEST_F(ControlChannel, OversizedPacketsAreNeverAssembled) {
    start(1s);
    launch();
    Client client, mid, big;
    ASSERT_TRUE(client.await(ENET_EVENT_TYPE_CONNECT));
    ASSERT_TRUE(mid.await(ENET_EVENT_TYPE_CONNECT));
    ASSERT_TRUE(big.await(ENET_EVENT_TYPE_CONNECT));
    big.send(Bytes(1 << 20, 0x01));
    mid.send(client_seal(padded_key(0x30, 8000), test_key(), kCC, 0));
    client.send(client_seal(padded_key(0x31, 3000), test_key(), kCC, 1), 1);
    client.send(client_seal(padded_key(0x32, 800), test_key(), kCC, 2));
    EXPECT_EQ(next_key_code(), 0x32u);
    EXPECT_TRUE(mid.await(ENET_EVENT_TYPE_DISCONNECT, 10s));
    EXPECT_TRUE(big.await(ENET_EVENT_TYPE_DISCONNECT, 10s));
    client.send(sealed_key(0x33, 3));
    EXPECT_EQ(next_key_code(), 0x33u) << "a key in fragments acted";
}

// Clearing or replacing the launch drops its connections and forgets its
// window; CONNECTs with the old connect data are refused after, and messages
// sealed for the old launch act on nothing.
TEST_F(ControlChannel, EndedLaunchDropsItsClientsAndItsMessages) {
    start();
    launch();
    Client first;
    ASSERT_TRUE(first.await(ENET_EVENT_TYPE_CONNECT));
    first.send(sealed_key(0x50, 0));
    EXPECT_EQ(next_key_code(), 0x50u);
    const Bytes old_message = sealed_key(0x51, 1);

    control::Key key2 = test_key();
    key2[0] ^= 0xFF;
    launch(key2, kConnectData + 7);  // a new launch replaces it
    EXPECT_TRUE(first.await(ENET_EVENT_TYPE_DISCONNECT));
    EXPECT_TRUE(
        eventually([&] { return logs_.saw("control: launch session changed, clients dropped"); }));

    Client stale;  // the old connect data
    EXPECT_FALSE(stale.await(ENET_EVENT_TYPE_CONNECT, 1500ms));
    EXPECT_EQ(stale.datagrams_received(), 0u);
    Client second(kConnectData + 7);
    ASSERT_TRUE(second.await(ENET_EVENT_TYPE_CONNECT));
    second.send(old_message, 3);             // never opens: a channel of its own
    second.send(sealed_key(0x52, 0, key2));  // the new key's window starts over
    EXPECT_EQ(next_key_code(), 0x52u);

    clear_launch();
    EXPECT_TRUE(second.await(ENET_EVENT_TYPE_DISCONNECT));
    Client after(kConnectData + 7);
    EXPECT_FALSE(after.await(ENET_EVENT_TYPE_CONNECT, 1500ms));
    EXPECT_FALSE(events_.receiver.recv_for(0ms));
}

}  // namespace
