// The control server driving a real uinput pad in the guest of
// scripts/vm-run: a libenet client's sealed arrival and state make the Xbox
// 360 pad, libevdev reads the state back and plays a rumble effect on it,
// and the client opens the rumble the server seals back.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "../pads/evdev_node.hpp"
#include "client_messages.hpp"
#include "client_sealer.hpp"
#include "enet_client.hpp"
#include "gamestream/control/control.hpp"
#include "util/channel.hpp"

namespace {

using namespace std::chrono_literals;
using namespace strevalix_host;
using control_test::Bytes;
using control_test::client_open;
using control_test::test_key;
using strevalix::InputEvent;
namespace gb = strevalix::gamepad_button;

using control_test::kCC;
// The host seals with its own marker and the client's second byte.
const control::Scheme kHostHC{false, {control::NonceKind::V2{false, {'H', 'C'}}}, true, false};

struct Ev {
    std::uint16_t type, code;
    std::int32_t value;
    bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Ev& e) {
    return os << "{" << e.type << "," << e.code << "," << e.value << "}";
}

std::uint16_t le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

TEST(ControlPadsInGuest, SealedPadMessagesDriveThePadAndItsRumbleComesBackSealed) {
    ASSERT_EQ(enet_initialize(), 0);
    auto app = std::make_shared<AppState>();
    {
        std::lock_guard lock(app->launch_session.mutex);
        app->launch_session.value = control_test::test_launch();
    }
    auto keys = chan::unbounded<InputEvent>();
    control::ControlOptions options;  // the real uinput node
    options.input = inject::InputSender(keys.sender);
    auto thread = control::spawn(app, options);
    ASSERT_TRUE(thread) << thread.error().message();
    struct StopOnExit {
        control::ControlThread& t;
        ~StopOnExit() {
            t.request_stop();
            EXPECT_TRUE(t.wait_for(10s));
        }
    } stop_on_exit{*thread};

    control_test::EnetClient client;
    ASSERT_TRUE(client.await(ENET_EVENT_TYPE_CONNECT));
    client.seal_send(control_test::pad_arrival(0, 1), kCC);
    client.seal_send(control_test::pad_state({}), kCC);
    const auto nodes = padtest::wait_nodes(inject::kXbox360Pad.name, 1);
    ASSERT_EQ(nodes.size(), 1u);
    std::optional<padtest::EvdevNode> node(std::in_place, nodes[0]);
    ASSERT_TRUE(node->ok());
    EXPECT_EQ(libevdev_get_id_vendor(node->dev()), 0x045E);
    EXPECT_EQ(libevdev_get_id_product(node->dev()), 0x028E);

    // A state with an upper button: the 36-byte form.
    client.seal_send(
        control_test::pad_state(
            {.buttons = gb::kA | gb::kPaddleRightUpper, .rt = 255, .lx = -32768, .ly = 1000}),
        kCC);
    std::vector<Ev> frame;
    for (const auto& e : node->next_frame()) frame.push_back({e.type, e.code, e.value});
    EXPECT_EQ(frame, (std::vector<Ev>{{EV_KEY, BTN_A, 1},
                                      {EV_KEY, BTN_TRIGGER_HAPPY5, 1},
                                      {EV_ABS, ABS_X, -32768},
                                      {EV_ABS, ABS_Y, -1000},
                                      {EV_ABS, ABS_RZ, 255}}));

    // The upload waits for the server's thread to answer it.
    ASSERT_EQ(node->play_rumble(0x8000, 0x4000), 0);
    std::optional<Bytes> plain;
    for (int i = 0; i < 10 && !plain; ++i) {
        const auto w = client.receive(1s);
        if (!w) continue;
        EXPECT_EQ(w->size(), 38u);
        plain = client_open(*w, test_key(), kHostHC);
        EXPECT_TRUE(plain) << "a reply that does not open";
    }
    ASSERT_TRUE(plain) << "no rumble came back";
    ASSERT_EQ(plain->size(), 14u);
    EXPECT_EQ(le16(*plain, 0), 0x010B);
    EXPECT_EQ(le16(*plain, 2), 10);
    EXPECT_EQ(le16(*plain, 4) | le16(*plain, 6) << 16, 0x00C0FFEE);
    EXPECT_EQ(le16(*plain, 8), 0);  // the pad's slot
    // The low-frequency motor takes the strong magnitude, the high the weak.
    EXPECT_NEAR(le16(*plain, 10), 0x8000, 2);
    EXPECT_NEAR(le16(*plain, 12), 0x4000, 2);

    // Closing the reader erases its effect, which the server's thread
    // answers while it still runs.
    node.reset();
}

}  // namespace
