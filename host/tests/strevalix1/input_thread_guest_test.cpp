// The session's input thread on the guest's kernel: the client's gamepad
// events make DualShock 4 pads on /dev/uhid that hid-playstation binds, the
// pads answer feature reports through the thread, a game's rumble comes back
// as a datagram and the pads are gone once the thread ends. The kernel's
// evdev and hidraw nodes are the independent peer.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "evdev_node.hpp"
#include "strevalix/datagram.hpp"
#include "strevalix1/input_thread.hpp"
#include "strevalix1/negotiate.hpp"

namespace {

using namespace strevalix_host;
using namespace std::chrono_literals;
namespace s1 = strevalix_host::strevalix1;
namespace sx = strevalix;
namespace gb = strevalix::gamepad_button;
using Ev = sx::InputEvent;
using padtest::EvdevNode;

bool eventually(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// A feature report read through hidraw; the input thread answers it.
std::vector<std::uint8_t> feature(const std::string& pad, std::uint8_t report, std::size_t size) {
    const std::string raw = padtest::hidraw_of(pad);
    if (raw.empty()) return {};
    const int fd = ::open(raw.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return {};
    std::vector<std::uint8_t> buf(size, 0);
    buf[0] = report;
    const int rc = ::ioctl(fd, HIDIOCGFEATURE(size), buf.data());
    ::close(fd);
    if (rc < 0) return {};
    buf.resize(static_cast<std::size_t>(rc));
    return buf;
}

TEST(InputThreadGuest, TwoDualShock4PadsFollowTheClientAndRumbleBack) {
    std::mutex mu;
    std::vector<sx::RumbleDatagram> rumbles;
    auto injected = chan::unbounded<Ev>();
    auto events = chan::unbounded<Ev>();
    auto rich = chan::unbounded<sx::RichInput>();

    s1::InputThreadStart start;
    start.events = std::move(events.receiver);
    start.rich = std::move(rich.receiver);
    start.send = [&](std::span<const std::uint8_t> d) {
        std::lock_guard lock(mu);
        if (auto r = sx::RumbleDatagram::decode(d)) rumbles.push_back(*r);
        return true;
    };
    start.injector = inject::InputSender(injected.sender);
    start.gamepad = s1::kPadDualShock4;
    start.devices.remap = inject::RemapConfig{};
    auto thread = s1::start_input_thread(std::move(start));
    ASSERT_TRUE(thread);

    const std::string pad0 = "Strevalix DualShock 4 0";
    const std::string pad1 = "Strevalix DualShock 4 1";
    ASSERT_EQ(events.sender.send(Ev{Ev::GamepadButtons, gb::kA, 1, 0, 0}), chan::SendStatus::sent);
    ASSERT_EQ(events.sender.send(Ev{Ev::GamepadButtons, gb::kB, 1, 0, 1}), chan::SendStatus::sent);
    // hid-playstation reads the calibration, pairing and firmware reports
    // while it binds; two pads bind only with two different addresses.
    ASSERT_TRUE(
        eventually([&] { return padtest::sony_pad_bound(pad0) && padtest::sony_pad_bound(pad1); }));

    const auto pairing0 = feature(pad0, 0x12, 16);
    const auto pairing1 = feature(pad1, 0x12, 16);
    ASSERT_EQ(pairing0.size(), 16u);
    ASSERT_EQ(pairing1.size(), 16u);
    EXPECT_EQ(pairing0[0], 0x12);
    EXPECT_NE(std::vector<std::uint8_t>(pairing0.begin() + 1, pairing0.begin() + 7),
              std::vector<std::uint8_t>(pairing1.begin() + 1, pairing1.begin() + 7));
    const auto firmware = feature(pad1, 0xA3, 49);
    ASSERT_EQ(firmware.size(), 49u);
    EXPECT_EQ(std::string(firmware.begin() + 1, firmware.begin() + 12), "Aug  3 2013");

    // The client's state reaches the right pad.
    EvdevNode node1(padtest::event_nodes(pad1)[0]);
    ASSERT_TRUE(node1.ok());
    ASSERT_EQ(events.sender.send(Ev{Ev::GamepadAxis, sx::gamepad_axis::kRightX,
                                    static_cast<std::uint32_t>(-40000), 0, 1}),
              chan::SendStatus::sent);
    EXPECT_TRUE(eventually([&] {
        node1.drain();
        return libevdev_get_event_value(node1.dev(), EV_ABS, ABS_RX) == 0;
    }));
    EXPECT_EQ(libevdev_get_event_value(node1.dev(), EV_KEY, BTN_EAST), 1);
    EXPECT_EQ(libevdev_get_event_value(node1.dev(), EV_KEY, BTN_SOUTH), 0);

    // A game's rumble on pad 0 comes back as a rumble datagram.
    EvdevNode node0(padtest::event_nodes(pad0)[0]);
    ASSERT_TRUE(node0.ok());
    ASSERT_EQ(node0.play_rumble(0xff00, 0x1000), 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return std::find(rumbles.begin(), rumbles.end(), sx::RumbleDatagram{0, 0xff00, 0x1000}) !=
               rumbles.end();
    }));

    // The session ends: both pads go.
    events.sender.reset();
    thread->join();
    EXPECT_TRUE(eventually(
        [&] { return padtest::event_nodes(pad0).empty() && padtest::event_nodes(pad1).empty(); }));
}

}  // namespace
