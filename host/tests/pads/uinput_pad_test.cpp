// The uinput Xbox pads on the guest's kernel, read back through evdev with
// libevdev.
#include <linux/input.h>
#include <sys/ioctl.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "evdev_node.hpp"
#include "inject/pads/gamepad_manager.hpp"
#include "log_capture.hpp"

namespace {

using namespace strevalix_host::inject;
using padtest::EvdevNode;
namespace gb = strevalix::gamepad_button;
using Rumble = VirtualPad::Rumble;

// Bit n of active says that pad n is connected. A state creates its pad when the bit of its own
// index is set, so state(0, 0x1) brings up pad 0.
GamepadEvent state(std::uint16_t index, std::uint16_t active, std::uint32_t buttons = 0) {
    GamepadEvent::State s;
    s.index = index;
    s.active = active;
    s.buttons = buttons;
    return GamepadEvent{s};
}

// An input_event without its timestamp, which changes from run to run and would spoil an exact
// comparison.
struct Ev {
    std::uint16_t type, code;
    std::int32_t value;
    bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Ev& e) {
    return os << "{" << e.type << "," << e.code << "," << e.value << "}";
}
std::vector<Ev> evs(const std::vector<input_event>& in) {
    std::vector<Ev> out;
    for (const auto& e : in) out.push_back({e.type, e.code, e.value});
    return out;
}

TEST(UinputPad, IdentitiesAndAxisRangesAsEvdevReportsThem) {
    for (const PadIdentity& id : {kXbox360Pad, kXboxOneSPad}) {
        SCOPED_TRACE(id.name);
        GamepadManager m(id);
        m.handle(state(0, 0x1));
        auto nodes = padtest::wait_nodes(id.name, 1);
        ASSERT_EQ(nodes.size(), 1u);
        EvdevNode n(nodes[0]);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(libevdev_get_id_bustype(n.dev()), BUS_USB);
        EXPECT_EQ(libevdev_get_id_vendor(n.dev()), id.vendor);
        EXPECT_EQ(libevdev_get_id_product(n.dev()), id.product);
        EXPECT_EQ(libevdev_get_id_version(n.dev()), id.version);
        struct Range {
            unsigned code;
            int min, max, fuzz, flat;
        };
        for (auto r : {Range{ABS_X, -32768, 32767, 16, 128}, Range{ABS_Y, -32768, 32767, 16, 128},
                       Range{ABS_RX, -32768, 32767, 16, 128}, Range{ABS_RY, -32768, 32767, 16, 128},
                       Range{ABS_Z, 0, 255, 0, 0}, Range{ABS_RZ, 0, 255, 0, 0},
                       Range{ABS_HAT0X, -1, 1, 0, 0}, Range{ABS_HAT0Y, -1, 1, 0, 0}}) {
            SCOPED_TRACE(r.code);
            // Has to stop the test on failure, because libevdev_get_abs_info returns null for an
            // axis the device lacks and the next lines read through the pointer.
            ASSERT_TRUE(libevdev_has_event_code(n.dev(), EV_ABS, r.code));
            const input_absinfo* a = libevdev_get_abs_info(n.dev(), r.code);
            EXPECT_EQ(a->minimum, r.min);
            EXPECT_EQ(a->maximum, r.max);
            EXPECT_EQ(a->fuzz, r.fuzz);
            EXPECT_EQ(a->flat, r.flat);
        }
        EXPECT_FALSE(libevdev_has_event_code(n.dev(), EV_ABS, ABS_MISC));
        for (unsigned k : {BTN_A, BTN_B, BTN_X, BTN_Y, BTN_TL, BTN_TR, BTN_SELECT, BTN_START,
                           BTN_MODE, BTN_THUMBL, BTN_THUMBR, BTN_TRIGGER_HAPPY5, BTN_TRIGGER_HAPPY6,
                           BTN_TRIGGER_HAPPY7, BTN_TRIGGER_HAPPY8}) {
            EXPECT_TRUE(libevdev_has_event_code(n.dev(), EV_KEY, k)) << k;
        }
        // The triggers appear as the axes ABS_Z and ABS_RZ and not as buttons too.
        EXPECT_FALSE(libevdev_has_event_code(n.dev(), EV_KEY, BTN_TL2));
        EXPECT_TRUE(libevdev_has_event_code(n.dev(), EV_FF, FF_RUMBLE));
        EXPECT_TRUE(libevdev_has_event_code(n.dev(), EV_FF, FF_GAIN));
        int effects = 0;
        // Asks how many force feedback effects the device can hold at once.
        ASSERT_EQ(ioctl(n.fd(), EVIOCGEFFECTS, &effects), 0);
        EXPECT_EQ(effects, 16);
    }
}

TEST(UinputPad, StatesBecomeKeyAndAxisEventsInOrder) {
    GamepadManager m(kXbox360Pad);
    m.handle(state(0, 0x1));  // creates the pad: all neutral
    auto nodes = padtest::wait_nodes(kXbox360Pad.name, 1);
    ASSERT_EQ(nodes.size(), 1u);
    EvdevNode n(nodes[0]);
    ASSERT_TRUE(n.ok());

    GamepadEvent::State s;
    s.index = 0;
    s.active = 0x1;
    s.buttons =
        gb::kPaddleRightUpper | gb::kY | gb::kA | gb::kDpadLeft | gb::kStart | gb::kTouchpad;
    // Y axes are flipped, since evdev counts downwards as positive. Negating -32768 would give
    // 32768, one past the axis range, so ly comes out as 32767, while ry 32767 becomes -32767.
    s.lx = -32768;
    s.ly = -32768;
    s.rx = 1000;
    s.ry = 32767;
    s.lt = 1;
    s.rt = 255;
    m.handle(GamepadEvent{s});
    // Keys come before axes, each in a fixed order that does not depend on how the button mask was
    // put together. The D-pad arrives as a hat, with left as -1. The touchpad button produces no
    // event, and neither does ABS_HAT0Y, which is still 0.
    EXPECT_EQ(evs(n.next_frame()), (std::vector<Ev>{
                                       {EV_KEY, BTN_A, 1},
                                       {EV_KEY, BTN_Y, 1},
                                       {EV_KEY, BTN_START, 1},
                                       {EV_KEY, BTN_TRIGGER_HAPPY5, 1},
                                       {EV_ABS, ABS_X, -32768},
                                       {EV_ABS, ABS_Y, 32767},
                                       {EV_ABS, ABS_RX, 1000},
                                       {EV_ABS, ABS_RY, -32767},
                                       {EV_ABS, ABS_Z, 1},
                                       {EV_ABS, ABS_RZ, 255},
                                       {EV_ABS, ABS_HAT0X, -1},
                                   }));

    // A released, Y still held, up and down together, right alone.
    s.buttons =
        gb::kY | gb::kStart | gb::kDpadUp | gb::kDpadDown | gb::kDpadRight | gb::kQuickAccess;
    s.lx = 32767;
    s.ly = 32767;
    m.handle(GamepadEvent{s});
    // Just the differences from the last frame show up. Y and Start stay held, and the right stick
    // and triggers keep their values. Up and down cancel out, so ABS_HAT0Y stays 0 and is silent,
    // while the X hat goes from -1 to 1. Quick access has no event here.
    EXPECT_EQ(evs(n.next_frame()), (std::vector<Ev>{
                                       {EV_KEY, BTN_A, 0},
                                       {EV_KEY, BTN_TRIGGER_HAPPY5, 0},
                                       {EV_ABS, ABS_X, 32767},
                                       {EV_ABS, ABS_Y, -32767},
                                       {EV_ABS, ABS_HAT0X, 1},
                                   }));

    s.buttons = gb::kDpadDown;
    m.handle(GamepadEvent{s});
    // With up released, down alone moves the Y hat to 1, and letting go of right returns the X hat
    // to 0.
    EXPECT_EQ(evs(n.next_frame()), (std::vector<Ev>{
                                       {EV_KEY, BTN_Y, 0},
                                       {EV_KEY, BTN_START, 0},
                                       {EV_ABS, ABS_HAT0X, 0},
                                       {EV_ABS, ABS_HAT0Y, 1},
                                   }));
}

TEST(UinputPad, UnplugAndIgnoredIndices) {
    sxtest::LogCapture logs;
    GamepadManager m(kXboxOneSPad);
    m.handle(state(1, 0x6));
    // Mask 0x6 holds bits 1 and 2, so this event adds pad 2 and leaves pad 1 connected.
    m.handle(state(2, 0x6));
    ASSERT_EQ(padtest::wait_nodes(kXboxOneSPad.name, 2).size(), 2u);
    EXPECT_EQ(logs.count("virtual gamepad created (uinput)"), 2u);

    // Index 16 changes nothing, not even the unplugging its mask asks for.
    m.handle(state(16, 0x0));
    EXPECT_EQ(padtest::event_nodes(kXboxOneSPad.name).size(), 2u);

    // Pad 2's own bit is clear: pads 1 and 2 go, nothing is created.
    m.handle(state(2, 0x1));
    EXPECT_TRUE(padtest::wait_nodes(kXboxOneSPad.name, 0).empty());
    EXPECT_EQ(logs.count("controller unplugged"), 2u);
    // Bit 0 was set in the last mask, but creation follows the event's own index, which was 2.
    EXPECT_EQ(m.pad(0), nullptr);
    EXPECT_EQ(m.pad(2), nullptr);

    // An arrival creates the pad again.
    m.handle(GamepadEvent{GamepadEvent::Arrival{2, 1}});
    // An arrival carries no mask of connected pads, yet it is enough to bring the pad back.
    EXPECT_TRUE(logs.saw("controller arrival"));
    EXPECT_NE(m.pad(2), nullptr);
    EXPECT_EQ(padtest::wait_nodes(kXboxOneSPad.name, 1).size(), 1u);
}

// Force feedback: the reader uploads, plays and erases effects on the evdev
// node; the pad answers them in pump_ff().
class UinputRumble : public ::testing::Test {
  protected:
    void SetUp() override {
        m_.handle(state(0, 0x1));
        pad_ = m_.pad(0);
        ASSERT_NE(pad_, nullptr);
        auto nodes = padtest::wait_nodes(kXbox360Pad.name, 1);
        ASSERT_EQ(nodes.size(), 1u);
        node_.emplace(nodes[0]);
        ASSERT_TRUE(node_->ok());
    }
    // Closing the reader erases its effects: the kernel waits for the pad to
    // answer, so the pad keeps pumping meanwhile.
    void TearDown() override {
        // The pad is null if SetUp failed before getting one, and then there is nothing to pump.
        if (pad_) {
            EXPECT_TRUE(padtest::while_serviced([&] { node_.reset(); }, [&] { pad_->pump_ff(); }));
        }
    }

