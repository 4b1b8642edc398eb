// Negotiation decisions: clamps, defaults, refusals and the gamepad choice.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "log_capture.hpp"
#include "strevalix1/negotiate.hpp"
#include "util/session_store.hpp"

namespace {

using namespace strevalix_host;
namespace s1 = strevalix_host::strevalix1;
namespace sx = strevalix;

TEST(Negotiation, BitrateAudioAndErrorCorrectionValues) {
    // Zero means no preference and gives 20000; other values are clamped to 500 through 8000000.
    // The rows sit on both sides of each limit: 501 passes unchanged while 1 rises to 500, and
    // 8000001 drops to 8000000.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> bitrates{{0, 20000},
                                                                        {1, 500},
                                                                        {500, 500},
                                                                        {501, 501},
                                                                        {8000000, 8000000},
                                                                        {8000001, 8000000},
                                                                        {4294967295u, 8000000}};
    for (auto [in, out] : bitrates) EXPECT_EQ(s1::resolve_bitrate(in), out) << in;

    // Only 2, 6 and 8 channels pass through. Other counts become stereo rather than the nearest
    // layout, so 7 gives 2, not 6 or 8.
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> channels{
        {2, 2}, {6, 6}, {8, 8}, {0, 2}, {1, 2}, {4, 2}, {7, 2}, {255, 2}};
    // The unary plus promotes the 8-bit value to int, so a failure prints a number instead of a
    // raw character.
    for (auto [in, out] : channels) EXPECT_EQ(s1::resolve_audio_channels(in), out) << +in;

    // Surrounding spaces and a leading plus are accepted, and a value above 90 is lowered, so " 95
    // " gives 90. 300 does not fit in 8 bits and is rejected instead of being lowered, as are a
    // negative number, a bare sign and an inner space. A rejected text gives the same nullopt as
    // an unset one.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint8_t>>> fec{
        {" 95 ", 90},          {"0", 0},
        {"+20", 20},           {"90", 90},
        {"-5", std::nullopt},  {"300", std::nullopt},
        {"", std::nullopt},    {"+", std::nullopt},
        {"1 0", std::nullopt}, {std::nullopt, std::nullopt}};
    for (const auto& [in, out] : fec) EXPECT_EQ(s1::parse_fec_pct(in), out) << in.value_or("unset");
}

