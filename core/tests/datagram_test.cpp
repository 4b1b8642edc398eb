/*
 * Pins down the byte layout of the datagrams, which of them are accepted, and the limits put on
 * input values. Encoder output is compared with bytes written out by hand, so the same mistake in
 * encoder and decoder cannot cancel out as it could in a plain round trip. Length rules are mostly
 * probed in pairs, with the shortest accepted datagram and one a byte shorter. Small helpers build
 * the expected bytes without using the code under test.
 */
#include "strevalix/datagram.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "strevalix/input.hpp"

namespace sx = strevalix;

namespace {

using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
Bytes to_bytes(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes le16(std::uint16_t v) {
    // Low byte first: 0x1234 gives 0x34, 0x12. le32 builds on this and puts the low half first.
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
Bytes le32(std::uint32_t v) {
    return concat({le16(static_cast<std::uint16_t>(v)), le16(static_cast<std::uint16_t>(v >> 16))});
}

// What the host does with a datagram: "mic", "rich", "input" or "drop".
std::string classify(const Bytes& d) {
    auto c = sx::classify_host_datagram(d);
    if (!c) return "drop";
    // Relies on the order of the alternatives in the returned variant. Reordering them would
    // mislabel the results without a compile error.
    switch (c->index()) {
        case 0:
            return "mic";
        case 1:
            return "rich";
        default:
            return "input";
    }
}

}  // namespace

TEST(HostDatagram, Classification) {
    const Bytes input =
        to_bytes(sx::encode_input_datagram({sx::InputEvent::KeyDown, 0x41, 0, 0, 0}));
    // Byte 1 holds the event kind, so this differs from the valid datagram only in a kind that
    // must be refused.
    Bytes kind12 = input;
    kind12[1] = 12;
    Bytes input_long = input;
    input_long.push_back(0xEE);
    struct Case {
        const char* name;
        Bytes dg;
        const char* want;
    };
    // A mic datagram needs 13 bytes, a tag and 12 header bytes, and its packet may be empty. Input
    // needs 18, and a trailing byte does no harm. For rich input the minimum depends on the
    // subtype in byte 1: 9, 15 and 12 bytes for 1, 2 and 3. Kinds that the host itself sends must
    // be dropped even if they are long enough.
    const Case cases[] = {
        {"empty", {}, "drop"},
        {"mic header only (12 bytes)", concat({{0xCB}, Bytes(11, 0)}), "drop"},
        {"mic with empty packet (13 bytes)", concat({{0xCB}, Bytes(12, 0)}), "mic"},
        {"mic with packet", concat({{0xCB}, Bytes(12, 0), {1, 2, 3}}), "mic"},
        {"input 18 bytes", input, "input"},
        {"input 17 bytes", Bytes(input.begin(), input.end() - 1), "drop"},
        {"input kind 12", kind12, "drop"},
        {"input with trailing byte", input_long, "input"},
        {"rich touch 9 bytes", {0xCC, 1, 0, 0, 1, 0, 0, 0, 0}, "rich"},
        {"rich touch 8 bytes", {0xCC, 1, 0, 0, 1, 0, 0, 0}, "drop"},
        {"rich motion 15 bytes", concat({{0xCC, 2, 0}, Bytes(12, 0)}), "rich"},
        {"rich motion 14 bytes", concat({{0xCC, 2, 0}, Bytes(11, 0)}), "drop"},
        {"rich trackpad 12 bytes", concat({{0xCC, 3}, Bytes(10, 0)}), "rich"},
        {"rich trackpad 11 bytes", concat({{0xCC, 3}, Bytes(9, 0)}), "drop"},
        {"rich subtype 4", concat({{0xCC, 4}, Bytes(20, 0)}), "drop"},
        {"rich without subtype", {0xCC}, "drop"},
        {"host-to-client kinds", concat({{0xC9}, Bytes(20, 0)}), "drop"},
        {"rumble", to_bytes(sx::RumbleDatagram{}.encode()), "drop"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify(c.dg), c.want) << c.name;
    }
    // The header is filled with 9s, so a packet that starts too early would show one of them in
    // front of 7, 8.
    const Bytes mic_dg = concat({{0xCB}, Bytes(12, 9), {7, 8}});
    auto mic = sx::classify_host_datagram(mic_dg);
    ASSERT_TRUE(mic.has_value());
    const auto& opus = std::get<sx::MicAudio>(*mic).opus;
    EXPECT_EQ(Bytes(opus.begin(), opus.end()), (Bytes{7, 8}));
}

TEST(InputDatagram, LayoutAndRoundTrip) {
    const sx::InputEvent ev{sx::InputEvent::MouseMoveAbs, 0, static_cast<std::uint32_t>(-5), 700,
                            sx::pack_reference_size(1920, 1080)};
    const Bytes dg = to_bytes(sx::encode_input_datagram(ev));
    // Tag, kind and four 32-bit fields make 18 bytes. -5 travels as its two's complement
    // 0xFFFFFFFB. The size has the width in the high half: 1920 is 0x0780 and 1080 is 0x0438.
    EXPECT_EQ(dg, concat({{0xC8, 3}, le32(0), le32(0xFFFFFFFB), le32(700), le32(0x07800438)}));
    for (std::uint8_t k = 0; k < sx::InputEvent::kKindCount; ++k) {
        // The four fields differ from each other, 1, 2, 3, 4 for kind 0, so swapped fields cannot
        // pass unnoticed.
        sx::InputEvent e{k, 1u + k, 2u + k, 3u + k, 4u + k};
        auto back = sx::decode_input_datagram(to_bytes(sx::encode_input_datagram(e)));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, e);
    }
}

TEST(RichInput, DecodesEachSubtype) {
    // The fifth byte is 9 and must still read as true. The final 0xAA lies beyond the 9 bytes of a
    // touch and must be ignored.
    auto touch = sx::RichInput::decode(Bytes{0xCC, 1, 3, 1, 9, 0x34, 0x12, 0xFF, 0xFF, 0xAA});
    ASSERT_TRUE(touch.has_value());
    EXPECT_EQ(std::get<sx::RichInput::Touch>(touch->value),
              (sx::RichInput::Touch{3, 1, true, 0x1234, 0xFFFF}));
    EXPECT_EQ(touch->pad(), 3);

    // The axes are signed, so the patterns 0xFFFF and 0x8000 must come back as -1 and -32768.
    auto motion = sx::RichInput::decode(concat(
        {{0xCC, 2, 15}, le16(1), le16(0xFFFF), le16(0x8000), le16(0x7FFF), le16(100), le16(200)}));
    ASSERT_TRUE(motion.has_value());
    EXPECT_EQ(std::get<sx::RichInput::Motion>(motion->value),
              (sx::RichInput::Motion{15, {1, -1, -32768, 32767, 100, 200}}));

    // Flags 0xFF give touching and pressed and nothing else.
    auto pad = sx::RichInput::decode(
        concat({{0xCC, 3, 1, 1, 2, 0xFF}, le16(0xFF9C), le16(50), le16(0xBEEF)}));
    // 0xFF9C must read as -100, while the last field is unsigned and stays 0xBEEF.
    ASSERT_TRUE(pad.has_value());
    EXPECT_EQ(std::get<sx::RichInput::Trackpad>(pad->value),
              (sx::RichInput::Trackpad{1, 1, 2, true, true, -100, 50, 0xBEEF}));
    // Only flag bit 1 is set, which shows that pressed does not depend on touching.
    auto flags2 = sx::RichInput::decode(concat({{0xCC, 3, 0, 0, 0, 0x02}, Bytes(6, 0)}));
    ASSERT_TRUE(flags2.has_value());
    EXPECT_FALSE(std::get<sx::RichInput::Trackpad>(flags2->value).touching);
    EXPECT_TRUE(std::get<sx::RichInput::Trackpad>(flags2->value).pressed);

    // Compares values and not bytes, since decoding drops some of the input, such as the trailing
    // 0xAA of the touch.
    for (const sx::RichInput& r : std::vector<sx::RichInput>{*touch, *motion, *pad})
        EXPECT_EQ(sx::RichInput::decode(r.encode()), r);
}

TEST(HidOutput, EncodeLayouts) {
    using H = sx::HidOutput;
    const Bytes effect11 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    struct Case {
        const char* name;
        H msg;
        Bytes want;
    };
    const Case cases[] = {
        {"led", H{H::Led{1, 255, 128, 0}}, {0xCD, 1, 1, 255, 128, 0}},
        {"player leds", H{H::PlayerLeds{0, 0x1F}}, {0xCD, 2, 0, 0x1F}},
        {"empty trigger", H{H::Trigger{2, H::Trigger::kRight, {}}}, {0xCD, 3, 2, 1}},
        {"dualsense trigger", H{H::Trigger{0, H::Trigger::kLeft, effect11}},
         concat({{0xCD, 3, 0, 0}, effect11})},
        {"trackpad haptic",
         H{H::TrackpadHaptic{1, 0, 0x1234, 0x0056, 0x0007}},
         {0xCD, 4, 1, 0, 0x34, 0x12, 0x56, 0x00, 0x07, 0x00}},
    };
    // Each row is checked in both directions, so the wanted bytes also serve as decoder input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.msg.encode(), c.want);
        EXPECT_EQ(H::decode(c.want), c.msg);
    }
    // Guards the table itself: 4 bytes of header and 11 of effect. The index must follow if rows
    // are added before this one.
    EXPECT_EQ(cases[3].want.size(), 15u);
    // One byte short of the 6 that a led message needs, then one short of the 4 of a trigger with
    // an empty effect, then a subtype that no row above uses.
    EXPECT_FALSE(H::decode(Bytes{0xCD, 1, 1, 2, 3}).has_value());
    EXPECT_FALSE(H::decode(Bytes{0xCD, 3, 1}).has_value());
    EXPECT_FALSE(H::decode(Bytes{0xCD, 5, 0, 0}).has_value());
}

