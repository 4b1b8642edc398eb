// Test support in the guest: find the evdev nodes of a device by name and
// read them with libevdev (an independent reader of what the kernel made).
#pragma once

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace padtest {

// The name the kernel reports for /dev/input/eventN.
inline std::string sysfs_name(const std::filesystem::path& event_dir) {
    std::ifstream f(event_dir / "device" / "name");
    std::string name;
    std::getline(f, name);
    return name;
}

// /dev/input/event* nodes whose device name is `name`, in node order.
inline std::vector<std::string> event_nodes(const std::string& name) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/input", ec)) {
        const auto base = e.path().filename().string();
        if (base.rfind("event", 0) != 0) continue;
        if (sysfs_name(e.path()) == name) out.push_back("/dev/input/" + base);
    }
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return out;
}

// The /dev/hidrawN node of the HID device named `name`, or "".
inline std::string hidraw_of(const std::string& name) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/hidraw", ec)) {
        std::ifstream u(e.path() / "device" / "uevent");
        std::string all((std::istreambuf_iterator<char>(u)), {});
        if (all.find("HID_NAME=" + name + "\n") != std::string::npos) {
            return "/dev/" + e.path().filename().string();
        }
    }
    return {};
}

// Waits (bounded) until `name` has `count` nodes; returns them.
inline std::vector<std::string> wait_nodes(const std::string& name, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto nodes = event_nodes(name);
        if (nodes.size() == count || std::chrono::steady_clock::now() > deadline) return nodes;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Whether hid-playstation has bound the Sony pad `name`: its gamepad, motion
// sensor and touchpad nodes, one each.
inline bool sony_pad_bound(const std::string& name) {
    return event_nodes(name).size() == 1 && event_nodes(name + " Motion Sensors").size() == 1 &&
           event_nodes(name + " Touchpad").size() == 1;
}

// One open evdev node read through libevdev.
class EvdevNode {
  public:
    explicit EvdevNode(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NONBLOCK)) {
        if (fd_ >= 0 && libevdev_new_from_fd(fd_, &dev_) != 0) dev_ = nullptr;
    }
    ~EvdevNode() {
        if (dev_) libevdev_free(dev_);
        if (fd_ >= 0) ::close(fd_);
    }
    EvdevNode(const EvdevNode&) = delete;
    EvdevNode& operator=(const EvdevNode&) = delete;

    bool ok() const { return dev_ != nullptr; }
    int fd() const { return fd_; }
    libevdev* dev() const { return dev_; }

    // Events up to and including the next SYN_REPORT (empty when none comes
    // within the bound).
    std::vector<input_event> next_frame(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        std::vector<input_event> out;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            input_event ev{};
            int rc = libevdev_next_event(dev_, LIBEVDEV_READ_FLAG_NORMAL, &ev);
            if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
                if (ev.type == EV_SYN && ev.code == SYN_REPORT) return out;
                if (ev.type != EV_SYN && ev.type != EV_MSC) out.push_back(ev);
                continue;
            }
            if (rc == LIBEVDEV_READ_STATUS_SYNC) continue;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        return {};
    }

    // Events of every frame already queued, without waiting.
    std::vector<input_event> drain() {
        std::vector<input_event> out;
        input_event ev{};
        int rc;
        while ((rc = libevdev_next_event(dev_, LIBEVDEV_READ_FLAG_NORMAL, &ev)) >= 0) {
            if (rc == LIBEVDEV_READ_STATUS_SUCCESS && ev.type != EV_SYN) out.push_back(ev);
        }
        return out;
    }

    // Uploads a rumble effect of these strengths and plays it, as a game
    // does: 0, or the errno of the step that failed.
    int play_rumble(std::uint16_t strong, std::uint16_t weak) const {
        ff_effect e{};
        e.type = FF_RUMBLE;
        e.id = -1;
        e.u.rumble.strong_magnitude = strong;
        e.u.rumble.weak_magnitude = weak;
        if (::ioctl(fd_, EVIOCSFF, &e) != 0) return errno;
        input_event play{};
        play.type = EV_FF;
        play.code = static_cast<std::uint16_t>(e.id);
        play.value = 1;
        if (::write(fd_, &play, sizeof play) != static_cast<ssize_t>(sizeof play)) {
            return errno != 0 ? errno : EIO;
        }
        return 0;
    }

  private:
    int fd_ = -1;
    libevdev* dev_ = nullptr;
};

// Runs `blocking` (an ioctl the device's owner must answer) on a thread while
// `service` runs on this one; bounded.
inline bool while_serviced(const std::function<void()>& blocking,
                           const std::function<void()>& service) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        blocking();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        service();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    return done;
}

}  // namespace padtest
