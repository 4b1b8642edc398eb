// GamepadEvent: what the producers (the native session's input thread, the
// GameStream control channel) hand every virtual pad manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

namespace strevalix_host::inject {

// Bits of GamepadEvent::State::buttons, the same for every pad kind.
namespace pad_button {
inline constexpr std::uint32_t kDpadUp = 0x0001;
inline constexpr std::uint32_t kDpadDown = 0x0002;
inline constexpr std::uint32_t kDpadLeft = 0x0004;
inline constexpr std::uint32_t kDpadRight = 0x0008;
inline constexpr std::uint32_t kStart = 0x0010;
inline constexpr std::uint32_t kBack = 0x0020;
inline constexpr std::uint32_t kLeftStick = 0x0040;
inline constexpr std::uint32_t kRightStick = 0x0080;
inline constexpr std::uint32_t kLeftBumper = 0x0100;
inline constexpr std::uint32_t kRightBumper = 0x0200;
inline constexpr std::uint32_t kGuide = 0x0400;
inline constexpr std::uint32_t kA = 0x1000;
inline constexpr std::uint32_t kB = 0x2000;
inline constexpr std::uint32_t kX = 0x4000;
inline constexpr std::uint32_t kY = 0x8000;
inline constexpr std::uint32_t kPaddle1 = 0x10000;
inline constexpr std::uint32_t kPaddle2 = 0x20000;
inline constexpr std::uint32_t kPaddle3 = 0x40000;
inline constexpr std::uint32_t kPaddle4 = 0x80000;
inline constexpr std::uint32_t kPaddles = 0xf0000;
inline constexpr std::uint32_t kTouchpad = 0x100000;
inline constexpr std::uint32_t kMisc = 0x200000;
}  // namespace pad_button

// Pads are numbered 0..15; managers ignore higher indices.
inline constexpr std::size_t kMaxPads = 16;

struct GamepadEvent {
    // The whole state of one pad.
    struct State {
        std::uint32_t buttons = 0;
        std::uint16_t index = 0;
        std::uint16_t active = 0;                     // bit i set while pad i is connected
        std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;  // Y positive upwards
        std::uint8_t lt = 0, rt = 0;
    };
    // A controller arrived (GameStream); `kind` is only logged.
    struct Arrival {
        std::uint8_t index = 0;
        std::uint8_t kind = 0;
    };

    std::variant<State, Arrival> value;
};

}  // namespace strevalix_host::inject
