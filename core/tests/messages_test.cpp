/*
 * Pins the wire format of the handshake, control and pairing messages by comparing encoders and
 * decoders with byte strings built by hand. Handshake bodies start with "QVZ1"; control and
 * pairing bodies start with "QVZc" and a type byte, and integers are little-endian. Small helpers
 * assemble the bodies, and expect_invalid checks the error kind and exact text of a refusal.
 * Decoders differ in strictness: Hello fills in defaults for missing or odd fields and Start
 * ignores extra bytes, while Welcome and the control messages accept one exact length.
 */
#include "strevalix/messages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "strevalix/hex.hpp"

namespace sx = strevalix;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The parts are plain byte lists, so in the calls below {10} is one byte of value 10, while
// Bytes(10, 'x') in parentheses is ten bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Adds neither a length prefix nor a terminating NUL; a test that needs a length byte puts it in
// front itself.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
// Least significant byte first, built by shifts so that the host's byte order plays no part: 1920
// (0x780) becomes 80 07 00 00.
Bytes u32le(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes u16le(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

// Turns the fixed-size arrays that most encoders return into Bytes, so that they compare directly
// with what cat builds.
template <std::size_t N>
Bytes vec(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// The message is compared by content, not by pointer, so rewording an error text breaks these
// tests.
void expect_invalid(const sx::StrevalixError& e, const char* text) {
    EXPECT_EQ(e.kind(), sx::StrevalixError::Kind::InvalidArg);
    EXPECT_STREQ(e.message(), text);
}

// The first 20 bytes of a Hello: magic, ABI 2, 1920x1080 at 60 Hz.
Bytes hello_head() {
    return cat({text("QVZ1"), u32le(2), u32le(1920), u32le(1080), u32le(60)});
}

}  // namespace

// --- Hello -----------------------------------------------------------------

TEST(Hello, TolerantDecodeOfShortAndOddBodies) {
    // The expected values include the defaults for fields that are absent or rejected: 0 for
    // compositor, gamepad, bit rate and caps, no value for the two texts, and 2 for the channels.
    struct Case {
        const char* name;
        Bytes body;
        std::uint8_t compositor, gamepad;
        std::uint32_t bitrate;
        std::optional<std::string> device, launch;
        std::uint8_t caps, channels;
    };
    const Bytes head = hello_head();
    // After the 20-byte head come compositor, gamepad, a four-byte bit rate, the name with a
    // length byte, the launch id with a length byte, caps and channels. In "all fields" the 4 is
    // the length of "deck" and the 3 that of "g42". A rejected value costs its own field alone, as
    // when the 129-byte launch id is skipped and caps and channels are still read. A length past
    // the end of the body leaves the later fields at their defaults.
    const Case cases[] = {
        {"bare 20 bytes", head, 0, 0, 0, {}, {}, 0, 2},
        {"bitrate needs all 4 bytes", cat({head, {3, 2, 0x10, 0x27}}), 3, 2, 0, {}, {}, 0, 2},
        {"out-of-range compositor and gamepad",
         cat({head, {5, 7}, u32le(9000)}),
         0,
         0,
         9000,
         {},
         {},
         0,
         2},
        {"highest valid compositor and gamepad",
         cat({head, {4, 6}, u32le(1)}),
         4,
         6,
         1,
         {},
         {},
         0,
         2},
        {"all fields",
         cat({head, {1, 3}, u32le(50000), {4}, text("deck"), {3}, text("g42"), {5, 8}}), 1, 3,
         50000, "deck", "g42", 5, 8},
        {"six channels", cat({head, {0, 0}, u32le(0), {0}, {0}, {0}, {6}}), 0, 0, 0, {}, {}, 0, 6},
        {"seven channels become two",
         cat({head, {0, 0}, u32le(0), {0}, {0}, {1}, {7}}),
         0,
         0,
         0,
         {},
         {},
         1,
         2},
        {"caps without channels",
         cat({head, {0, 0}, u32le(0), {0}, {0}, {4}}),
         0,
         0,
         0,
         {},
         {},
         4,
         2},
        {"invalid UTF-8 name, valid launch id",
         cat({head, {0, 0}, u32le(0), {2, 0xC3, 0x28}, {2}, text("ok"), {1, 8}}),
         0,
         0,
         0,
         {},
         "ok",
         1,
         8},
        {"name runs past the end",
         cat({head, {0, 0}, u32le(0), {10}, text("abc")}),
         0,
         0,
         0,
         {},
         {},
         0,
         2},
        {"launch id of 129 bytes is skipped",
         cat({head, {0, 0}, u32le(0), {0}, {129}, Bytes(129, 'x'), {1, 6}}),
         0,
         0,
         0,
         {},
         {},
         1,
         6},
        {"launch id of 128 bytes is taken",
         cat({head, {0, 0}, u32le(0), {0}, {128}, Bytes(128, 'x'), {1, 6}}),
         0,
         0,
         0,
         {},
         std::string(128, 'x'),
         1,
         6},
        {"trailing bytes ignored",
         cat({head, {2, 1}, u32le(7), {1}, text("n"), {0}, {1, 8}, {9, 9, 9}}),
         2,
         1,
         7,
         "n",
         {},
         1,
         8},
        {"multi-byte UTF-8 name",
         cat({head, {0, 0}, u32le(0), {5}, text("\xC3\xA9t\xC3\xA9"), {0}}),
         0,
         0,
         0,
         "\xC3\xA9t\xC3\xA9",
         {},
         0,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = sx::Hello::decode(c.body);
        // None of these bodies may be refused: once the head is complete, a bad optional field
        // falls back to its default.
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->abi_version, 2u);
        EXPECT_EQ(h->mode, (sx::Mode{1920, 1080, 60}));
        EXPECT_EQ(h->compositor, c.compositor);
        EXPECT_EQ(h->gamepad, c.gamepad);
        EXPECT_EQ(h->bitrate_kbps, c.bitrate);
        EXPECT_EQ(h->device_name, c.device);
        EXPECT_EQ(h->launch_id, c.launch);
        EXPECT_EQ(h->video_caps, c.caps);
        EXPECT_EQ(h->audio_channels, c.channels);
    }
}

TEST(Hello, NameLengthOutOfRangeStillMovesTheCursor) {
    // L1 = 65: no name, the launch-id length is read at offset 27 + 65 = 92.
    Bytes body = cat({hello_head(), {0, 0}, u32le(0), {65}, Bytes(65, 'n')});
    // Confirms the sum in the comment above: 20 + 2 + 4 + 1 + 65 = 92, so the bytes added next
    // start at the launch-id length.
    ASSERT_EQ(body.size(), 92u);
    body = cat({body, {2}, text("id"), {1, 8}});
    auto h = sx::Hello::decode(body);
    ASSERT_TRUE(h.has_value());
    // The name is dropped, but its 65 bytes are still stepped over. A cursor left at 27 would take
    // the letter 'n' (110) as the launch-id length, and the three checks below would fail.
    EXPECT_FALSE(h->device_name.has_value());
    EXPECT_EQ(h->launch_id, "id");
    EXPECT_EQ(h->video_caps, 1);
    EXPECT_EQ(h->audio_channels, 8);

    // L1 = 0: no name, the next field starts at 27.
    auto h0 = sx::Hello::decode(cat({hello_head(), {0, 0}, u32le(0), {0}, {3}, text("abc"), {4}}));
    ASSERT_TRUE(h0.has_value());
    EXPECT_FALSE(h0->device_name.has_value());
    EXPECT_EQ(h0->launch_id, "abc");
    // The body ends after caps, so this also shows that caps are read when the channel byte is
    // missing.
    EXPECT_EQ(h0->video_caps, 4);
}

TEST(Hello, Refusals) {
    const Bytes head = hello_head();
    Bytes bad_magic = head;
    // The handshake and control magics differ in their fourth byte alone, so this turns the Hello
    // into one that starts with the control magic.
    bad_magic[3] = 'c';
    // The 19-byte body has the right magic but is one byte short. The last body is exactly 20
    // bytes, so its length passes and the magic must cause the refusal.
    const Bytes cases[] = {
        {}, Bytes(head.begin(), head.begin() + 19), bad_magic, text("QVZcQVZcQVZcQVZcQVZc")};
    for (const auto& body : cases) {
        auto h = sx::Hello::decode(body);
        ASSERT_FALSE(h.has_value());
        expect_invalid(h.error(), "bad Hello");
    }
}

TEST(Hello, EncodeRoundTripsAndRefusesBadTexts) {
    sx::Hello h;
    h.mode = {3840, 2160, 120};
    h.compositor = 2;
    h.gamepad = sx::GamepadPref(sx::GamepadPref::SteamDeck).value();
    h.bitrate_kbps = 80000;
    // 64 bytes is the longest device name that encodes; the 65-byte one is refused below.
    h.device_name = std::string(64, 'd');
    h.launch_id = "steam:570";
    h.video_caps = sx::kVideoCaps10Bit | sx::kVideoCaps444;
    h.audio_channels = 8;
    auto body = h.encode();
    ASSERT_TRUE(body.has_value());
    // 30 is the size without texts: the 20-byte head, 2 for compositor and gamepad, 4 for the bit
    // rate, 2 length bytes, 1 for caps and 1 for channels. The texts add 64 and 9, giving 103.
    EXPECT_EQ(body->size(), 30u + 64 + 9);
    EXPECT_EQ(sx::Hello::decode(*body), h);

    sx::Hello minimal;
    minimal.mode = {1280, 720, 30};
    auto min_body = minimal.encode();
    ASSERT_TRUE(min_body.has_value());
    // Both length bytes are written even when the texts are absent, so a short Hello from encode
    // is still 30 bytes, and the zero lengths decode back to absent texts.
    EXPECT_EQ(min_body->size(), 30u);
    EXPECT_EQ(sx::Hello::decode(*min_body), minimal);

    // The unary plus turns each lambda into a plain function pointer, which gives the braced list
    // a single element type. Encoding is stricter than decoding: it refuses a bad text instead of
    // dropping it. An empty name is refused too, since its length of 0 would come back as no name
    // at all.
    for (auto mutate : {+[](sx::Hello& x) { x.device_name = std::string(65, 'd'); },
                        +[](sx::Hello& x) { x.device_name = std::string(); },
                        +[](sx::Hello& x) { x.launch_id = std::string(129, 'l'); },
                        +[](sx::Hello& x) { x.launch_id = std::string("\xFF"); }}) {
        // Starts again from the valid Hello, so each refusal comes from a single bad field.
        sx::Hello bad = h;
        mutate(bad);
        auto r = bad.encode();
        ASSERT_FALSE(r.has_value());
        expect_invalid(r.error(), "bad Hello");
    }
}

TEST(Mode, LogForm) {
    // The whole string is compared, so spacing, field names and field order are all fixed.
    EXPECT_EQ(sx::to_string(sx::Mode{1920, 1080, 60}),
              "Mode { width: 1920, height: 1080, refresh_hz: 60 }");
}

// --- Welcome ---------------------------------------------------------------

TEST(Welcome, EncodesByteExactFixture) {
    // Fields not set here keep their defaults and still appear in the fixture, for example the
    // shard payload 1452 (0x05AC) as ac05 and 4096 shards per block as 0010.
    sx::Welcome w;
    w.udp_port = 0x1234;
    w.mode = {1920, 1080, 60};
    for (std::size_t i = 0; i < 16; ++i) w.key[i] = static_cast<std::uint8_t>(i);
    // The four bytes all differ, so a wrong byte order shows: the fixture holds d4c3b2a1.
    w.nonce_salt = 0xA1B2C3D4;
    w.test_frames = 300;
    w.compositor = 3;
    w.gamepad = 2;
    w.bitrate_kbps = 20000;
    // Sets more than the depth. The primaries, transfer and matrix bytes in the fixture (09, 10,
    // 09 in hex) come from this call, since the test sets none of them itself.
    w.set_bit_depth(10);
    w.chroma_format = 3;
    w.audio_channels = 6;
    // If a typing slip makes the hex invalid, value_or yields an empty list and the size check
    // below stops the test before the comparison.
    const Bytes expected = sx::from_hex(
                               "51565a31"  // magic
                               "02000000"  // ABI
                               "3412"      // UDP port
                               "80070000"
                               "38040000"
                               "3c000000"  // mode
                               "01"
                               "0a"
                               "0010"
                               "ac05"
                               "01"  // gf16, recovery %, data/block, shard payload, encrypt
                               "000102030405060708090a0b0c0d0e0f"  // key
                               "d4c3b2a1"                          // nonce salt
                               "2c010000"                          // test frames
                               "03"
                               "02"        // compositor, gamepad
                               "204e0000"  // bit rate
                               "0a"
                               "09"
                               "10"
                               "09"
                               "00"
                               "03"
                               "06"  // depth, primaries, transfer, matrix, range, chroma, ch
                               )
                               .value_or(Bytes{});
    // The fields add up to 4 + 4 + 2 + 12 + 1 + 1 + 2 + 2 + 1 + 16 + 4 + 4 + 1 + 1 + 4 + 7 = 66
    // bytes.
    ASSERT_EQ(expected.size(), 66u);
    EXPECT_EQ(vec(w.encode()), expected);

    auto back = sx::Welcome::decode(expected);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, w);
}

TEST(Welcome, DefaultsAndColourFollowBitDepth) {
    sx::Welcome w;
    const Bytes b = vec(w.encode());
    EXPECT_EQ(b[22], 1);                    // gf16
    EXPECT_EQ(b[23], 10);                   // recovery %
    // Puts the low byte first: 0x00 | (0x10 << 8) = 4096.
    EXPECT_EQ(b[24] | (b[25] << 8), 4096);  // data shards per block
    EXPECT_EQ(b[26] | (b[27] << 8), 1452);  // shard payload
    EXPECT_EQ(b[28], 1);                    // encrypt
    // Offset 59 starts the last seven bytes: depth, primaries, transfer, matrix, range, chroma and
    // channels.
    EXPECT_EQ(Bytes(b.begin() + 59, b.end()), (Bytes{8, 1, 1, 1, 0, 1, 2}));
    // Goes to 10 and back, because setting 8 on a fresh Welcome could pass without touching the
    // colour fields. Any of them left at its 10-bit value would make the bytes differ from b.
    w.set_bit_depth(10);
    w.set_bit_depth(8);
    EXPECT_EQ(vec(w.encode()), b);
}

TEST(Welcome, ConfigCarriesTheNegotiatedValues) {
    sx::Welcome w;
    w.key.fill(0x5A);
    w.nonce_salt = 77;
    w.recovery_pct = 25;
    const sx::Config c = w.to_config(sx::Role::Host);
    EXPECT_EQ(c.key[0], 0x5A);
    EXPECT_EQ(c.key[15], 0x5A);
    EXPECT_EQ(c.shard_payload, 1452u);
    // 64 MiB, or 67108864 bytes. This limit has no field in the Welcome's 66 bytes.
    EXPECT_EQ(c.max_frame_bytes, 64u * 1024 * 1024);
    EXPECT_EQ(c.nonce_salt, 77u);
    EXPECT_EQ(c.max_data_per_block, 4096);
    EXPECT_EQ(c.recovery_pct, 25);
    EXPECT_EQ(c.gf16, 1);
    EXPECT_EQ(c.encrypt, 1);
    EXPECT_EQ(c.role, sx::Role::Host);
    EXPECT_EQ(c.stream_tag, 1u);
    // The role comes from the argument and not from the message, so both ends can derive their
    // Config from the same Welcome.
    EXPECT_EQ(w.to_config(sx::Role::Client).role, sx::Role::Client);
}

TEST(Welcome, Refusals) {
    const Bytes good = vec(sx::Welcome().encode());
    Bytes longer = good;
    longer.push_back(0);
    Bytes bad_magic = good;
    bad_magic[0] = 'X';
    // The length must match exactly: 65 and 67 bytes are both refused, whereas Hello and Start
    // tolerate bytes after their last field.
    for (const Bytes& body : {Bytes(good.begin(), good.end() - 1), longer, bad_magic}) {
        auto r = sx::Welcome::decode(body);
        ASSERT_FALSE(r.has_value());
        expect_invalid(r.error(), "bad Welcome");
    }
}

// --- Start -----------------------------------------------------------------

TEST(Start, DecodeAndRefusals) {
    EXPECT_EQ(vec(sx::Start{0xBEEF}.encode()), (Bytes{'Q', 'V', 'Z', '1', 0xEF, 0xBE}));
    // Ten bytes in all: the port is read from bytes 4 and 5 (0x39 | 0x30 << 8 = 12345) and the
    // four after it are ignored.
    auto ten = sx::Start::decode(cat({text("QVZ1"), {0x39, 0x30}, {1, 2, 3, 4}}));
    ASSERT_TRUE(ten.has_value());
    EXPECT_EQ(ten->udp_port, 12345);
    // The bodies hold no port, half a port, and a full port behind the control magic.
    for (const Bytes& body : {text("QVZ1"), text("QVZ1\x01"), text("QVZc\x01\x02")}) {
        auto r = sx::Start::decode(body);
        ASSERT_FALSE(r.has_value());
        expect_invalid(r.error(), "bad Start");
    }
}

// --- GamepadPref -----------------------------------------------------------

TEST(GamepadPref, FromName) {
    using G = sx::GamepadPref;
    struct Case {
        std::string_view word;
        // No value means an unknown word, which is kept apart from an explicit Auto: empty or
        // blank text gives no value, while "auto" and "default" give Auto.
        std::optional<G> want;
    };
    // The word is trimmed at both ends, its ASCII letters are lower-cased, and the whole result
    // must match. So "  PS5  " is found, but "dual sense" with its inner space and "ps5x" with its
    // extra letter are not.
    const Case cases[] = {
        {"auto", G::Auto},
        {"DEFAULT", G::Auto},
        {"xbox", G::Xbox360},
        {"x360", G::Xbox360},
        {"xbox360", G::Xbox360},
        {"uinput", G::Xbox360},
        {"ds", G::DualSense},
        {"  PS5  ", G::DualSense},
        {"DualSense", G::DualSense},
        {"\t\ndualsense\r", G::DualSense},
        {"xone", G::XboxOne},
        {"xbox1", G::XboxOne},
        {"series", G::XboxOne},
        {"xboxone", G::XboxOne},
        {"Xbox-One", G::XboxOne},
        {"xboxseries", G::XboxOne},
        {"ds4", G::DualShock4},
        {"ps4", G::DualShock4},
        {"dualshock", G::DualShock4},
        {"dualshock4", G::DualShock4},
        {"steamcon", G::SteamController},
        {"steamcontroller", G::SteamController},
        {"steam-controller", G::SteamController},
        {"deck", G::SteamDeck},
        {"steamdeck", G::SteamDeck},
        {"STEAM-DECK", G::SteamDeck},
        // Unicode white space is trimmed: NBSP, ideographic space, line separator.
        {"\xC2\xA0ps5\xE3\x80\x80", G::DualSense},
        {"\xE2\x80\xA8"
         "deck",
         G::SteamDeck},
        {"steam", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"dual sense", std::nullopt},
        {"ps5x", std::nullopt},
        // Only ASCII letters are lower-cased; a non-ASCII letter never matches.
        {"dualsens\xC3\xA9", std::nullopt},
        {"D\xC3\x9C"
         "ALSENSE",
         std::nullopt},
        {"\xEF\xBD\x90s5", std::nullopt},  // full-width p
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word));
        EXPECT_EQ(G::from_name(c.word), c.want);
    }
}

