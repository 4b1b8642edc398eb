// The plaintext control messages of a GameStream client and the host's
// rumble message. A message is a little-endian u16 type and u16 payload
// length (not examined), then the payload.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "inject/pads/gamepad_event.hpp"
#include "strevalix/input.hpp"

namespace strevalix_host::control {

// A reference-frame invalidation with a usable range.
struct InvalidateFrames {
    std::int64_t first = 0;
    std::int64_t last = 0;
    bool operator==(const InvalidateFrames&) const = default;
};

// A keyframe request: the message type that asked, or an invalidation without
// a usable range.
struct KeyframeRequest {
    std::uint16_t type = 0;
    bool from_invalidation = false;
    bool operator==(const KeyframeRequest&) const = default;
};

struct PadInput {
    inject::GamepadEvent event;
    bool operator==(const PadInput&) const = default;
};

// What a message asks of the host; monostate for messages that ask nothing
// (unknown types and magics, too short).
using ControlAction = std::variant<std::monostate, InvalidateFrames, KeyframeRequest,
                                   strevalix::InputEvent, PadInput>;

ControlAction parse_control(std::span<const std::uint8_t> plaintext);

// The 14-byte rumble message of pad SLOT.
std::vector<std::uint8_t> rumble_message(std::uint16_t slot, std::uint16_t low, std::uint16_t high);

}  // namespace strevalix_host::control
