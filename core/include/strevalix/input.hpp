// Input events as they travel from the network side to the injectors, and the
// value ranges the injectors and virtual pads apply to them.
#pragma once

#include <cstdint>
#include <optional>

namespace strevalix {

// One input event: a kind 0..11 and four 32-bit fields whose meaning depends
// on the kind (unused fields are 0 and ignored).
//
//   KeyDown/KeyUp          a = Windows virtual-key code
//   MouseMove              b = dx, c = dy (i32)
//   MouseMoveAbs           b = x, c = y (i32), d = reference size (w << 16 | h)
//   MouseButtonDown/Up     a = button 1 left, 2 middle, 3 right, 4 side, 5 extra
//   Scroll                 a = axis (1 horizontal, else vertical), b = amount in 1/120 notch
//                          (positive = up or right)
//   GamepadButtons         a = button mask (gamepad_button), b = 0 release / else press,
//                          d = pad index
//   GamepadAxis            a = axis (gamepad_axis), b = value (i32), d = pad index
//   TouchDown/TouchMotion  a = contact id, b = x, c = y (i32), d = reference size
//   TouchUp                a = contact id
struct InputEvent {
    enum Kind : std::uint8_t {
        KeyDown = 0,
        KeyUp = 1,
        MouseMove = 2,
        MouseMoveAbs = 3,
        MouseButtonDown = 4,
        MouseButtonUp = 5,
        Scroll = 6,
        GamepadButtons = 7,
        GamepadAxis = 8,
        TouchDown = 9,
        TouchMotion = 10,
        TouchUp = 11,
    };
    static constexpr std::uint8_t kKindCount = 12;

    std::uint8_t kind = KeyDown;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
    std::uint32_t d = 0;

    // Kinds handled by the session's virtual pads; they never reach the
    // keyboard and pointer injectors.
    constexpr bool is_gamepad() const { return kind == GamepadButtons || kind == GamepadAxis; }

    bool operator==(const InputEvent&) const = default;
};

// The host drives pads 0..15; pad events naming another index are ignored.
inline constexpr std::uint32_t kMaxPads = 16;

// Mouse buttons (InputEvent::MouseButtonDown/Up, field a).
namespace mouse_button {
inline constexpr std::uint32_t kLeft = 1;
inline constexpr std::uint32_t kMiddle = 2;
inline constexpr std::uint32_t kRight = 3;
inline constexpr std::uint32_t kSide = 4;
inline constexpr std::uint32_t kExtra = 5;
}  // namespace mouse_button

// Scroll axis (InputEvent::Scroll, field a); any other value is vertical.
inline constexpr std::uint32_t kScrollHorizontal = 1;
// One scroll notch in the units of InputEvent::Scroll.
inline constexpr std::int32_t kScrollNotch = 120;

// Gamepad button bits (InputEvent::GamepadButtons, field a). Bit 11 and bits
// 22..31 name no button.
namespace gamepad_button {
inline constexpr std::uint32_t kDpadUp = 1u << 0;
inline constexpr std::uint32_t kDpadDown = 1u << 1;
inline constexpr std::uint32_t kDpadLeft = 1u << 2;
inline constexpr std::uint32_t kDpadRight = 1u << 3;
inline constexpr std::uint32_t kStart = 1u << 4;
inline constexpr std::uint32_t kBack = 1u << 5;
inline constexpr std::uint32_t kLeftStick = 1u << 6;
inline constexpr std::uint32_t kRightStick = 1u << 7;
inline constexpr std::uint32_t kLeftShoulder = 1u << 8;
inline constexpr std::uint32_t kRightShoulder = 1u << 9;
inline constexpr std::uint32_t kGuide = 1u << 10;
inline constexpr std::uint32_t kA = 1u << 12;
inline constexpr std::uint32_t kB = 1u << 13;
inline constexpr std::uint32_t kX = 1u << 14;
inline constexpr std::uint32_t kY = 1u << 15;
inline constexpr std::uint32_t kPaddleRightUpper = 1u << 16;
inline constexpr std::uint32_t kPaddleLeftUpper = 1u << 17;
inline constexpr std::uint32_t kPaddleRightLower = 1u << 18;
inline constexpr std::uint32_t kPaddleLeftLower = 1u << 19;
// The four paddles.
inline constexpr std::uint32_t kPaddles = 0xFu << 16;
inline constexpr std::uint32_t kTouchpad = 1u << 20;
inline constexpr std::uint32_t kQuickAccess = 1u << 21;
// Every bit that names a button.
inline constexpr std::uint32_t kAll = 0x003FF7FFu;
}  // namespace gamepad_button

// Gamepad axes (InputEvent::GamepadAxis, field a). Stick Y is positive upwards.
namespace gamepad_axis {
inline constexpr std::uint32_t kLeftX = 0;
inline constexpr std::uint32_t kLeftY = 1;
inline constexpr std::uint32_t kRightX = 2;
inline constexpr std::uint32_t kRightY = 3;
inline constexpr std::uint32_t kLeftTrigger = 4;
inline constexpr std::uint32_t kRightTrigger = 5;
}  // namespace gamepad_axis

// A gamepad axis and its value after clamping.
struct GamepadAxisValue {
    std::uint32_t axis;
    std::int32_t value;
    bool operator==(const GamepadAxisValue&) const = default;
};

// Clamps a GamepadAxis value: sticks to -32768..32767, triggers to 0..255.
// No value for an axis number above 5, which is ignored.
std::optional<GamepadAxisValue> clamp_gamepad_axis(std::uint32_t axis, std::uint32_t raw_value);

// The pad index of a gamepad event, or no value when it is not below kMaxPads.
constexpr std::optional<std::uint32_t> gamepad_pad_index(const InputEvent& ev) {
    if (ev.d >= kMaxPads) return std::nullopt;
    return ev.d;
}

// Reference size of an absolute position: width in the high 16 bits of the
// packed field, height in the low 16 bits.
struct ReferenceSize {
    std::uint16_t width;
    std::uint16_t height;
    bool operator==(const ReferenceSize&) const = default;
};

constexpr ReferenceSize unpack_reference_size(std::uint32_t packed) {
    return ReferenceSize{static_cast<std::uint16_t>(packed >> 16),
                         static_cast<std::uint16_t>(packed & 0xFFFF)};
}

constexpr std::uint32_t pack_reference_size(std::uint16_t width, std::uint16_t height) {
    return (static_cast<std::uint32_t>(width) << 16) | height;
}

// An absolute position clamped into its reference space.
struct AbsolutePosition {
    std::int32_t x;
    std::int32_t y;
    ReferenceSize size;
    bool operator==(const AbsolutePosition&) const = default;
};

// The position of a MouseMoveAbs, TouchDown or TouchMotion event, clamped to
// 0..width-1 and 0..height-1. No value when the reference width or height is
// 0 (such an event is ignored) or the event carries no absolute position.
std::optional<AbsolutePosition> absolute_position(const InputEvent& ev);

}  // namespace strevalix