TEST(GamepadPref, FromWireValue) {
    // The valid wire values run from 0 to 6 without a gap, and each must come back unchanged.
    for (std::uint8_t v = 0; v < 7; ++v) {
        auto g = sx::GamepadPref::from_u8(v);
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->value(), v);
    }
    // 7 is the first value past the range. It is refused here, whereas Hello::decode replaces a
    // gamepad of 7 with 0.
    EXPECT_FALSE(sx::GamepadPref::from_u8(7).has_value());
    EXPECT_FALSE(sx::GamepadPref::from_u8(255).has_value());
}

// --- Control messages ------------------------------------------------------

TEST(ControlMessages, EncodeLayouts) {
    struct Case {
        const char* name;
        Bytes got;
        Bytes want;
    };
    // Control and pairing messages share this magic and are told apart by the type byte at offset
    // 4.
    const Bytes magic = text("QVZc");
    // Neighbouring fields mostly hold different numbers, so two swapped fields would show.
    // ProbeResult starts with a 64-bit field, whose value 0x0102030405060708 goes out as 08 down
    // to 01, followed by four 32-bit fields.
    const Case cases[] = {
        {"Reconfigure", vec(sx::Reconfigure{{2560, 1440, 144}}.encode()),
         cat({magic, {0x01}, u32le(2560), u32le(1440), u32le(144)})},
        {"ReconfigureReply", vec(sx::ReconfigureReply{false, {1920, 1080, 60}}.encode()),
         cat({magic, {0x02, 0}, u32le(1920), u32le(1080), u32le(60)})},
        {"KeyframeRequest", vec(sx::KeyframeRequest{}.encode()), cat({magic, {0x03}})},
        {"LossReport", vec(sx::LossReport{12345}.encode()), cat({magic, {0x04}, u32le(12345)})},
        {"ProbeRequest", vec(sx::ProbeRequest{20000000, 9000}.encode()),
         cat({magic, {0x20}, u32le(20000000), u32le(9000)})},
        {"ProbeResult", vec(sx::ProbeResult{0x0102030405060708, 9, 10, 11, 12}.encode()),
         cat({magic, {0x21}, {8, 7, 6, 5, 4, 3, 2, 1}, u32le(9), u32le(10), u32le(11), u32le(12)})},
        {"ClockProbe", vec(sx::ClockProbe{~0ull}.encode()), cat({magic, {0x30}, Bytes(8, 0xFF)})},
        {"ClockReply", vec(sx::ClockReply{0, 1, 2}.encode()),
         cat({magic, {0x31}, Bytes(8, 0), {1}, Bytes(7, 0), {2}, Bytes(7, 0)})},
        {"PairProof",
         vec(sx::PairProof{[] {
                 // The confirmation is a 32-byte array, and the lambda fills it in place so that
                 // the table entry stays one expression.
                 sx::PairConfirmation c{};
                 c.fill(0xAB);
                 return c;
             }()}
                 .encode()),
         cat({magic, {0x12}, Bytes(32, 0xAB)})},
        {"PairResult paired", vec(sx::PairResult{true}.encode()), cat({magic, {0x13, 1}})},
        {"PairResult rejected", vec(sx::PairResult{false}.encode()), cat({magic, {0x13, 0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// Each decoder takes exactly its own encoding and refuses a body one byte
// shorter or longer, with another type byte, or with the handshake magic.
template <class Msg>
void check_strict_decoder(const Msg& msg, const char* error_text) {
    // Encoding first means the altered bodies below each differ from a body known to decode in one
    // respect: length, type or magic.
    const Bytes good = vec(msg.encode());
    auto back = Msg::decode(good);
    ASSERT_TRUE(back.has_value()) << error_text;
    EXPECT_EQ(*back, msg);
    Bytes longer = good;
    longer.push_back(0);
    Bytes other_type = good;
    // Byte 4 is the type. The types tested here are all below 0x40, so flipping that bit gives a
    // value that belongs to none of them, such as 0x01 becoming 0x41.
    other_type[4] ^= 0x40;
    Bytes other_magic = good;
    other_magic[3] = '1';
    for (const Bytes& body :
         {Bytes(good.begin(), good.end() - 1), longer, other_type, other_magic}) {
        auto r = Msg::decode(body);
        ASSERT_FALSE(r.has_value()) << error_text;
        expect_invalid(r.error(), error_text);
    }
}

TEST(ControlMessages, RoundTripsAndRefusals) {
    check_strict_decoder(sx::Reconfigure{{1280, 800, 90}}, "bad Reconfigure");
    check_strict_decoder(sx::ReconfigureReply{true, {1280, 800, 90}}, "bad ReconfigureReply");
    check_strict_decoder(sx::KeyframeRequest{}, "bad KeyframeRequest");
    check_strict_decoder(sx::LossReport{999999}, "bad LossReport");
    check_strict_decoder(sx::ProbeRequest{5000, 250}, "bad ProbeRequest");
    // 1ull << 40 does not fit in 32 bits, so a truncated first field would fail the round trip.
    check_strict_decoder(sx::ProbeResult{1ull << 40, 100, 1002, 5000, 3}, "bad ProbeResult");
    // Sets the highest and the lowest bit, which exposes a lost half or a reversed byte order.
    check_strict_decoder(sx::ClockProbe{0x8000000000000001ull}, "bad ClockProbe");
    check_strict_decoder(sx::ClockReply{~0ull, 1700000000000000000ull, 1700000000000000123ull},
                         "bad ClockReply");
    sx::PairConfirmation conf{};
    // The bytes run 0, 7, 14 up to 217 and are all different, so a shifted or reordered copy is
    // caught; a constant fill would hide it.
    for (std::size_t i = 0; i < conf.size(); ++i) conf[i] = static_cast<std::uint8_t>(i * 7);
    check_strict_decoder(sx::PairProof{conf}, "bad PairProof");
    check_strict_decoder(sx::PairResult{true}, "bad PairResult");
}

TEST(ControlMessages, HostDispatch) {
    // Reduces a decoded message to its position in the variant, or -1 when the body is ignored.
    // The numbers below therefore fix the order of the alternatives, and reordering the variant
    // breaks them.
    auto kind = [](const Bytes& body) -> int {
        auto m = sx::decode_control_message(body);
        return m ? static_cast<int>(m->index()) : -1;
    };
    EXPECT_EQ(kind(vec(sx::Reconfigure{{640, 480, 30}}.encode())), 0);
    EXPECT_EQ(kind(vec(sx::KeyframeRequest{}.encode())), 1);
    EXPECT_EQ(kind(vec(sx::LossReport{5}.encode())), 2);
    EXPECT_EQ(kind(vec(sx::ProbeRequest{1, 2}.encode())), 3);
    EXPECT_EQ(kind(vec(sx::ClockProbe{3}.encode())), 4);

    // The index shows that the right type was chosen; these two checks show that its contents
    // survive the dispatch as well.
    auto probe = sx::decode_control_message(vec(sx::ProbeRequest{7, 8}.encode()));
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(std::get<sx::ProbeRequest>(*probe), (sx::ProbeRequest{7, 8}));
    auto clock = sx::decode_control_message(vec(sx::ClockProbe{~0ull}.encode()));
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(std::get<sx::ClockProbe>(*clock).client_value, ~0ull);

    // Ignored bodies: a 17-byte body of type LossReport, a LossReport with a
    // trailing byte, host-to-client messages, pairing messages, an unknown type.
    Bytes loss17 = vec(sx::Reconfigure{}.encode());
    // A Reconfigure is 4 + 1 + 12 = 17 bytes while a LossReport is 9, so after this change the
    // type is known but the length is wrong for it.
    loss17[4] = 0x04;
    Bytes loss10 = vec(sx::LossReport{1}.encode());
    loss10.push_back(0);
    Bytes unknown = vec(sx::LossReport{1}.encode());
    // Keeps the correct LossReport length of 9, so the unknown type 0x05 is the sole ground for
    // ignoring the body.
    unknown[4] = 0x05;
    const Bytes ignored[] = {
        {},
        loss17,
        loss10,
        unknown,
        vec(sx::ReconfigureReply{}.encode()),
        vec(sx::ProbeResult{}.encode()),
        vec(sx::ClockReply{}.encode()),
        vec(sx::PairProof{}.encode()),
        vec(sx::PairResult{}.encode()),
        vec(sx::Start{}.encode()),
        hello_head(),
    };
    // The size is printed on failure to help tell which body was accepted, as the cases have no
    // names.
    for (const auto& body : ignored) EXPECT_EQ(kind(body), -1) << body.size();
}

// --- Pairing messages ------------------------------------------------------

TEST(PairRequest, DecodeChecksInOrder) {
    const Bytes head = cat({text("QVZc"), {0x10}});
    const Bytes msg33(33, 0x41);
    struct Case {
        const char* name;
        Bytes body;
        const char* error;  // null: decodes
    };
    // Each error text shows how far decoding got: first length, magic and type, then the name,
    // then the two-byte message length, then the message, and last the end of the body. A name
    // length of 65 is an error even when the bytes are there, whereas Hello drops such a name and
    // goes on. The overrun case announces 34 bytes and supplies 33.
    const Case cases[] = {
        {"five bytes", head, "bad PairRequest"},
        {"wrong type", cat({text("QVZc"), {0x11, 0}}), "bad PairRequest"},
        {"wrong magic", cat({text("QVZ1"), {0x10, 0}, u16le(0)}), "bad PairRequest"},
        {"name length 65 with room", cat({head, {65}, Bytes(65, 'a'), u16le(0)}),
         "bad PairRequest name"},
        {"name runs past the end", cat({head, {10}, text("abc")}), "bad PairRequest name"},
        {"ends right after the name", cat({head, {3}, text("abc")}), "truncated field"},
        {"one length byte", cat({head, {3}, text("abc"), {33}}), "truncated field"},
        {"message overruns", cat({head, {3}, text("abc"), u16le(34), msg33}),
         "field overruns message"},
        {"one trailing byte", cat({head, {3}, text("abc"), u16le(33), msg33, {0}}),
         "trailing bytes"},
        {"empty name and message", cat({head, {0}, u16le(0)}), nullptr},
        {"64-byte name", cat({head, {64}, Bytes(64, 'n'), u16le(33), msg33}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sx::PairRequest::decode(c.body);
        // A null error stands for success. The two such cases cover the ends of the name range, 0
        // and 64 bytes, and show that an empty message is accepted at this level.
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            expect_invalid(r.error(), c.error);
        }
    }
}

TEST(PairRequest, RoundTripAndLossyName) {
    sx::PairRequest req{"Living room \xE2\x9C\x93", Bytes(33, 0x41)};
    auto body = req.encode();
    ASSERT_TRUE(body.has_value());
    // The 8 is the 5-byte header, 1 name length byte and 2 message length bytes. The name is
    // counted in bytes: the check mark takes three, so the name is 15 and the body 56.
    EXPECT_EQ(body->size(), 8 + req.device_name.size() + 33);
    EXPECT_EQ(sx::PairRequest::decode(*body), req);

    // Invalid sequences become U+FFFD, one per maximal invalid subpart.
    const Bytes name = {'a', 0xFF, 'b', 0xE2, 0x9C, 'c', 0xF0, 0x9F, 0x98};
    // The length byte counts the raw 9 bytes of the name, before any replacement.
    auto r = sx::PairRequest::decode(
        cat({text("QVZc"), {0x10, static_cast<std::uint8_t>(name.size())}, name, u16le(0)}));
    ASSERT_TRUE(r.has_value());
    // The cut-off sequences E2 9C and F0 9F 98 give one U+FFFD each, not one per byte, and the
    // name grows from 9 to 12 bytes. The literal is split because b and c are hex digits and would
    // otherwise be read as part of the \xBD escape.
    EXPECT_EQ(r->device_name,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c\xEF\xBF\xBD");
    EXPECT_TRUE(r->spake2.empty());

    sx::PairRequest long_name{std::string(65, 'x'), {}};
    auto bad = long_name.encode();
    ASSERT_FALSE(bad.has_value());
    expect_invalid(bad.error(), "bad PairRequest name");
}

TEST(PairChallenge, LayoutAndRoundTrip) {
    std::array<std::uint8_t, 33> msg{};
    msg.fill(0x42);
    sx::PairConfirmation conf{};
    conf.fill(0xC0);
    const Bytes body = sx::PairChallenge::encode(msg, conf);
    // 4 magic + 1 type + 2 length + 33 message + 32 confirmation = 72.
    ASSERT_EQ(body.size(), 72u);
    EXPECT_EQ(body, cat({text("QVZc"), {0x11}, u16le(33), vec(msg), vec(conf)}));
    auto back = sx::PairChallenge::decode(body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->spake2, vec(msg));
    EXPECT_EQ(back->host_confirmation, conf);

    Bytes longer = body;
    longer.push_back(0);
    Bytes short_m = body;
    // Offset 5 is the low byte of the message length. It now says 32 while the body keeps its 72
    // bytes, so the length field is checked as well as the total size.
    short_m[5] = 32;
    // The 6-byte body ends in the middle of the length field, which must be refused before both of
    // its bytes are read.
    for (const Bytes& b : {Bytes(body.begin(), body.begin() + 6), longer, short_m}) {
        auto r = sx::PairChallenge::decode(b);
        ASSERT_FALSE(r.has_value());
        expect_invalid(r.error(), "bad PairChallenge");
    }
}
