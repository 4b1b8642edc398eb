/*
 * Merges two input streams into one DeckState and serializes it. from_gamepad replaces the
 * buttons, sticks and triggers, while apply updates trackpads and motion from rich records, so
 * each keeps what the other stream supplied where it has no newer value. deck_report then lays the
 * state out as bytes, taking the button word separately.
 */
#include "inject/pads/steam_report.hpp"
#include "util/overloaded.hpp"

#include <algorithm>
#include <variant>

namespace strevalix_host::inject {

namespace {

namespace b = strevalix::gamepad_button;

// Wire button bit to Deck button-word bit.
struct BitMap {
    std::uint32_t wire;
    unsigned deck;
};
// Start lands on bit 14, the same bit as deck::kModeBit.
constexpr std::array<BitMap, 21> kBitMap{{
    {b::kRightShoulder, 2},
    {b::kLeftShoulder, 3},
    {b::kY, 4},
    {b::kB, 5},
    {b::kX, 6},
    {b::kA, 7},
    {b::kDpadUp, 8},
    {b::kDpadRight, 9},
    {b::kDpadLeft, 10},
    {b::kDpadDown, 11},
    {b::kBack, 12},
    {b::kGuide, 13},
    {b::kStart, 14},
    {b::kPaddleLeftLower, 15},
    {b::kPaddleRightLower, 16},
    {b::kTouchpad, 18},
    {b::kLeftStick, 22},
    {b::kRightStick, 26},
    {b::kPaddleLeftUpper, 41},
    {b::kPaddleRightUpper, 42},
    {b::kQuickAccess, 50},
}};

void put16(deck::Report& r, std::size_t at, std::uint16_t v) {
    r[at] = static_cast<std::uint8_t>(v);
    r[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_i16(deck::Report& r, std::size_t at, std::int16_t v) {
    put16(r, at, static_cast<std::uint16_t>(v));
}

void set_bit(std::uint64_t& word, std::uint64_t bit, bool on) {
    word = on ? (word | bit) : (word & ~bit);
}

// Maps 10000 to 16384. The product is formed in 32 bits, where it cannot overflow, and the clamp
// matters from 20000 upward: that gives 32768, which is stored as 32767.
std::int16_t scale_accel(std::int16_t v) {
    const std::int32_t scaled = std::int32_t{v} * 16384 / 10000;
    return static_cast<std::int16_t>(std::clamp(scaled, -32768, 32767));
}

// A factor of 0.8, so 1000 becomes 800; the result is never larger than the input and needs no
// clamp.
std::int16_t scale_gyro(std::int16_t v) {
    return static_cast<std::int16_t>(std::int32_t{v} * 16 / 20);
}

}  // namespace

deck::Report deck::initial_report() {
    Report r{};
    r[0] = 0x01;
    r[1] = 0x00;
    r[2] = 0x09;
    r[3] = 0x3C;
    return r;
}

// Any non-zero trigger value counts as pressed, so rt = 1 already sets bit 0.
std::uint64_t deck_buttons(std::uint32_t buttons, std::uint8_t lt, std::uint8_t rt) {
    std::uint64_t out = 0;
    if (rt > 0) out |= 1ull << 0;
    if (lt > 0) out |= 1ull << 1;
    for (const auto& m : kBitMap) {
        if (buttons & m.wire) out |= 1ull << m.deck;
    }
    return out;
}

DeckState DeckState::from_gamepad(const DeckState& prev, const GamepadEvent::State& s) {
    DeckState next = prev;
    // Pad states carry no finger contact. Without taking the touch bits from prev, every pad state
    // would lift a finger that is still resting on a trackpad.
    next.buttons = deck_buttons(s.buttons, s.lt, s.rt) |
                   (prev.buttons & (deck::kLeftPadTouch | deck::kRightPadTouch));
    next.sticks = {s.lx, s.ly, s.rx, s.ry};
    // A full pull of 255 becomes 32640, which stays within the positive range of a signed 16-bit
    // value.
    next.left_trigger = static_cast<std::uint16_t>(s.lt * 128);
    next.right_trigger = static_cast<std::uint16_t>(s.rt * 128);
    next.left_pressure = 0;
    next.right_pressure = 0;
    return next;
}

void DeckState::apply(const strevalix::RichInput& in) {
    using strevalix::RichInput;
    std::visit(Overloaded{
                   [&](const RichInput::Trackpad& t) {
                       // Any side other than kLeftSide is treated as the right pad.
                       if (t.side == RichInput::Trackpad::kLeftSide) {
                           set_bit(buttons, deck::kLeftPadTouch, t.touching);
                           set_bit(buttons, deck::kLeftPadClick, t.pressed);
                           left_pad = {t.x, t.y};
                       } else {
                           set_bit(buttons, deck::kRightPadTouch, t.touching);
                           set_bit(buttons, deck::kRightPadClick, t.pressed);
                           right_pad = {t.x, t.y};
                       }
                   },
                   [&](const RichInput::Touch& t) {
                       // A touch record drives the right pad only and leaves its click bit as it
                       // was.
                       set_bit(buttons, deck::kRightPadTouch, t.touching);
                       // Flipping the top bit recentres the coordinate around zero: 0 becomes
                       // -32768, 32768 becomes 0 and 65535 becomes 32767.
                       right_pad = {static_cast<std::int16_t>(t.x ^ 0x8000),
                                    static_cast<std::int16_t>(t.y ^ 0x8000)};
                   },
                   [&](const RichInput::Motion& m) {
                       for (std::size_t i = 0; i < 3; ++i) {
                           // The record holds gyro in values 0 to 2 and acceleration in 3 to 5;
                           // the report puts acceleration first.
                           gyro[i] = scale_gyro(m.values[i]);
                           accel[i] = scale_accel(m.values[3 + i]);
                       }
                   },
               },
               in.value);
}

// Sequence number at 4, buttons at 8, pads at 16, acceleration at 24, gyro at 30, triggers at 44,
// sticks at 48 and pressures at 56. Bytes 36 to 43 and 60 to 63 stay zero.
deck::Report deck_report(const DeckState& s, std::uint32_t seq, std::uint64_t buttons) {
    deck::Report r = deck::initial_report();
    for (std::size_t i = 0; i < 4; ++i) r[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
    for (std::size_t i = 0; i < 8; ++i) r[8 + i] = static_cast<std::uint8_t>(buttons >> (8 * i));
    put_i16(r, 16, s.left_pad[0]);
    put_i16(r, 18, s.left_pad[1]);
    put_i16(r, 20, s.right_pad[0]);
    put_i16(r, 22, s.right_pad[1]);
    for (std::size_t i = 0; i < 3; ++i) {
        put_i16(r, 24 + 2 * i, s.accel[i]);
        put_i16(r, 30 + 2 * i, s.gyro[i]);
    }
    put16(r, 44, s.left_trigger);
    put16(r, 46, s.right_trigger);
    for (std::size_t i = 0; i < 4; ++i) put_i16(r, 48 + 2 * i, s.sticks[i]);
    put16(r, 56, s.left_pressure);
    put16(r, 58, s.right_pressure);
    return r;
}

}  // namespace strevalix_host::inject
