// The dualsense-test command of the program in the guest: hid-playstation
// binds its pad, the stick sweep and Cross toggling read back through
// libevdev, and a light-bar colour written through sysfs comes back as the
// command's feedback line.
#include <linux/input.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "evdev_node.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPad = "Strevalix DualSense 0";

// The light bar's LED class directory of the pad's input device.
std::string rgb_led_dir() {
    const auto nodes = padtest::event_nodes(kPad);
    if (nodes.size() != 1) return {};
    const auto event = fs::path(nodes[0]).filename();
    const auto input = fs::canonical(fs::path("/sys/class/input") / event / "device").filename();
    const auto dir = fs::path("/sys/class/leds") / (input.string() + ":rgb:indicator");
    return fs::exists(dir) ? dir.string() : std::string();
}

bool try_write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.flush();
    return f.good();
}

TEST(DualSenseCommandGuest, PadSweepsTogglesAndPrintsTheLightBar) {
    auto env = sxtest::current_env();
    env["STREVALIX_CONFIG_DIR"] = "/tmp/dualsense-command-config";
    auto run = std::async(std::launch::async, [&] {
        return sxtest::run({STREVALIX_HOST_BIN, "dualsense-test", "--seconds", "6"}, env, 60s);
    });

    // The program (large, read over the guest's shared file system) takes
    // its time to start: wait for the node as long as it runs.
    std::vector<std::string> nodes;
    const auto start_limit = std::chrono::steady_clock::now() + 45s;
    while (nodes.empty() && std::chrono::steady_clock::now() < start_limit &&
           run.wait_for(50ms) != std::future_status::ready) {
        nodes = padtest::event_nodes(kPad);
    }
    if (nodes.empty() && run.wait_for(0s) == std::future_status::ready) {
        const auto r = run.get();
        FAIL() << "the command ended before its pad appeared: status " << r.status << "\n"
               << r.out << r.err;
    }
    ASSERT_EQ(nodes.size(), 1u) << "hid-playstation made no gamepad node";
    padtest::EvdevNode pad(nodes[0]);
    ASSERT_TRUE(pad.ok());

    // The first reports: the stick's X at 4, 8, 12, ... with Cross held on
    // every second one.
    std::vector<std::pair<int, int>> seen;  // stick X, Cross
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (seen.size() < 4 && std::chrono::steady_clock::now() < give_up) {
        if (pad.next_frame(1s).empty()) continue;
        const int x = libevdev_get_event_value(pad.dev(), EV_ABS, ABS_X);
        const int cross = libevdev_get_event_value(pad.dev(), EV_KEY, BTN_SOUTH);
        if (seen.empty() || seen.back().first != x) seen.emplace_back(x, cross);
    }
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t n = 0; n < seen.size(); ++n) {
        EXPECT_EQ(seen[n].first, static_cast<int>(4 + 4 * n)) << n;
        EXPECT_EQ(seen[n].second, n % 2 ? 1 : 0) << n;
    }

    const std::string rgb = rgb_led_dir();
    ASSERT_FALSE(rgb.empty());
    EXPECT_TRUE(try_write_file(rgb + "/multi_intensity", "10 20 30"));
    EXPECT_TRUE(try_write_file(rgb + "/brightness", "255"));

    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    const auto r = run.get();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = sxtest::lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines.front(),
              "virtual DualSense created — check `evtest`, `ls /dev/input/by-id/*Strevalix*`, `ls "
              "/sys/class/leds/`. Cycling Cross + sweeping LS for 6s.");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  hid output from kernel/game: Led { pad: 0, r: 10, g: 20, b: 30 }"),
              lines.end())
        << r.out;
    EXPECT_EQ(lines.back(), "dualsense-test: done");
    // The pad went with the command.
    EXPECT_TRUE(padtest::wait_nodes(kPad, 0).empty());
}

}  // namespace