TEST(HostDatagrams, AudioRumbleAndHdr) {
    const Bytes opus = {0xF8, 0xFF, 0xFE};
    auto audio = sx::AudioDatagram{7, 0x0102030405060708ull, opus}.encode();
    ASSERT_TRUE(audio.has_value());
    // The header is 1 + 4 + 8 = 13 bytes, numbers low byte first. All bytes of the timestamp
    // differ, so any wrong order is visible.
    EXPECT_EQ(*audio, concat({{0xC9}, le32(7), {8, 7, 6, 5, 4, 3, 2, 1}, opus}));
    auto parsed = sx::AudioDatagram::decode(*audio);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->sequence, 7u);
    EXPECT_EQ(parsed->timestamp_ns, 0x0102030405060708ull);
    EXPECT_EQ(Bytes(parsed->opus.begin(), parsed->opus.end()), opus);
    // One byte over the limit must fail; the same buffer cut to exactly the limit must pass, so
    // the limit is inclusive.
    const Bytes big(sx::kMaxAudioOpus + 1, 0);
    EXPECT_FALSE((sx::AudioDatagram{0, 0, big}.encode()).has_value());
    EXPECT_TRUE(
        (sx::AudioDatagram{0, 0, std::span(big).first(sx::kMaxAudioOpus)}.encode()).has_value());
    // Twelve bytes end one short of the header.
    EXPECT_FALSE(sx::AudioDatagram::decode(Bytes(audio->begin(), audio->begin() + 12)).has_value());

    const sx::RumbleDatagram rumble{3, 0xFFFF, 0x0100};
    // The first field takes two bytes, like the other two. 0x0100 shows the byte order, which
    // 0xFFFF cannot.
    EXPECT_EQ(to_bytes(rumble.encode()), (Bytes{0xCA, 3, 0, 0xFF, 0xFF, 0x00, 0x01}));
    EXPECT_EQ(sx::RumbleDatagram::decode(to_bytes(rumble.encode())), rumble);

    const Bytes hdr = to_bytes(sx::encode_hdr_meta_datagram(sx::HdrMetadata::baseline()));
    // Tag, eight 16-bit values, two 32-bit ones and two more 16-bit ones: 1 + 16 + 8 + 4 = 29
    // bytes. A changed baseline has to be changed here too.
    EXPECT_EQ(hdr, concat({{0xCE},
                           le16(8500),
                           le16(39850),
                           le16(6550),
                           le16(2300),
                           le16(35400),
                           le16(14600),
                           le16(15635),
                           le16(16450),
                           le32(10000000),
                           le32(1),
                           le16(1000),
                           le16(400)}));
    EXPECT_EQ(sx::decode_hdr_meta_datagram(hdr), sx::HdrMetadata::baseline());
}

