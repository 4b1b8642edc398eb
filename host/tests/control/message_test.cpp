/*
 * Checks the control message parser and the rumble encoder on exact bytes. Small helpers build raw
 * messages, with a little-endian type first and the fields at fixed offsets, and the tests compare
 * what parse_control makes of them with the expected action. Input that is short or unknown has to
 * give the empty action, except that a broken frame range becomes a keyframe request. The last
 * test goes the other way and compares the bytes of an outgoing message.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gamestream/control/control_message.hpp"

namespace {

using namespace strevalix_host::control;
using strevalix::InputEvent;
using strevalix_host::inject::GamepadEvent;
using Bytes = std::vector<std::uint8_t>;

// Writes the low N bytes of V, lowest first, and grows the message when they do not fit: type
// 0x0206 at offset 0 becomes 06 02.
void put_le(Bytes& m, std::size_t at, std::uint64_t v, int n) {
    if (m.size() < at + n) m.resize(at + n);
    for (int i = 0; i < n; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The rest is zero. A length below 2 still gives two bytes, because put_le grows the message, so
// the one-byte case is written out by hand.
Bytes message(std::uint16_t type, std::size_t len) {
    Bytes m(len);
    put_le(m, 0, type, 2);
    return m;
}

// An input message of LEN bytes with MAGIC and BYTES from offset 12.
Bytes input(std::uint32_t magic, Bytes bytes, std::size_t len = 0) {
    Bytes m = message(0x0206, 12);
    put_le(m, 8, magic, 4);
    m.insert(m.end(), bytes.begin(), bytes.end());
    // Zero keeps the natural length, 12 plus the bytes; another value cuts the message or pads it
    // with zeros.
    if (len) m.resize(len);
    return m;
}

// FIRST fills offsets 4 to 11 and LAST 12 to 19. The cut comes after both are written, so a length
// of 19 loses just the top byte of LAST.
Bytes rfi(std::int64_t first, std::int64_t last, std::size_t len = 20) {
    Bytes m = message(0x0301, 20);
    put_le(m, 4, static_cast<std::uint64_t>(first), 8);
    put_le(m, 12, static_cast<std::uint64_t>(last), 8);
    m.resize(len);
    return m;
}

TEST(ControlMessage, FrameRequests) {
    struct Case {
        std::string name;
        Bytes msg;
        ControlAction want;
    };
    // The flag in KeyframeRequest tells the two origins apart: true for a range that could not be
    // used, false for a message that asked for a keyframe itself.
    const std::vector<Case> cases{
        {"range", rfi(3, 9), InvalidateFrames{3, 9}},
        {"one frame", rfi(4, 4), InvalidateFrames{4, 4}},
        {"last before first", rfi(10, 5), KeyframeRequest{0x0301, true}},
        {"negative first", rfi(-1, 5), KeyframeRequest{0x0301, true}},
        {"12 bytes", rfi(3, 9, 12), KeyframeRequest{0x0301, true}},
        {"19 bytes", rfi(3, 9, 19), KeyframeRequest{0x0301, true}},
        {"keyframe", message(0x0302, 2), KeyframeRequest{0x0302, false}},
        {"other keyframe", message(0x0305, 4), KeyframeRequest{0x0305, false}},
        {"unknown type", message(0x0303, 40), std::monostate{}},
        {"one byte", Bytes{0x02}, std::monostate{}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_control(c.msg), c.want) << c.name;
}

TEST(ControlMessage, KeyboardAndMouse) {
    struct Case {
        std::string name;
        Bytes msg;
        ControlAction want;
    };
    // Negative values wrap to 32 bits, so a motion of -2 is expected as 0xFFFFFFFE.
    const auto ev = [](std::uint8_t k, std::int64_t a, std::int64_t b, std::int64_t c,
                       std::int64_t d) -> ControlAction {
        return InputEvent{k, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b),
                          static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(d)};
    };
    // Unlike the header, the mouse fields are big-endian: FF FE is -2 and 07 80 is 1920. An
    // absolute move packs its reference size into one value, width in the upper 16 bits and height
    // in the lower.
    const std::vector<Case> cases{
        {"key down", input(3, {0x00, 0x41, 0x80, 0x02}), ev(InputEvent::KeyDown, 0x41, 0, 0, 2)},
        {"key up", input(4, {0x00, 0x1B, 0x00, 0x00}), ev(InputEvent::KeyUp, 0x1B, 0, 0, 0)},
        {"key short", input(3, {0x00, 0x41, 0x80}), std::monostate{}},
        {"absolute", input(5, {0x00, 100, 0x00, 200, 0, 0, 0x07, 0x80, 0x04, 0x38}),
         ev(InputEvent::MouseMoveAbs, 0, 100, 200, 1920 * 65536 + 1080)},
        {"absolute short", input(5, {0x00, 100, 0x00, 200, 0, 0, 0x07, 0x80, 0x04}),
         std::monostate{}},
        {"relative", input(6, {0xFF, 0xFE, 0x00, 0x03}), ev(InputEvent::MouseMove, 0, -2, 3, 0)},
        {"relative 7", input(7, {0x01, 0x00, 0x80, 0x00}),
         ev(InputEvent::MouseMove, 0, 256, -32768, 0)},
        {"button down", input(8, {0x03}), ev(InputEvent::MouseButtonDown, 3, 0, 0, 0)},
        {"button up", input(9, {0x05}), ev(InputEvent::MouseButtonUp, 5, 0, 0, 0)},
        {"button short", input(8, {}), std::monostate{}},
        {"scroll", input(10, {0xFF, 0x88}), ev(InputEvent::Scroll, 0, -120, 0, 0)},
        {"horizontal scroll", input(0x55000001, {0x00, 0x78}),
         ev(InputEvent::Scroll, 1, 120, 0, 0)},
        {"scroll short", input(10, {0xFF}), std::monostate{}},
        {"unknown magic", input(11, Bytes(30, 1)), std::monostate{}},
        {"no magic", message(0x0206, 11), std::monostate{}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_control(c.msg), c.want) << c.name;
}

// A pad state of LEN bytes: pad 1, active mask 3, buttons 0x1234, upper
// buttons 0x0005 at 34 (when it fits), triggers 7 and 8, sticks.
Bytes pad_state(std::size_t len) {
    // The 12-byte head and 24 zeros make 36 bytes, just enough for the upper buttons at 34; the
    // final resize then cuts or pads.
    Bytes m = input(0x0C, Bytes(24, 0));
    put_le(m, 14, 1, 2);
    put_le(m, 16, 3, 2);
    put_le(m, 20, 0x1234, 2);
    m[22] = 7;
    m[23] = 8;
    // Going through uint16_t keeps the two's complement form: -300 is 0xFED4, stored as D4 FE.
    put_le(m, 24, static_cast<std::uint16_t>(-300), 2);
    put_le(m, 26, 400, 2);
    put_le(m, 28, static_cast<std::uint16_t>(-32768), 2);
    put_le(m, 30, 32767, 2);
    put_le(m, 34, 0x0005, 2);
    m.resize(len);
    return m;
}

TEST(ControlMessage, PadStateUpperButtonsOnlyFrom36Bytes) {
    // The lengths sit around two limits: the last stick value ends at byte 32 and the upper
    // buttons at byte 36.
    for (std::size_t len : {31, 32, 35, 36, 40}) {
        const auto action = parse_control(pad_state(len));
        if (len < 32) {
            EXPECT_EQ(action, ControlAction{}) << len;
            continue;
        }
        const auto* pad = std::get_if<PadInput>(&action);
        ASSERT_TRUE(pad) << len;
        const auto& s = std::get<GamepadEvent::State>(pad->event.value);
        // The upper buttons become bits 16 and up: 0x0005 << 16 | 0x1234 is 0x51234. At 35 bytes
        // half of that field is there, and none of it may be used.
        EXPECT_EQ(s.buttons, len >= 36 ? 0x51234u : 0x1234u) << len;
        EXPECT_EQ(s.index, 1);
        EXPECT_EQ(s.active, 3);
        EXPECT_EQ(s.lt, 7);
        EXPECT_EQ(s.rt, 8);
        EXPECT_EQ(s.lx, -300);
        EXPECT_EQ(s.ly, 400);
        EXPECT_EQ(s.rx, -32768);
        EXPECT_EQ(s.ry, 32767);
    }
}

TEST(ControlMessage, PadArrival) {
    const auto action = parse_control(input(0x55000004, {2, 1, 0, 0}));
    const auto* pad = std::get_if<PadInput>(&action);
    ASSERT_TRUE(pad);
    const auto& a = std::get<GamepadEvent::Arrival>(pad->event.value);
    EXPECT_EQ(a.index, 2);
    EXPECT_EQ(a.kind, 1);
    // One byte short of the four that an arrival needs, so no action comes out.
    EXPECT_EQ(parse_control(input(0x55000004, {2, 1, 0})), ControlAction{});
}

TEST(ControlMessage, RumbleBytes) {
    // The third byte, 10, is the number of bytes after the first four; the pad and both strengths
    // follow at the end, low byte first.
    EXPECT_EQ(rumble_message(3, 0x1234, 0xABCD),
              (Bytes{0x0B, 0x01, 10, 0, 0xEE, 0xFF, 0xC0, 0x00, 3, 0, 0x34, 0x12, 0xCD, 0xAB}));
}

}  // namespace
