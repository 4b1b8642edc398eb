// The virtual Sony pads: DualSensePad and DualShock4Pad, each one UHID device
// served by the kernel's hid-playstation driver.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "error.hpp"
#include "inject/pads/ds_state.hpp"
#include "inject/pads/pad_feedback.hpp"
#include "inject/pads/sony_proto.hpp"
#include "inject/pads/uhid_device.hpp"
#include "strevalix/datagram.hpp"

namespace strevalix_host::inject {

// What one servicing pass of a DualSense collected.
struct DualSenseFeedback {
    std::vector<strevalix::HidOutput> items;
    std::optional<RumblePair> rumble;
};

// What both Sony pads keep: the UHID device, when it was created (the
// origin of the sensor clock) and the pad's own address.
class SonyUhidPad {
  protected:
    SonyUhidPad(UhidDevice dev, PadClock::time_point created)
        : dev_(std::move(dev)), created_(created), address_(next_pad_address()) {}
    // Nanoseconds since creation; 0 for an earlier instant.
    std::uint64_t elapsed_ns(PadClock::time_point now) const;

    UhidDevice dev_;
    PadClock::time_point created_;
    PadAddress address_;
};

class DualSensePad : private SonyUhidPad {
  public:
    static Result<DualSensePad> open(std::uint8_t index, const UhidOpener& opener = open_uhid,
                                     PadClock::time_point now = PadClock::now());
    // One input report; the sensor timestamp follows the time since creation.
    Result<> write_state(const DsState& s, PadClock::time_point now = PadClock::now());
    DualSenseFeedback service(std::uint8_t index);

  private:
    using SonyUhidPad::SonyUhidPad;

    std::uint8_t seq_ = 0;
};

// What one servicing pass of a DualShock 4 collected.
struct Ds4Feedback {
    std::optional<std::array<std::uint8_t, 3>> lightbar;
    std::optional<RumblePair> rumble;
};

class DualShock4Pad : private SonyUhidPad {
  public:
    static Result<DualShock4Pad> open(std::uint8_t index, const UhidOpener& opener = open_uhid,
                                      PadClock::time_point now = PadClock::now());
    Result<> write_state(const DsState& s, PadClock::time_point now = PadClock::now());
    Ds4Feedback service();

  private:
    using SonyUhidPad::SonyUhidPad;

    std::uint8_t counter_ = 0;
};

}  // namespace strevalix_host::inject
