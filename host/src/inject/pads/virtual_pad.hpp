// VirtualPad: one Xbox-style pad made with the kernel's uinput facility, with
// rumble force feedback serviced by pump_ff().
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "error.hpp"
#include "inject/pads/gamepad_event.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::inject {

// Who the pad claims to be (bus USB for both).
struct PadIdentity {
    const char* name;   // the uinput device name
    const char* label;  // how the logs call it
    std::uint16_t vendor;
    std::uint16_t product;
    std::uint16_t version;
};

inline constexpr PadIdentity kXbox360Pad{"Microsoft X-Box 360 pad", "X-Box 360 pad", 0x045e, 0x028e,
                                         0x0110};
inline constexpr PadIdentity kXboxOneSPad{"Microsoft X-Box One S pad", "X-Box One S pad", 0x045e,
                                          0x02ea, 0x0408};

inline constexpr const char* kUinputPath = "/dev/uinput";

// One ioctl; a negative result becomes "{label}: {OS error}".
Result<> ioctl_int(int fd, unsigned long request, int arg, const char* label);
Result<> ioctl_ptr(int fd, unsigned long request, void* arg, const char* label);

class VirtualPad {
  public:
    using Clock = std::chrono::steady_clock;
    // (strong, weak)
    using Rumble = std::pair<std::uint16_t, std::uint16_t>;

    // Opens `path` (the uinput node) and creates the device.
    static Result<VirtualPad> create(const PadIdentity& id, const char* path = kUinputPath);

    VirtualPad(VirtualPad&&) noexcept = default;
    VirtualPad& operator=(VirtualPad&&) noexcept;
    ~VirtualPad();

    // Writes the events of one state: changed keys, every axis, SYN_REPORT.
    void write_state(const GamepadEvent::State& s);

    // Answers the kernel's effect uploads and erases, follows play/stop and
    // gain, and returns the scaled rumble pair when it changed. Never blocks.
    std::optional<Rumble> pump_ff() { return pump_ff(Clock::now()); }
    std::optional<Rumble> pump_ff(Clock::time_point now);

  private:
    struct Effect {
        std::uint16_t strong = 0;
        std::uint16_t weak = 0;
        std::uint16_t length_ms = 0;
        enum class Play { Stopped, Endless, Until } play = Play::Stopped;
        Clock::time_point until{};
    };

    explicit VirtualPad(UniqueFd fd) : fd_(std::move(fd)) {}
    void destroy();
    void write_event(std::uint16_t type, std::uint16_t code, std::int32_t value);
    void on_ff_event(std::uint16_t code, std::int32_t value, Clock::time_point now);
    void on_upload(std::int32_t request_id);
    void on_erase(std::int32_t request_id);

    UniqueFd fd_;
    std::map<std::int16_t, Effect> effects_;
    std::int16_t next_id_ = 0;
    std::uint32_t gain_ = 0xffff;
    Rumble last_rumble_{0, 0};
    std::uint32_t last_buttons_ = 0;
};

}  // namespace strevalix_host::inject