TEST(Negotiation, ModesOutsideTheEncoderOrRefreshRangeAreRefused) {
    struct Case {
        sx::Mode mode;
        const char* error;  // empty: accepted
    };
    // The accepted rows touch the limits: 8192 on both sides at 1 Hz, and 2x2 at 1000 Hz. Each
    // refused row breaks one rule only; 8194 is even, for example, so it gets past the parity
    // check and reaches the size limit.
    const std::vector<Case> cases{
        {{1920, 1080, 60}, ""},
        {{8192, 8192, 1}, ""},
        {{2, 2, 1000}, ""},
        {{0, 1080, 60},
         "client-requested mode: invalid encode resolution 0x1080: dimensions "
         "must be non-zero"},
        {{1921, 1080, 60},
         "client-requested mode: invalid encode resolution 1921x1080: "
         "dimensions must be even"},
        {{8194, 1080, 60},
         "client-requested mode: H265 max dimension is 8192px; requested "
         "8194x1080 (use HEVC/AV1 above 4096, or lower the client resolution)"},
        {{1920, 1080, 0}, "client-requested mode: invalid refresh rate 0 Hz: must be 1 to 1000"},
        {{1920, 1080, 1001},
         "client-requested mode: invalid refresh rate 1001 Hz: must be 1 to 1000"},
    };
    for (const auto& c : cases) {
        auto r = s1::check_mode(c.mode);
        // The text is wrapped in std::string because comparing two char pointers would compare
        // addresses, not contents.
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(r.has_value()) << sx::to_string(c.mode);
        } else {
            // This must be an ASSERT: error() may only be read when the result holds no value, so
            // the test has to stop here if the mode was accepted.
            ASSERT_FALSE(r.has_value()) << sx::to_string(c.mode);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(Negotiation, HelloDecodeAndAbiErrors) {
    // The body ends after the four magic bytes and the four-byte version 2, before any mode, so
    // the refusal comes from its length and not from the version.
    std::vector<std::uint8_t> short_body{'Q', 'V', 'Z', '1', 2, 0, 0, 0};
    auto r = s1::decode_hello(short_body);
    ASSERT_FALSE(r.has_value());
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // check.
    EXPECT_EQ(r.error().message().rfind("Hello decode: ", 0), 0u);
    EXPECT_NE(r.error().message().find("bad Hello"), std::string::npos);

    sx::Hello h;
    // The rest of the message is well formed, so the version is the one reason left for the
    // refusal.
    h.abi_version = 3;
    h.mode = {1280, 720, 60};
    auto body = h.encode();
    ASSERT_TRUE(body.has_value());
    r = s1::decode_hello(*body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "ABI mismatch: client 3 host 2");
}

// Points the device paths of the settings into a temporary directory. Neither path exists until
// make_uhid or add_hid is called, so a bare fixture describes a host without uhid and without HID
// devices.
struct Fixture {
    sxtest::TempDir dir;
    s1::NegotiationSettings settings() const {
        s1::NegotiationSettings s;
        s.uhid = dir.path() / "uhid";
        s.hid_devices = dir.path() / "hid";
        return s;
    }
    // Opening the stream creates the file, and the temporary closes it at the end of the
    // statement.
    void make_uhid() const { std::ofstream(dir.path() / "uhid") << ""; }
    // A HID device entry: a link whose target says whether it is virtual.
    void add_hid(const std::string& name, const std::string& target) const {
        std::filesystem::create_directories(dir.path() / "hid");
        // The link target need not exist, since it is stored as plain text. The physical and
        // virtual cases differ in that text alone.
        std::filesystem::create_symlink(target, dir.path() / "hid" / name);
    }
};

TEST(Negotiation, GamepadChoiceFallsBackWhereTheHostCannotServeIt) {
    struct Case {
        const char* label;
        std::uint8_t client;
        std::optional<std::string> host_word;
        bool uhid;
        const char* hid_link;  // a Valve device entry, if any
        std::optional<std::string> steam_force;
        std::uint8_t expected;
        const char* warning;  // expected WARN text, or empty
    };
    // Fallbacks can chain: a Steam Deck request (6) beside a physical pad becomes 2, and without
    // uhid that drops on to 1, with the uhid warning expected. The force word ignores case, as
    // "TRUE" works, but is not trimmed, as " true" does not.
    const std::vector<Case> cases{
        {"auto, no host word", 0, std::nullopt, true, nullptr, std::nullopt, 1, ""},
        {"auto, host word dualsense", 0, "dualsense", true, nullptr, std::nullopt, 2, ""},
        {"auto, host word unknown", 0, "joystick", true, nullptr, std::nullopt, 1,
         "STREVALIX_GAMEPAD unrecognized or unavailable"},
        {"xbox one", 3, std::nullopt, false, nullptr, std::nullopt, 3, ""},
        {"steam controller becomes xbox 360", 5, std::nullopt, true, nullptr, std::nullopt, 1,
         "client-requested gamepad backend unavailable"},
        {"dualsense without uhid", 2, std::nullopt, false, nullptr, std::nullopt, 1,
         "/dev/uhid not writable"},
        {"steam deck, physical valve pad", 6, std::nullopt, true, "../../devices/pci/usb1",
         std::nullopt, 2, "a physical Steam controller is attached"},
        {"steam deck, physical pad, no uhid", 6, std::nullopt, false, "../../devices/pci/usb1",
         std::nullopt, 1, "/dev/uhid not writable"},
        {"steam deck, virtual valve pad", 6, std::nullopt, true, "../../devices/virtual/misc",
         std::nullopt, 6, ""},
        {"steam deck forced", 6, std::nullopt, true, "../../devices/pci/usb1", "TRUE", 6, ""},
        {"steam deck, force not exactly true", 6, std::nullopt, true, "../../devices/pci/usb1",
         " true", 2, "a physical Steam controller is attached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new fixture per case keeps the uhid file or device link of one row from changing the
        // result of the next.
        Fixture f;
        if (c.uhid) f.make_uhid();
        if (c.hid_link) f.add_hid("0003:28DE:1205.0001", c.hid_link);
        auto s = f.settings();
        s.gamepad_word = c.host_word;
        s.steam_force = c.steam_force;
        // The capture has to exist before the call below, or its warning would be missed.
        sxtest::LogCapture log;
        EXPECT_EQ(s1::resolve_gamepad(c.client, s), c.expected);
        if (std::string(c.warning).empty()) {
            EXPECT_FALSE(log.saw(" WARN ")) << log.lines().size();
        } else {
            EXPECT_TRUE(log.saw(c.warning));
        }
    }
}

TEST(Negotiation, BitDepthAndChromaOnlyWhenBothSidesWantThem) {
    struct Case {
        bool host_10, host_444, probe;
        std::uint8_t caps;
        std::uint8_t depth, chroma;
        std::uint8_t transfer;
    };
    // A feature needs the host's wish and the client's capability bit, and 4:4:4 also needs a
    // positive probe. The last row has a wish and a bit that do not match, so it stays at 8-bit
    // with chroma 1. Transfer follows depth: 16 with 10-bit, otherwise 1.
    const std::vector<Case> cases{
        {false, false, true, sx::kVideoCaps10Bit | sx::kVideoCaps444, 8, 1, 1},
        {true, false, true, 0, 8, 1, 1},
        {true, false, true, sx::kVideoCaps10Bit, 10, 1, 16},
        {false, true, true, sx::kVideoCaps444, 8, 3, 1},
        {false, true, false, sx::kVideoCaps444, 8, 1, 1},
        {false, true, true, sx::kVideoCaps10Bit, 8, 1, 1},
    };
    Fixture f;
    f.make_uhid();
    for (const auto& c : cases) {
        auto s = f.settings();
        s.host_wants_10bit = c.host_10;
        s.host_wants_444 = c.host_444;
        sx::Hello h;
        h.mode = {1920, 1080, 60};
        h.video_caps = c.caps;
        bool asked = false;
        auto settled = s1::settle(h, s, std::nullopt, [&] {
            asked = true;
            return c.probe;
        });
        EXPECT_EQ(settled.welcome.bit_depth, c.depth);
        EXPECT_EQ(settled.welcome.chroma_format, c.chroma);
        EXPECT_EQ(settled.welcome.transfer, c.transfer);
        // The probe must run exactly when host and client both want 4:4:4, so the row where it
        // answers false still counts as asked.
        EXPECT_EQ(asked, c.host_444 && (c.caps & sx::kVideoCaps444))
            << "4:4:4 probe asked when it did not matter";
    }
}

TEST(Negotiation, AMinimalHelloGetsTheDefaults) {
    Fixture f;
    auto s = f.settings();
    s.frames = 77;
    s.fec_override = std::nullopt;
    // Little-endian fields: the version 2, then 0x0500 = 1280, 0x02D0 = 720 and 60 Hz. The body
    // stops there, so the client states no other preference.
    std::vector<std::uint8_t> body{'Q', 'V', 'Z',  '1',  2, 0, 0,  0, 0x00, 0x05,
                                   0,   0,   0xD0, 0x02, 0, 0, 60, 0, 0,    0};
    auto hello = s1::decode_hello(body);
    ASSERT_TRUE(hello.has_value());
    auto w = s1::settle(*hello, s, std::nullopt, [] { return true; }).welcome;
    EXPECT_EQ(w.mode.width, 1280u);
    EXPECT_EQ(w.mode.height, 720u);
    EXPECT_EQ(w.gamepad, 1);
    EXPECT_EQ(w.bitrate_kbps, 20000u);
    EXPECT_EQ(w.bit_depth, 8);
    EXPECT_EQ(w.chroma_format, 1);
    EXPECT_EQ(w.audio_channels, 2);
    // With no override set, recovery is 10 percent; the zero override further down must be told
    // apart from this.
    EXPECT_EQ(w.recovery_pct, 10);
    EXPECT_EQ(w.test_frames, 77u);
    EXPECT_EQ(w.compositor, 0);
    EXPECT_EQ(w.shard_payload, 1452);
    EXPECT_EQ(w.max_data_per_block, 4096);
    EXPECT_EQ(w.gf16, 1);
    EXPECT_EQ(w.encrypt, 1);

    // The frame count in the settings is still 77, yet a virtual source must report 0 test frames.
    s.source = Strevalix1Source::Virtual;
    // Zero is an explicit choice here and must reach the welcome as 0, not turn into the default
    // 10.
    s.fec_override = 0;
    w = s1::settle(*hello, s, vdisplay::Compositor::Gamescope, [] { return true; }).welcome;
    EXPECT_EQ(w.test_frames, 0u);
    EXPECT_EQ(w.compositor, 4);
    EXPECT_EQ(w.recovery_pct, 0);
}

TEST(Negotiation, ALaunchRequestIsSetAndAnEarlierOneIsClearedBySessionsWithout) {
    sxtest::EnvGuard env;
    // Starts from a known state, so a value inherited from the environment cannot influence the
    // checks.
    env.unset("STREVALIX_GAMESCOPE_APP");
    Fixture f;
    auto s = f.settings();
    // A library with a single entry: "steam:10" maps to a command, and any other id is unknown.
    s.launch_command = [](std::string_view id) -> std::optional<std::string> {
        if (id == "steam:10") return std::string("steam steam://rungameid/10");
        return std::nullopt;
    };
    sxtest::LogCapture log;
    s1::apply_launch_request("steam:10", s);
    // The variable holds the command that was looked up, not the id the client sent.
    EXPECT_EQ(session_var("STREVALIX_GAMESCOPE_APP"), "steam steam://rungameid/10");
    s1::apply_launch_request("nope", s);
    EXPECT_TRUE(log.saw("client requested a launch id not in this host's library"));
    // A session without a launch request must remove the earlier command, or it would start the
    // previous session's application.
    s1::apply_launch_request(std::nullopt, s);
    EXPECT_EQ(session_var("STREVALIX_GAMESCOPE_APP"), std::nullopt);
}

}  // namespace
