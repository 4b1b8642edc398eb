// The Steam Deck controller's input state and its 64-byte input report
// (little-endian): the state one virtual Deck holds, built from the client's
// pad states and its touch, trackpad and motion records.
#pragma once

#include <array>
#include <cstdint>

#include "inject/pads/gamepad_event.hpp"
#include "strevalix/datagram.hpp"

namespace strevalix_host::inject {

namespace deck {

inline constexpr std::size_t kReportSize = 64;
using Report = std::array<std::uint8_t, kReportSize>;

// Button-word bits that are not plain buttons.
inline constexpr std::uint64_t kModeBit = 1ull << 14;  // the Start ("options") button
inline constexpr std::uint64_t kLeftPadClick = 1ull << 17;
inline constexpr std::uint64_t kRightPadClick = 1ull << 18;
inline constexpr std::uint64_t kLeftPadTouch = 1ull << 19;
inline constexpr std::uint64_t kRightPadTouch = 1ull << 20;

// 01 00 09 3C followed by zeros: the report before any state.
Report initial_report();

}  // namespace deck

struct DeckState {
    std::uint64_t buttons = 0;
    std::array<std::int16_t, 4> sticks{};  // left X, left Y, right X, right Y; Y up
    std::uint16_t left_trigger = 0, right_trigger = 0;
    std::array<std::int16_t, 2> left_pad{}, right_pad{};  // trackpad x, y
    std::uint16_t left_pressure = 0, right_pressure = 0;
    std::array<std::int16_t, 3> accel{}, gyro{};

    bool operator==(const DeckState&) const = default;

    // The state after a pad state: buttons, sticks and triggers from `s`,
    // the trackpad touches (bits 19, 20), positions and motion from `prev`.
    static DeckState from_gamepad(const DeckState& prev, const GamepadEvent::State& s);
    // Applies a touch, trackpad or motion record.
    void apply(const strevalix::RichInput& in);
};

// The button word of a pad state (wire bits to Deck bits, triggers as
// buttons). Bits 17 to 20 are never set here.
std::uint64_t deck_buttons(std::uint32_t buttons, std::uint8_t lt, std::uint8_t rt);

// The input report of `s` with sequence number `seq` and button word
// `buttons` (the state's own, or the one a transport's rules chose).
deck::Report deck_report(const DeckState& s, std::uint32_t seq, std::uint64_t buttons);

}  // namespace strevalix_host::inject
