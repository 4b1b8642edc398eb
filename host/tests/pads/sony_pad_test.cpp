// The virtual Sony pads on the guest's kernel: hid-playstation binds them,
// and its evdev nodes, LED class devices, force feedback and hidraw node are
// the independent peer.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "evdev_node.hpp"
#include "inject/pads/sony_manager.hpp"
#include "pad_state.hpp"

namespace {

using namespace strevalix_host::inject;
using padtest::EvdevNode;
using padtest::hidraw_of;
using padtest::pad_state;
using strevalix::HidOutput;
using strevalix::RichInput;
using strevalix::RumbleDatagram;
namespace fs = std::filesystem;
namespace b = strevalix::gamepad_button;

// Services the manager (hid-playstation asks feature reports while it
// probes) until `done` holds; bounded. Returns the feedback collected.
template <class M>
PadFeedback service_until(M& m, const std::function<bool(const PadFeedback&)>& done) {
    // Each pass returns only what came since the pass before, so everything is added up here:
    // `done` can then match an item that arrived several passes earlier, and the caller gets the
    // whole history of this call.
    PadFeedback all;
    // Running into the deadline is not an error here. The function returns whatever was collected,
    // so callers must assert the result again themselves.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        auto fb = m.service();
        for (auto& r : fb.rumble) all.rumble.push_back(r);
        for (auto& i : fb.items) all.items.push_back(std::move(i));
        // The test comes after the service call, so at least one pass runs even when `done` is
        // true from the start.
        if (done(all)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return all;
}

// Services the manager for a while (the driver's own start-up output).
template <class M>
void service_for(M& m, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        // The feedback is dropped on purpose: what the driver sends while starting up must not be
        // mistaken later for the answer to a test's own write.
        m.service();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string all_leds() {
    std::string out;
    for (const auto& e : fs::directory_iterator("/sys/class/leds")) {
        out += e.path().filename().string() + " ";
    }
    return out;
}

// The predicate ignores the feedback and polls the bind state instead. It has to run inside
// service_until because binding cannot finish while the driver's feature requests stay unanswered.
// Feedback collected meanwhile is lost, and a timeout gives false.
template <class M>
bool wait_bound(M& m, const std::string& name) {
    bool ok = false;
    service_until(m, [&](const PadFeedback&) {
        ok = padtest::sony_pad_bound(name);
        return ok;
    });
    return ok;
}

// The LED class directory `{inputN}{suffix}` of the gamepad named `pad`
// (hid-playstation names its LEDs after the gamepad's input device).
std::string led_dir(const std::string& pad, const std::string& suffix) {
    const auto nodes = padtest::event_nodes(pad);
    // With no node or several, the LED owner would be ambiguous, so the result is empty and the
    // caller's assertion prints all_leds().
    if (nodes.size() != 1) return {};
    const auto event = fs::path(nodes[0]).filename();
    // `device` is a symlink to the parent inputN directory, and resolving it yields the LED
    // prefix. For example, if it ends in input7, the suffix ":red" gives
    // /sys/class/leds/input7:red.
    const auto input = fs::canonical(fs::path("/sys/class/input") / event / "device").filename();
    const auto dir = fs::path("/sys/class/leds") / (input.string() + suffix);
    return fs::exists(dir) ? dir.string() : std::string();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    // The text sits in the stream's buffer until this flush. Without it a rejected sysfs write
    // would only surface in the destructor, after the check below.
    f.flush();
    EXPECT_TRUE(f.good()) << path;
}

// The sensor timestamps of the motion events queued on `motion`.
std::vector<int> sensor_stamps(EvdevNode& motion) {
    std::vector<int> stamps;
    // Draining consumes the queue, so a second call sees only stamps that arrived after this one.
    for (const auto& ev : motion.drain()) {
        if (ev.type == EV_MSC && ev.code == MSC_TIMESTAMP) stamps.push_back(ev.value);
    }
    return stamps;
}

bool has_item(const PadFeedback& fb, const HidOutput& item) {
    return std::find(fb.items.begin(), fb.items.end(), item) != fb.items.end();
}

TEST(DualSenseGuest, TwoPadsBindAndStatesReachEvdev) {
    DualSenseManager m(RemapConfig{});
    m.handle(pad_state(0, 0x3));
    m.handle(pad_state(1, 0x3));
    // Both pads belong to one manager, so pad 1's probe is also being served while this waits for
    // pad 0.
    ASSERT_TRUE(wait_bound(m, "Strevalix DualSense 0"));
    ASSERT_TRUE(wait_bound(m, "Strevalix DualSense 1"));

    EvdevNode pad(padtest::event_nodes("Strevalix DualSense 0")[0]);
    EvdevNode touch(padtest::event_nodes("Strevalix DualSense 0 Touchpad")[0]);
    EvdevNode motion(padtest::event_nodes("Strevalix DualSense 0 Motion Sensors")[0]);
    ASSERT_TRUE(pad.ok() && touch.ok() && motion.ok());
    // Start-up events are thrown away here. For the motion node this matters most, because its
    // stamps are read from the queue later.
    pad.drain();
    touch.drain();
    motion.drain();

    auto s = pad_state(0, 0x3, b::kA | b::kDpadUp | b::kDpadRight);
    s.lx = 32767;
    // Stick Y is positive upwards in the pad state but grows downwards in evdev, so full up must
    // read 0 while full right reads 255.
    s.ly = 32767;
    // The smallest possible pull has to show up twice: as the value 1 on the ABS_Z axis and as a
    // pressed BTN_TL2.
    s.lt = 1;
    m.handle(s);
    service_until(m, [](const PadFeedback&) { return true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // libevdev answers value queries from its own copy of the state, which only advances as events
    // are read. Without this drain the checks below would see the old values.
    pad.drain();
    EXPECT_EQ(libevdev_get_event_value(pad.dev(), EV_ABS, ABS_X), 255);
    EXPECT_EQ(libevdev_get_event_value(pad.dev(), EV_ABS, ABS_Y), 0);
    EXPECT_EQ(libevdev_get_event_value(pad.dev(), EV_ABS, ABS_Z), 1);
    EXPECT_EQ(libevdev_get_event_value(pad.dev(), EV_KEY, BTN_TL2), 1);
    EXPECT_EQ(libevdev_get_event_value(pad.dev(), EV_KEY, BTN_SOUTH), 1);
    EXPECT_EQ(libevdev_get_event_value(pad.dev(), EV_ABS, ABS_HAT0X), 1);
    EXPECT_EQ(libevdev_get_event_value(pad.dev(), EV_ABS, ABS_HAT0Y), -1);

    // The times are passed in explicitly, so the sensor stamps can be checked without depending on
    // how fast the test itself runs.
    const auto t0 = PadClock::now();
    // A touch X of 65535 is the right edge and must land on 1919, the last of 1920 columns.
    m.apply(RichInput{RichInput::Touch{0, 0, true, 65535, 0}}, t0);
    m.apply(RichInput{RichInput::Motion{0, {100, 0, 0, 0, 0, 0}}},
            t0 + std::chrono::milliseconds(10));
    m.apply(RichInput{RichInput::Motion{0, {200, 0, 0, 0, 0, 0}}},
            t0 + std::chrono::milliseconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    touch.drain();
    EXPECT_EQ(libevdev_get_event_value(touch.dev(), EV_KEY, BTN_TOUCH), 1);
    EXPECT_EQ(libevdev_get_event_value(touch.dev(), EV_ABS, ABS_X), 1919);
    // Earlier reports may have queued stamps too, so only the last two are compared: motions at 10
    // ms and 30 ms are 20000 us apart, give or take rounding.
    const auto stamps = sensor_stamps(motion);
    ASSERT_GE(stamps.size(), 2u);
    EXPECT_NEAR(stamps[stamps.size() - 1] - stamps[stamps.size() - 2], 20000, 2);
}

TEST(DualSenseGuest, LedsRumbleAndFeatureRequestsComeBack) {
    DualSenseManager m(RemapConfig{});
    m.handle(pad_state(0, 0x1));
    ASSERT_TRUE(wait_bound(m, "Strevalix DualSense 0"));
    service_for(m, std::chrono::milliseconds(300));

    const std::string rgb = led_dir("Strevalix DualSense 0", ":rgb:indicator");
    ASSERT_FALSE(rgb.empty()) << all_leds();
    // The multicolour LED class scales each intensity by the brightness, so the full 255 written
    // next lets 10, 20 and 30 through unchanged.
    write_file(rgb + "/multi_intensity", "10 20 30");
    write_file(rgb + "/brightness", "255");
    auto fb = service_until(m, [](const PadFeedback& f) {
        return has_item(f, HidOutput{HidOutput::Led{0, 10, 20, 30}});
    });
    EXPECT_TRUE(has_item(fb, HidOutput{HidOutput::Led{0, 10, 20, 30}}));

    const std::string p1 = led_dir("Strevalix DualSense 0", ":white:player-1");
    ASSERT_FALSE(p1.empty()) << all_leds();
    // Player LED 1 may already be lit by the driver's start-up. Switching it off first makes the
    // following 1 a real change.
    write_file(p1 + "/brightness", "0");
    write_file(p1 + "/brightness", "1");
    fb = service_until(m, [](const PadFeedback& f) {
        for (const auto& i : f.items) {
            if (auto* p = std::get_if<HidOutput::PlayerLeds>(&i.value); p && (p->bits & 0x01))
                return true;
        }
        return false;
    });
    bool player = false;
    for (const auto& i : fb.items) player |= std::holds_alternative<HidOutput::PlayerLeds>(i.value);
    EXPECT_TRUE(player);

    EvdevNode pad(padtest::event_nodes("Strevalix DualSense 0")[0]);
    // Both magnitudes have a zero low byte, so they survive the one-byte motor fields of the
    // output report and can be compared exactly.
    ASSERT_EQ(pad.play_rumble(0x8000, 0x4000), 0);
    fb = service_until(m, [](const PadFeedback& f) { return !f.rumble.empty(); });
    ASSERT_FALSE(fb.rumble.empty());
    EXPECT_EQ(fb.rumble[0], (RumbleDatagram{0, 0x8000, 0x4000}));

    // hidraw: a feature write returns at once; an unknown feature read fails.
    const std::string raw = padtest::hidraw_of("Strevalix DualSense 0");
    ASSERT_FALSE(raw.empty());
    const int fd = ::open(raw.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint8_t set[64] = {0x80, 1, 2};
    std::uint8_t get[48] = {0x08};
    int set_rc = 0, get_rc = 0;
    auto started = std::chrono::steady_clock::now();
    // The feature ioctls block until the manager answers, so they must run while it is being
    // serviced. Calling them and m.service() in turn on one thread would stall.
    EXPECT_TRUE(padtest::while_serviced(
        [&] {
            set_rc = ioctl(fd, HIDIOCSFEATURE(64), set);
            get_rc = ioctl(fd, HIDIOCGFEATURE(48), get);
        },
        [&] { m.service(); }));
    // On success the ioctl returns the number of bytes sent, counting the leading report number.
    EXPECT_EQ(set_rc, 64);
    EXPECT_LT(get_rc, 0);
    // The time limit tells a prompt answer from requests that merely end by running into a
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    ::close(fd);
}

TEST(DualShock4Guest, TwoPadsBindAndFeedbackComesBack) {
    DualShock4Manager m(RemapConfig{});
    m.handle(pad_state(0, 0x3));
    m.handle(pad_state(1, 0x3));
    ASSERT_TRUE(wait_bound(m, "Strevalix DualShock 4 0"));
    ASSERT_TRUE(wait_bound(m, "Strevalix DualShock 4 1"));
    service_for(m, std::chrono::milliseconds(300));

    EvdevNode pad(padtest::event_nodes("Strevalix DualShock 4 1")[0]);
    EvdevNode motion(padtest::event_nodes("Strevalix DualShock 4 1 Motion Sensors")[0]);
    ASSERT_TRUE(pad.ok() && motion.ok());
    pad.drain();
    motion.drain();
    auto s = pad_state(1, 0x3, b::kY | b::kDpadLeft);
    // Full left on the right stick must read 0, the low end of the pad's byte-wide axis.
    s.rx = -32768;
    s.rt = 77;
    const auto t0 = PadClock::now();
    // The state report at t0 supplies the first of the two stamps, and the motion 16 ms later
    // supplies the second.
    m.handle(s, t0);
    m.apply(RichInput{RichInput::Motion{1, {5, 0, 0, 0, 0, 0}}},
            t0 + std::chrono::milliseconds(16));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pad.drain();
    EXPECT_EQ(libevdev_get_event_value(pad.dev(), EV_ABS, ABS_RX), 0);
    EXPECT_EQ(libevdev_get_event_value(pad.dev(), EV_ABS, ABS_RZ), 77);
    EXPECT_EQ(libevdev_get_event_value(pad.dev(), EV_KEY, BTN_NORTH), 1);
    EXPECT_EQ(libevdev_get_event_value(pad.dev(), EV_ABS, ABS_HAT0X), -1);
    // 16000 us is exactly 3000 units of 16/3 us. The tolerance of 6 allows for one unit, about 5.3
    // us, lost in rounding.
    const auto stamps = sensor_stamps(motion);
    ASSERT_GE(stamps.size(), 2u);
    // 16 ms in units of 16/3 us, read back in microseconds.
    EXPECT_NEAR(stamps[stamps.size() - 1] - stamps[stamps.size() - 2], 16000, 6);

    // The DualShock 4's light bar is three LEDs, one per colour.
    for (auto [colour, value] : {std::pair{":red", "1"}, {":green", "2"}, {":blue", "3"}}) {
        const std::string dir = led_dir("Strevalix DualShock 4 1", colour);
        ASSERT_FALSE(dir.empty()) << all_leds();
        write_file(dir + "/brightness", value);
    }
    // Each write changes one colour, so items with only some colours set may come first. The wait
    // is for the one that holds all three.
    auto fb = service_until(m, [](const PadFeedback& f) {
        return has_item(f, HidOutput{HidOutput::Led{1, 1, 2, 3}});
    });
    EXPECT_TRUE(has_item(fb, HidOutput{HidOutput::Led{1, 1, 2, 3}}));

    ASSERT_EQ(pad.play_rumble(0xff00, 0x1000), 0);
    fb = service_until(m, [](const PadFeedback& f) { return !f.rumble.empty(); });
    ASSERT_FALSE(fb.rumble.empty());
    // The leading 1 shows that the effect is reported for the pad it was played on, not for pad 0,
    // which is plugged in as well.
    EXPECT_EQ(fb.rumble[0], (RumbleDatagram{1, 0xff00, 0x1000}));
}

}  // namespace
