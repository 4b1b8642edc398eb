// The control server in process on UDP 47999 against clients on Debian's
// libenet, set up as Moonlight's (48 channels, MTU 900).
#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "client_messages.hpp"
#include "client_sealer.hpp"
#include "control_fixture.hpp"
#include "enet_client.hpp"
#include "gamestream/state/stream_flags.hpp"

namespace {

using namespace std::chrono_literals;
using namespace strevalix_host;
using control_test::Bytes;
using control_test::client_seal;
using control_test::test_key;
using strevalix::InputEvent;

using control_test::kCC;
const control::Scheme kLegacy{true, {control::NonceKind::Legacy16Seq{true}}, false, true};

using Client = control_test::EnetClient;

Bytes key_down(std::uint8_t code) {
    return Bytes{0x06, 0x02, 12, 0, 0, 0, 0, 8, 3, 0, 0, 0, 0x00, code, 0x00, 0x00};
}

using control_test::ControlChannel;
using control_test::eventually;

TEST_F(ControlChannel, ListensOnItsPortAndASecondServerCannotBind) {
    start();
    EXPECT_TRUE(logs_.saw("ENet control listening"));
    EXPECT_TRUE(logs_.saw("port=47999"));
    auto second = control::spawn(app_, {});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message().starts_with("bind control UDP 0.0.0.0:47999: "))
        << second.error().message();
}

// Nobody connects before a launch; then only sealed input reaches the
// injector, in order.
TEST_F(ControlChannel, SealedInputAfterLaunchOnly) {
    start();
    {
        Client early;
        EXPECT_FALSE(early.await(ENET_EVENT_TYPE_CONNECT, 1500ms));
        EXPECT_EQ(early.datagrams_received(), 0u);
    }
    launch();
    Client c;
    ASSERT_TRUE(c.await(ENET_EVENT_TYPE_CONNECT));
    c.send(key_down(0x43), 5);  // not sealed: ENet never takes it
    c.seal_send(key_down(0x41), kCC);
    c.seal_send(key_down(0x44), kCC);
    EXPECT_EQ(next_key_code(), 0x41u);
    EXPECT_EQ(next_key_code(), 0x44u);
    EXPECT_TRUE(logs_.saw("control: client connected"));
    EXPECT_EQ(logs_.count("control: GCM scheme locked in"), 1u);
}

TEST_F(ControlChannel, FrameRequestsReachTheSharedState) {
    start();
    launch();
    Client c;
    ASSERT_TRUE(c.await(ENET_EVENT_TYPE_CONNECT));
    c.seal_send(Bytes{0x02, 0x03, 0, 0}, kCC);
    EXPECT_TRUE(eventually([&] { return app_->idr_requested.load(); }));
    // The line follows the flag.
    EXPECT_TRUE(eventually([&] { return logs_.saw("control: IDR request → keyframe"); }));
    EXPECT_TRUE(logs_.saw("ty=0x0302"));
    Bytes rfi(20, 0);
    rfi[0] = 0x01, rfi[1] = 0x03, rfi[4] = 5, rfi[12] = 9;
    c.seal_send(rfi, kCC);
    rfi[4] = 6, rfi[12] = 7;
    c.seal_send(rfi, kCC);
    const auto range = [&] {
        std::lock_guard lock(app_->rfi_range.mutex);
        return app_->rfi_range.value;
    };
    EXPECT_TRUE(eventually([&] { return range() == std::pair<std::int64_t, std::int64_t>{6, 7}; }));
}

// Each connection finds its own client's sealing and counts its own failures.
// A message that does not open is never taken by ENet (its client resends
// it in vain), so each wrong one goes on a channel of its own.
TEST_F(ControlChannel, SchemesAndFailuresArePerConnection) {
    start();
    launch();
    Client a, b;
    ASSERT_TRUE(a.await(ENET_EVENT_TYPE_CONNECT));
    ASSERT_TRUE(b.await(ENET_EVENT_TYPE_CONNECT));
    b.start_sequence_at(10);
    control::Key wrong = test_key();
    wrong[5] ^= 0x80;
    a.send(client_seal(key_down(0x10), wrong, kCC, 100), 7);
    ASSERT_TRUE(eventually([&] { return logs_.count("fails=1") == 1; }));
    b.send(client_seal(key_down(0x11), wrong, kLegacy, 101), 7);
    ASSERT_TRUE(eventually([&] { return logs_.count("fails=1") == 2; }));
    a.seal_send(key_down(0x20), kCC);
    EXPECT_EQ(next_key_code(), 0x20u);
    b.seal_send(key_down(0x21), kLegacy);
    EXPECT_EQ(next_key_code(), 0x21u);
    a.seal_send(key_down(0x22), kCC);
    EXPECT_EQ(next_key_code(), 0x22u);
    EXPECT_EQ(logs_.count("control: GCM scheme locked in"), 2u);
}

