// The control server in process on UDP 47999 against clients on Debian's
// libenet, set up as Moonlight's (48 channels, MTU 900).
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "client_messages.hpp"
#include "client_sealer.hpp"
#include "enet_client.hpp"
#include "gamestream/control.hpp"
#include "log_capture.hpp"
#include "util/channel.hpp"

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

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

class ControlChannel : public ::testing::Test {
  protected:
    void start(std::chrono::steady_clock::duration seal_deadline = 10s) {
        static const int enet_ready = enet_initialize();
        ASSERT_EQ(enet_ready, 0);
        control::ControlOptions options;
        options.input = inject::InputSender(events_.sender);
        options.pad_device = "/nonexistent/uinput";
        options.seal_deadline = seal_deadline;
        auto thread = control::spawn(app_, options);
        ASSERT_TRUE(thread) << thread.error().message();
        thread_.emplace(std::move(*thread));
    }
    void TearDown() override {
        if (!thread_) return;
        thread_->request_stop();
        EXPECT_TRUE(thread_->wait_for(5s));
    }
    void launch(const control::Key& key = test_key()) {
        std::lock_guard lock(app_->launch_session.mutex);
        LaunchSession session;
        session.rikey = key;
        app_->launch_session.value = session;
    }
    std::uint32_t next_key_code() {
        auto ev = events_.receiver.recv_for(5s);
        if (!ev) return 0;
        EXPECT_EQ(ev->kind, InputEvent::KeyDown);
        return ev->a;
    }

    sxtest::LogCapture logs_;
    std::shared_ptr<AppState> app_ = std::make_shared<AppState>();
    chan::Pair<InputEvent> events_ = chan::unbounded<InputEvent>();
    std::optional<control::ControlThread> thread_;
};

TEST_F(ControlChannel, ListensOnItsPortAndASecondServerCannotBind) {
    start();
    EXPECT_TRUE(logs_.saw("ENet control listening"));
    EXPECT_TRUE(logs_.saw("port=47999"));
    auto second = control::spawn(app_, {});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message().starts_with("bind control UDP: "))
        << second.error().message();
}

// Only sealed input of a launched session reaches the injector, in order.
TEST_F(ControlChannel, SealedInputAfterLaunchOnly) {
    start();
    Client c;
    ASSERT_TRUE(c.await(ENET_EVENT_TYPE_CONNECT));
    c.seal_send(key_down(0x42), kCC);  // no session yet
    ASSERT_TRUE(c.settle());
    launch();
    c.send(key_down(0x43));  // not sealed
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
TEST_F(ControlChannel, SchemesAndFailuresArePerConnection) {
    start();
    launch();
    Client a, b;
    ASSERT_TRUE(a.await(ENET_EVENT_TYPE_CONNECT));
    ASSERT_TRUE(b.await(ENET_EVENT_TYPE_CONNECT));
    control::Key wrong = test_key();
    wrong[5] ^= 0x80;
    a.seal_send(key_down(0x10), kCC, wrong);
    ASSERT_TRUE(eventually([&] { return logs_.count("control: GCM decrypt failed") == 1; }));
    b.seal_send(key_down(0x11), kLegacy, wrong);
    ASSERT_TRUE(eventually([&] { return logs_.count("control: GCM decrypt failed") == 2; }));
    EXPECT_EQ(logs_.count("fails=1"), 2u);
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
    EXPECT_EQ(logs_.count("control: GCM decrypt failed"), 4u);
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

}  // namespace