TEST(InputClamps, GamepadAxes) {
    struct Case {
        std::uint32_t axis;
        std::int32_t raw;
        std::optional<std::int32_t> want;
    };
    // Axes 0 to 3 are held to the signed 16-bit range and axes 4 and 5 to 0..255, so -40000
    // becomes -32768 and 300 becomes 255. From axis 6 on there is no result, however harmless the
    // value.
    const Case cases[] = {
        {0, -40000, -32768}, {1, 40000, 32767},    {2, -32768, -32768},
        {3, 12, 12},         {4, 300, 255},        {5, -1, 0},
        {4, 128, 128},       {6, 5, std::nullopt}, {0xFFFFFFFF, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = sx::clamp_gamepad_axis(c.axis, static_cast<std::uint32_t>(c.raw));
        // Stops the test on a mismatch, so that the value of c.want is read only if it has one.
        ASSERT_EQ(v.has_value(), c.want.has_value()) << c.axis << " " << c.raw;
        if (v) {
            EXPECT_EQ(v->value, *c.want) << c.axis << " " << c.raw;
        }
    }
}

TEST(InputClamps, AbsolutePositionsAndPads) {
    const auto ref = sx::pack_reference_size(1920, 1080);
    auto pos = [&](std::uint8_t kind, std::int32_t x, std::int32_t y, std::uint32_t size) {
        return sx::absolute_position(sx::InputEvent{kind, 0, static_cast<std::uint32_t>(x),
                                                    static_cast<std::uint32_t>(y), size});
    };
    EXPECT_EQ(pos(sx::InputEvent::MouseMoveAbs, 100, 200, ref),
              (sx::AbsolutePosition{100, 200, {1920, 1080}}));
    // Positions are clamped to the last pixel, not to the size: with a height of 1080, 5000
    // becomes 1079, and below an x of 1920 becomes 1919. Negative ones become 0.
    EXPECT_EQ(pos(sx::InputEvent::TouchDown, -5, 5000, ref),
              (sx::AbsolutePosition{0, 1079, {1920, 1080}}));
    EXPECT_EQ(pos(sx::InputEvent::TouchMotion, 1920, 0, ref),
              (sx::AbsolutePosition{1919, 0, {1920, 1080}}));
    // A zero reference width or height means the event is ignored.
    EXPECT_FALSE(pos(sx::InputEvent::MouseMoveAbs, 1, 1, 0).has_value());
    EXPECT_FALSE(
        pos(sx::InputEvent::MouseMoveAbs, 1, 1, sx::pack_reference_size(0, 1080)).has_value());
    EXPECT_FALSE(
        pos(sx::InputEvent::TouchDown, 1, 1, sx::pack_reference_size(1920, 0)).has_value());
    // The size is valid here, so the refusal can only come from the kind.
    EXPECT_FALSE(pos(sx::InputEvent::MouseMove, 1, 1, ref).has_value());

    // The pad number is in the last field of the event; 15 is the highest one accepted.
    EXPECT_EQ(sx::gamepad_pad_index({sx::InputEvent::GamepadAxis, 0, 0, 0, 15}), 15u);
    EXPECT_FALSE(sx::gamepad_pad_index({sx::InputEvent::GamepadAxis, 0, 0, 0, 16}).has_value());
    EXPECT_TRUE((sx::InputEvent{sx::InputEvent::GamepadButtons}.is_gamepad()));
    EXPECT_FALSE((sx::InputEvent{sx::InputEvent::TouchUp}.is_gamepad()));
    // Bit 11 must stay clear, and the shift shows that no bit from 22 upwards is set.
    EXPECT_EQ(sx::gamepad_button::kAll & (1u << 11), 0u);
    EXPECT_EQ(sx::gamepad_button::kAll >> 22, 0u);
}