TEST_F(ControlChannel, WrongKeyWarnsAtPowersOfTwo) {
    start();
    launch();
    Client c;
    ASSERT_TRUE(c.await(ENET_EVENT_TYPE_CONNECT));
    control::Key wrong = test_key();
    wrong[15] ^= 1;
    for (int i = 0; i < 9; ++i) c.seal_send(key_down(0x30), kCC, wrong);
    EXPECT_TRUE(eventually([&] { return logs_.saw("fails=8"); }));
    // Its ENet resends what never opened, and each resend fails again.
    for (const auto& line : logs_.lines()) {
        const auto at = line.find("fails=");
        if (line.find("control: GCM decrypt failed") == line.npos || at == line.npos) continue;
        EXPECT_TRUE(std::has_single_bit(std::stoul(line.substr(at + 6)))) << line;
    }
    EXPECT_TRUE(logs_.saw("fails=1"));
    EXPECT_FALSE(events_.receiver.recv_for(200ms));
}

// A connection that opens nothing is dropped once its deadline passes; one
// that sealed stays.
TEST_F(ControlChannel, SilentStrangerIsDropped) {
    start(1s);
    launch();
    Client sealer, stranger;
    ASSERT_TRUE(sealer.await(ENET_EVENT_TYPE_CONNECT));
    ASSERT_TRUE(stranger.await(ENET_EVENT_TYPE_CONNECT));
    sealer.seal_send(key_down(0x50), kCC);
    EXPECT_EQ(next_key_code(), 0x50u);
    stranger.send(key_down(0x51));
    EXPECT_TRUE(stranger.await(ENET_EVENT_TYPE_DISCONNECT, 10s));
    EXPECT_TRUE(logs_.saw("control: client dropped"));
    sealer.seal_send(key_down(0x52), kCC);
    EXPECT_EQ(next_key_code(), 0x52u);
}

// Without a usable uinput node the first pad fails once, with its ERROR; the
// pad messages after it try no further, and no rumble is sent.
TEST_F(ControlChannel, PadCreationFailsOnceWithoutUinput) {
    start();
    launch();
    Client c;
    ASSERT_TRUE(c.await(ENET_EVENT_TYPE_CONNECT));
    c.seal_send(control_test::pad_arrival(0, 1), kCC);
    c.seal_send(control_test::pad_state({.index = 0, .active = 0x1, .buttons = 0x1000}), kCC);
    c.seal_send(control_test::pad_state({.index = 1, .active = 0x3, .lx = 500}), kCC);
    c.seal_send(key_down(0x60), kCC);
    EXPECT_EQ(next_key_code(), 0x60u) << "the messages after the pads were handled";
    const std::string failed = "virtual gamepad creation failed — controller input disabled";
    std::size_t errors = 0;
    for (const auto& line : logs_.lines()) {
        if (line.find(failed) == std::string::npos) continue;
        ++errors;
        EXPECT_NE(line.find(" ERROR "), std::string::npos) << line;
        EXPECT_NE(line.find("open /nonexistent/uinput: "), std::string::npos) << line;
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_FALSE(c.receive(300ms)) << "no pad, no rumble";
}

// The connections do not own the streams: a client that leaves, or one
// that never proved itself, ends none of them, even with the host's ENet
// timing the connection out. The streams end when their pings stop.
TEST_F(ControlChannel, ConnectionsEndNoStream) {
    start(60s);
    launch();
    ASSERT_TRUE(raise_video(*app_) && raise_audio(*app_));
    {
        Client player, idle;
        ASSERT_TRUE(player.await(ENET_EVENT_TYPE_CONNECT));
        ASSERT_TRUE(idle.await(ENET_EVENT_TYPE_CONNECT));
        ASSERT_TRUE(eventually([&] {
            player.pump();
            idle.pump();
            return logs_.count("control: client connected") == 2;
        }));
        player.seal_send(key_down(0x41), kCC);
        EXPECT_EQ(next_key_code(), 0x41u);
        EXPECT_TRUE(player.leave());
    }
    // Both clients are gone without a word now; the host's ENet gives their
    // connections up once they stop acknowledging.
    EXPECT_TRUE(eventually([&] { return logs_.count("control: client disconnected") == 2; }, 60s));
    EXPECT_TRUE(app_->video_running && app_->audio_running);
}

}  // namespace