    // Uploads a rumble effect; returns its id.
    int upload(std::uint16_t strong, std::uint16_t weak, std::uint16_t length_ms, int id = -1) {
        // An id of -1 asks the kernel for a new effect, and the ioctl writes the chosen id back
        // into e. Passing an existing id replaces that effect's values instead.
        ff_effect e{};
        e.type = FF_RUMBLE;
        e.id = static_cast<std::int16_t>(id);
        e.u.rumble.strong_magnitude = strong;
        e.u.rumble.weak_magnitude = weak;
        e.replay.length = length_ms;
        int rc = -1;
        // EVIOCSFF blocks until the uinput side has answered the upload, so the pad must be pumped
        // while the ioctl waits. A rumble change returned by one of those pumps is collected, or
        // the next pump() call would miss it.
        EXPECT_TRUE(padtest::while_serviced([&] { rc = ioctl(node_->fd(), EVIOCSFF, &e); },
                                            [&] { collect(pad_->pump_ff()); }));
        EXPECT_EQ(rc, 0);
        return e.id;
    }
    void erase(int id) {
        int rc = -1;
        // Erasing waits for the pad's answer in the same way as an upload.
        EXPECT_TRUE(padtest::while_serviced([&] { rc = ioctl(node_->fd(), EVIOCRMFF, id); },
                                            [&] { collect(pad_->pump_ff()); }));
        EXPECT_EQ(rc, 0);
    }
    void send(std::uint16_t code, std::int32_t value) {
        // Writing EV_FF to the node controls playback: the code is an effect id with 1 to play and
        // 0 to stop, or FF_GAIN with the new gain as value.
        input_event ev{};
        ev.type = EV_FF;
        ev.code = code;
        ev.value = value;
        ASSERT_EQ(write(node_->fd(), &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    }
    void collect(std::optional<Rumble> r) {
        if (r) seen_.push_back(*r);
    }
    // Pairs returned since the last call, after one more pump at `now`.
    std::vector<Rumble> pump(VirtualPad::Clock::time_point now = VirtualPad::Clock::now()) {
        collect(pad_->pump_ff(now));
        // Hands over the collected pairs and leaves the list empty, so each call reports its own
        // changes.
        return std::exchange(seen_, {});
    }

    GamepadManager m_{kXbox360Pad};
    VirtualPad* pad_ = nullptr;
    std::optional<EvdevNode> node_;
    std::vector<Rumble> seen_;
};

TEST_F(UinputRumble, PlayStopGainAndErase) {
    const int id = upload(0xffff, 0, 0);
    EXPECT_TRUE(pump().empty());  // uploaded, not playing
    send(id, 1);
    // The result fits strength times gain divided by 65536, rounded down, with a gain of 0xffff at
    // the start: 0xffff * 0xffff / 0x10000 gives 0xfffe.
    EXPECT_EQ(pump(), (std::vector<Rumble>{{0xfffe, 0}}));
    EXPECT_TRUE(pump().empty());  // unchanged: nothing
    send(id, 0);
    EXPECT_EQ(pump(), (std::vector<Rumble>{{0, 0}}));
    EXPECT_TRUE(pump().empty());

    // An update keeps the effect playing with its new strengths.
    send(id, 1);
    EXPECT_EQ(pump(), (std::vector<Rumble>{{0xfffe, 0}}));
    // The same id is uploaded again without a new play event. The change may come out of a pump
    // during the ioctl or of the one after it; either way exactly one pair is expected.
    upload(0x1000, 0x2000, 0, id);
    EXPECT_EQ(pump(), (std::vector<Rumble>{{0x0fff, 0x1fff}}));

    send(FF_GAIN, 0x8000);
    // A new gain alone is enough for a new pair. At 0x8000 the strengths are halved: 0x1000
    // becomes 0x0800 and 0x2000 becomes 0x1000.
    EXPECT_EQ(pump(), (std::vector<Rumble>{{0x0800, 0x1000}}));

    erase(id);
    // Erasing a playing effect also stops it, so the motors get an explicit zero pair.
    EXPECT_EQ(pump(), (std::vector<Rumble>{{0, 0}}));
    send(id, 1);  // erased: playing it changes nothing
    EXPECT_TRUE(pump().empty());
}

TEST_F(UinputRumble, TwoEffectsSaturateBeforeScaling) {
    const int a = upload(0xc000, 0x0100, 0);
    const int b = upload(0xc000, 0x0200, 0);
    ASSERT_NE(a, b);
    send(a, 1);
    send(b, 1);
    // Strengths are added and capped first, then scaled. The strong sum 0x18000 is capped at
    // 0xffff and scales to 0xfffe; the weak sum 0x0300 scales to 0x02ff. Scaling each effect first
    // would give 0xffff and 0x02fe.
    EXPECT_EQ(pump(), (std::vector<Rumble>{{0xfffe, 0x02ff}}));
    send(a, 0);
    // With one effect left, its own strengths are scaled alone: 0xc000 becomes 0xbfff and 0x0200
    // becomes 0x01ff.
    EXPECT_EQ(pump(), (std::vector<Rumble>{{0xbfff, 0x01ff}}));
}

TEST_F(UinputRumble, ReplayLengthEndsTheEffect) {
    const int id = upload(0x4000, 0x4000, 500);
    send(id, 1);
    const auto t0 = VirtualPad::Clock::now();
    // Passing the time in lets the test cross the 500 ms limit without sleeping. The pump at t0 is
    // the first to see the play event. The effect still runs at 499 ms, ends with one zero pair at
    // 500 ms and stays silent after that.
    EXPECT_EQ(pump(t0), (std::vector<Rumble>{{0x3fff, 0x3fff}}));
    EXPECT_TRUE(pump(t0 + std::chrono::milliseconds(499)).empty());
    EXPECT_EQ(pump(t0 + std::chrono::milliseconds(500)), (std::vector<Rumble>{{0, 0}}));
    EXPECT_TRUE(pump(t0 + std::chrono::milliseconds(501)).empty());
}

}  // namespace
