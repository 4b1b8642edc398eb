/*
 * Turns a client's plaintext control message into a ControlAction and builds the host's rumble
 * message. parse_control picks a branch by the leading type; input messages then branch again on a
 * second number, the magic at byte 8, and their fields start at byte 12. Each branch checks the
 * length before it reads, because the byte readers index the span unchecked. Anything unknown or
 * too short becomes monostate, except an invalidation, which falls back to a keyframe request. No
 * state is kept between calls.
 */
#include "gamestream/control/control_message.hpp"

#include <cstddef>

namespace strevalix_host::control {

namespace {

using strevalix::InputEvent;
using Msg = std::span<const std::uint8_t>;

constexpr std::uint16_t kTypeInvalidate = 0x0301;
constexpr std::uint16_t kTypeKeyframe = 0x0302;
constexpr std::uint16_t kTypeKeyframeAlt = 0x0305;
constexpr std::uint16_t kTypeInput = 0x0206;
constexpr std::uint16_t kTypeRumble = 0x010B;
constexpr std::uint32_t kRumbleMagic = 0x00C0FFEE;

constexpr std::uint32_t kMagicKeyDown = 3;
constexpr std::uint32_t kMagicKeyUp = 4;
constexpr std::uint32_t kMagicMouseAbs = 5;
constexpr std::uint32_t kMagicMouseRel = 6;
constexpr std::uint32_t kMagicMouseRelAlt = 7;
constexpr std::uint32_t kMagicButtonDown = 8;
constexpr std::uint32_t kMagicButtonUp = 9;
constexpr std::uint32_t kMagicScroll = 10;
constexpr std::uint32_t kMagicHScroll = 0x55000001;
constexpr std::uint32_t kMagicPadArrival = 0x55000004;
constexpr std::uint32_t kMagicPadState = 0x0C;
// Pad states carry the upper 16 button bits only from this length on.
constexpr std::size_t kPadUpperButtonsLen = 36;

std::uint16_t le16(Msg m, std::size_t at) {
    return static_cast<std::uint16_t>(m[at] | m[at + 1] << 8);
}
std::uint32_t le32(Msg m, std::size_t at) {
    // Widened before the shift: a u16 promotes to signed int, which a high half of 0x8000 or more
    // would overflow.
    return le16(m, at) | std::uint32_t{le16(m, at + 2)} << 16;
}
std::uint64_t le64(Msg m, std::size_t at) {
    return le32(m, at) | std::uint64_t{le32(m, at + 4)} << 32;
}
std::uint32_t be32(Msg m, std::size_t at) {
    return std::uint32_t{m[at]} << 24 | std::uint32_t{m[at + 1]} << 16 |
           std::uint32_t{m[at + 2]} << 8 | m[at + 3];
}
// A big-endian i16, sign-extended into the event's 32-bit field.
std::uint32_t be_i16(Msg m, std::size_t at) {
    // Going through i16 keeps the sign: bytes FF FE give -2, stored as 0xFFFFFFFE.
    const auto v = static_cast<std::int16_t>(m[at] << 8 | m[at + 1]);
    return static_cast<std::uint32_t>(std::int32_t{v});
}

ControlAction invalidation(Msg m) {
    // 20 bytes are the 4-byte header and two little-endian 64-bit frame numbers.
    if (m.size() >= 20) {
        const auto first = static_cast<std::int64_t>(le64(m, 4));
        const auto last = static_cast<std::int64_t>(le64(m, 12));
        // The casts make values above the i64 maximum negative, so they fail here too. 100 to 90
        // is refused; 100 to 100 is a valid range of one frame.
        if (first >= 0 && last >= first) return InvalidateFrames{first, last};
    }
    return KeyframeRequest{kTypeInvalidate, true};
}

ControlAction event(std::uint8_t kind, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                    std::uint32_t d) {
    return InputEvent{kind, a, b, c, d};
}

// Needs at least 32 bytes, which input() checks: the last stick value ends at byte 31. Unlike the
// mouse fields, these are little-endian.
ControlAction pad_state(Msg m) {
    inject::GamepadEvent::State s;
    s.index = le16(m, 14);
    s.active = le16(m, 16);
    s.buttons = le16(m, 20);
    // Lengths 32 to 35 leave the upper half zero. With low bits 0x1000 and upper 0x0001, buttons
    // becomes 0x00011000.
    if (m.size() >= kPadUpperButtonsLen) s.buttons |= std::uint32_t{le16(m, 34)} << 16;
    s.lt = m[22];
    s.rt = m[23];
    s.lx = static_cast<std::int16_t>(le16(m, 24));
    s.ly = static_cast<std::int16_t>(le16(m, 26));
    s.rx = static_cast<std::int16_t>(le16(m, 28));
    s.ry = static_cast<std::int16_t>(le16(m, 30));
    return PadInput{{s}};
}

ControlAction input(Msg m) {
    if (m.size() < 12) return {};
    const std::uint32_t magic = le32(m, 8);
    const std::size_t n = m.size();
    switch (magic) {
        case kMagicKeyDown:
        case kMagicKeyUp:
            // Byte 15 is the last one read; bytes 12 and 14 are ignored.
            if (n < 16) return {};
            return event(magic == kMagicKeyDown ? InputEvent::KeyDown : InputEvent::KeyUp, m[13], 0,
                         0, m[15]);
        case kMagicMouseAbs:
            if (n < 22) return {};
            // The last value covers bytes 18 to 21, hence the minimum of 22; bytes 16 and 17 are
            // skipped.
            return event(InputEvent::MouseMoveAbs, 0, be_i16(m, 12), be_i16(m, 14), be32(m, 18));
        case kMagicMouseRel:
        case kMagicMouseRelAlt:
            if (n < 16) return {};
            return event(InputEvent::MouseMove, 0, be_i16(m, 12), be_i16(m, 14), 0);
        case kMagicButtonDown:
        case kMagicButtonUp:
            if (n < 13) return {};
            return event(
                magic == kMagicButtonDown ? InputEvent::MouseButtonDown : InputEvent::MouseButtonUp,
                m[12], 0, 0, 0);
        case kMagicScroll:
        case kMagicHScroll:
            if (n < 14) return {};
            // The first value tells the axis: 1 for horizontal, 0 for vertical.
            return event(InputEvent::Scroll, magic == kMagicHScroll ? 1 : 0, be_i16(m, 12), 0, 0);
        case kMagicPadArrival:
            if (n < 16) return {};
            return PadInput{{inject::GamepadEvent::Arrival{m[12], m[13]}}};
        case kMagicPadState:
            if (n < 32) return {};
            return pad_state(m);
        default:
            return {};
    }
}

}  // namespace

ControlAction parse_control(std::span<const std::uint8_t> m) {
    if (m.size() < 2) return {};
    switch (const std::uint16_t type = le16(m, 0)) {
        case kTypeInvalidate:
            return invalidation(m);
        case kTypeKeyframe:
        case kTypeKeyframeAlt:
            // The type alone is enough, so a bare 2-byte message counts.
            return KeyframeRequest{type, false};
        case kTypeInput:
            return input(m);
        default:
            return {};
    }
}

std::vector<std::uint8_t> rumble_message(std::uint16_t slot, std::uint16_t low,
                                         std::uint16_t high) {
    std::vector<std::uint8_t> out;
    out.reserve(14);
    const auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    put16(kTypeRumble);
    // Payload length: the 4-byte magic and three u16 values, without the 4-byte header.
    put16(10);
    // Low half first, so the magic goes out little-endian as EE FF C0 00.
    put16(kRumbleMagic & 0xffff);
    put16(kRumbleMagic >> 16);
    put16(slot);
    put16(low);
    put16(high);
    return out;
}

}  // namespace strevalix_host::control
