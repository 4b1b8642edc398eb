// The virtual Steam Deck controller on the guest's kernel: hid-steam binds
// the UHID Deck, and its evdev nodes and hidraw node are the independent peer.
// (Debian builds hid-steam without force feedback, so rumble is played the
// way the host's Steam does it: a feature report on the hidraw node.)
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "evdev_node.hpp"
#include "inject/pads/steam_manager.hpp"
#include "log_capture.hpp"
#include "pad_state.hpp"

namespace {

using namespace strevalix_host::inject;
using padtest::EvdevNode;
using padtest::hidraw_of;
using padtest::pad_state;
using strevalix::RumbleDatagram;
namespace b = strevalix::gamepad_button;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kLizardMode = "/sys/module/hid_steam/parameters/lizard_mode";

// Services the manager as the input thread does until `done` holds;
// bounded.
void service_until(SteamControllerManager& m, const std::function<bool()>& done,
                   std::chrono::seconds bound = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        (void)m.service();
        if (done()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string read_line(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

DeckLadder uhid_only() {
    DeckLadder l;
    l.env = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "STREVALIX_STEAM_USBIP") return "0";
        if (std::string_view(name) == "STREVALIX_STEAM_GADGET") return "0";
        return std::nullopt;
    };
    return l;
}

TEST(SteamDeckGuest, HidSteamBindsAndPlaysTheDeck) {
    ASSERT_EQ(::access(kLizardMode, F_OK), 0) << "hid-steam is not loaded in the guest";
    ASSERT_TRUE(std::filesystem::exists("/dev/uhid"));
    SteamControllerManager m(uhid_only());
    const auto created = std::chrono::steady_clock::now();
    m.handle(pad_state(0, 1, b::kA));
    ASSERT_TRUE(m.present(0));
    // The first Deck of the process cleared lizard mode.
    EXPECT_EQ(read_line(kLizardMode), "N");

    // hid-steam asks the serial (answered by our drain), then registers its
    // gamepad and motion-sensor nodes.
    std::vector<std::string> nodes;
    service_until(m, [&] {
        nodes = padtest::event_nodes("Steam Deck");
        return nodes.size() == 1 && padtest::event_nodes("Steam Deck Motion Sensors").size() == 1;
    });
    ASSERT_EQ(nodes.size(), 1u);
    EvdevNode pad(nodes[0]);
    ASSERT_TRUE(pad.ok());
    EXPECT_EQ(libevdev_get_id_vendor(pad.dev()), 0x28de);
    EXPECT_EQ(libevdev_get_id_product(pad.dev()), 0x1205);
    const char* uniq = libevdev_get_uniq(pad.dev());
    ASSERT_NE(uniq, nullptr);
    EXPECT_EQ(std::string(uniq).rfind("STREVALIX0", 0), 0u) << uniq;

    // During the mode pulse the held A is not sent, only the mode button
    // (seen when the node came up early enough). The pulse runs 650 ms from
    // the Deck's creation, so what the node holds by 600 ms after `created`
    // was sent within it: a report reaches the node within the write that
    // sends it. On a slow guest the node may come up after the pulse, and A
    // is then rightly held.
    const auto opened = std::chrono::steady_clock::now();
    const bool early = opened < created + std::chrono::milliseconds(400);
    const auto in_pulse = [&] {
        return std::chrono::steady_clock::now() < created + std::chrono::milliseconds(600);
    };
    bool mode_seen = libevdev_get_event_value(pad.dev(), EV_KEY, BTN_START) == 1;
    bool a_seen = opened < created + std::chrono::milliseconds(600) &&
                  libevdev_get_event_value(pad.dev(), EV_KEY, BTN_A) == 1;
    service_until(m, [&] {
        if (!in_pulse()) return true;  // what follows may come after the pulse
        for (const auto& e : pad.drain()) {
            if (e.type == EV_KEY && e.code == BTN_START && e.value == 1) mode_seen = true;
            if (e.type == EV_KEY && e.code == BTN_A && e.value == 1) a_seen = true;
        }
        return false;
    });
    EXPECT_FALSE(a_seen);
    if (early) {
        EXPECT_TRUE(mode_seen);
    }
    // Past the pulse, A and the sticks reach the gamepad node.
    const auto pulse_end = created + std::chrono::milliseconds(700);
    service_until(m, [&] { return std::chrono::steady_clock::now() > pulse_end; });
    pad.drain();
    auto s = pad_state(0, 1, b::kA | b::kRightShoulder);
    s.lx = 12345;
    s.ly = 2000;
    s.rx = -20000;
    s.rt = 255;
    m.handle(s);
    auto value = [&](unsigned type, unsigned code) {
        return libevdev_get_event_value(pad.dev(), type, code);
    };
    service_until(
        m,
        [&] {
            pad.drain();  // libevdev keeps the state the events leave
            return value(EV_ABS, ABS_RX) == -20000 && value(EV_KEY, BTN_TR) == 1;
        },
        std::chrono::seconds(5));
    EXPECT_EQ(value(EV_KEY, BTN_A), 1);
    EXPECT_EQ(value(EV_KEY, BTN_TR), 1);
    EXPECT_EQ(value(EV_KEY, BTN_START), 0);
    EXPECT_EQ(value(EV_ABS, ABS_X), 12345);
    EXPECT_EQ(value(EV_ABS, ABS_Y), -2000);  // hid-steam's Y grows downwards
    EXPECT_EQ(value(EV_ABS, ABS_RX), -20000);
}

TEST(SteamDeckGuest, HidrawFeatureReportsAndRemoval) {
    SteamControllerManager m(uhid_only());
    m.handle(pad_state(1, 0x2));
    std::string raw;
    service_until(m, [&] {
        raw = hidraw_of("Strevalix Steam Deck 1");
        return !raw.empty() && padtest::event_nodes("Steam Deck").size() == 1;
    });
    ASSERT_FALSE(raw.empty());
    const int fd = ::open(raw.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << raw;

    // Steam's rumble command: answered at once, its pair comes back.
    std::array<std::uint8_t, 65> set{};
    const Bytes cmd{0x00, 0xEB, 0x09, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0, 0};
    std::copy(cmd.begin(), cmd.end(), set.begin());
    int rc = -1;
    std::vector<RumbleDatagram> rumble;
    ASSERT_TRUE(padtest::while_serviced([&] { rc = ::ioctl(fd, HIDIOCSFEATURE(65), set.data()); },
                                        [&] {
                                            auto fb = m.service();
                                            rumble.insert(rumble.end(), fb.rumble.begin(),
                                                          fb.rumble.end());
                                        }));
    EXPECT_EQ(rc, 65);
    ASSERT_EQ(rumble.size(), 1u);
    EXPECT_EQ(rumble[0], (RumbleDatagram{1, 0x1234, 0x5678}));

    // Every GET_REPORT gets the fixed serial answer.
    std::array<std::uint8_t, 65> get{};
    ASSERT_TRUE(padtest::while_serviced([&] { rc = ::ioctl(fd, HIDIOCGFEATURE(65), get.data()); },
                                        [&] { (void)m.service(); }));
    ASSERT_GT(rc, 15);
    const Bytes head{0x00, 0xAE, 0x0B, 0x01, 'S', 'T', 'R', 'E',
                     'V',  'A',  'L',  'I',  'X', '0', '1', 0};
    EXPECT_EQ(Bytes(get.begin(), get.begin() + static_cast<long>(head.size())), head);
    ::close(fd);

    // Unplugging removes the device.
    m.handle(pad_state(2, 0x4));
    EXPECT_FALSE(m.present(1));
    bool gone = false;
    service_until(m, [&] {
        gone = hidraw_of("Strevalix Steam Deck 1").empty();
        return gone;
    });
    EXPECT_TRUE(gone);
}

// Debian's kernels are built without raw_gadget: with the gadget rung
// switched on, the real rung cannot open its device, warns with that error
// and the ladder goes on to UHID.
TEST(SteamDeckGuest, GadgetRungWarnsAndFallsThrough) {
    DeckLadder l;
    l.env = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "STREVALIX_STEAM_USBIP") return "0";
        if (std::string_view(name) == "STREVALIX_STEAM_GADGET") return "1";
        return std::nullopt;
    };
    sxtest::LogCapture log;
    SteamControllerManager m(std::move(l));
    m.handle(pad_state(2, 0x4));
    ASSERT_TRUE(m.present(2));
    EXPECT_TRUE(std::holds_alternative<UhidDeck>(*m.transport(2)));
    EXPECT_TRUE(log.saw("USB-gadget Deck unavailable — trying usbip error=open /dev/raw-gadget ("))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_TRUE(log.saw("virtual Steam Deck created (UHID hid-steam — not Steam-Input-promoted)"));
}

}  // namespace
