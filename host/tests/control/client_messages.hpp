// Control messages as a client writes them before sealing: type 0x0206
// input with its length, the packet header, the little-endian kind and the
// kind's fields (positions and wheel amounts big-endian, pad fields
// little-endian).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace control_test {

using Message = std::vector<std::uint8_t>;

// Builds the bytes that every builder below returns, still unsealed. The two lengths can only be
// filled in once the fields are appended. Each is written as a single byte, so the fields may take
// at most 247 bytes before the first one wraps; the longest here, a pad state, has 24.
inline Message input(std::uint32_t kind, std::initializer_list<std::uint8_t> fields) {
    Message m{0x06, 0x02, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(kind >> (8 * i)));
    m.insert(m.end(), fields);
    // The first length counts what follows the first four bytes, the second what follows the first
    // eight. A key message has 4 field bytes and 16 in all, so these become 12 and 8.
    m[2] = static_cast<std::uint8_t>(m.size() - 4);
    m[7] = static_cast<std::uint8_t>(m.size() - 8);
    return m;
}
// The cast to unsigned makes the shift bring in zeros for a negative value too: -120 is
// 0xFFFFFF88, which gives 0xFF here and 0x88 from lo. Bits above the low 16 are dropped.
inline std::uint8_t hi(std::int32_t v) {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> 8);
}
inline std::uint8_t lo(std::int32_t v) {
    return static_cast<std::uint8_t>(v);
}

inline Message key(bool down, std::uint8_t code) {
    return input(down ? 3 : 4, {0x00, code, 0x00, 0x00});
}
// A position within a client's reference size.
inline Message move_to(std::int16_t x, std::int16_t y, std::int16_t w, std::int16_t h) {
    // The position (100, 50) in 1920 by 1080 becomes 00 64 00 32, two zero bytes, then 07 80 04
    // 38.
    return input(5, {hi(x), lo(x), hi(y), lo(y), 0, 0, hi(w), lo(w), hi(h), lo(h)});
}
inline Message move_by(std::int16_t dx, std::int16_t dy) {
    return input(7, {hi(dx), lo(dx), hi(dy), lo(dy)});
}
inline Message button(bool down, std::uint8_t b) {
    return input(down ? 8 : 9, {b});
}
inline Message scroll(std::int16_t amount, bool horizontal) {
    // The horizontal form carries the amount once, the vertical one carries it twice and then two
    // zero bytes.
    if (horizontal) return input(0x55000001, {hi(amount), lo(amount)});
    return input(10, {hi(amount), lo(amount), hi(amount), lo(amount), 0, 0});
}

inline Message pad_arrival(std::uint8_t index, std::uint8_t type) {
    return input(0x55000004, {index, type, 0, 0});
}
// The defaults describe pad 0 at rest with only bit 0 of active set. Nothing derives active from
// index, so a caller that names another pad sets both.
struct PadState {
    std::uint16_t index = 0, active = 0x1;
    std::uint32_t buttons = 0;
    std::uint8_t lt = 0, rt = 0;
    std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;
};
// The 36-byte form, which carries the upper 16 button bits.
inline Message pad_state(const PadState& s) {
    // The buttons are split in two: the low 16 bits come before the triggers, the upper 16 at the
    // very end. Buttons 0x00011000 puts 00 10 in the first place and 01 00 in the last.
    return input(0x0C, {0x1A,
                        0x00,
                        lo(s.index),
                        hi(s.index),
                        lo(s.active),
                        hi(s.active),
                        0x14,
                        0x00,
                        lo(static_cast<std::int32_t>(s.buttons)),
                        hi(static_cast<std::int32_t>(s.buttons)),
                        s.lt,
                        s.rt,
                        lo(s.lx),
                        hi(s.lx),
                        lo(s.ly),
                        hi(s.ly),
                        lo(s.rx),
                        hi(s.rx),
                        lo(s.ry),
                        hi(s.ry),
                        0x9C,
                        0x00,
                        lo(static_cast<std::int32_t>(s.buttons >> 16)),
                        hi(static_cast<std::int32_t>(s.buttons >> 16))});
}

}  // namespace control_test
