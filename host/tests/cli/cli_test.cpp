/*
 * Pins down how command lines become options, from the number and socket address readers up to
 * three subcommand parsers. The serve and spike parsers return a result with two layers: the outer
 * one fails with a message, and the inner one is empty when help was asked for. The
 * strevalix1-host parser returns plain options and falls back to defaults on bad input. Repeated
 * options differ too: for serve and spike the last value wins, for strevalix1-host the first.
 */
#include "cli.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "util/parse_unsigned.hpp"

namespace strevalix_host::cli {
namespace {

// Each literal becomes exactly one argument with no splitting, so a value such as "  spaced tok "
// arrives with its spaces.
std::vector<std::string> v(std::initializer_list<const char*> a) {
    return {a.begin(), a.end()};
}

// A single leading plus and leading zeros are accepted, while any minus, blank, exponent or hex
// prefix is refused, even "-0". A value too large for the target type gives nothing instead of
// wrapping: 65536 must not turn into 0 for 16 bits.
TEST(Numbers, UnsignedDecimalOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> u16;
    };
    for (const Case& c : std::initializer_list<Case>{{"0", 0},
                                                     {"+80", 80},
                                                     {"007", 7},
                                                     {"65535", 65535},
                                                     {"65536", std::nullopt},
                                                     {"", std::nullopt},
                                                     {"+", std::nullopt},
                                                     {"-1", std::nullopt},
                                                     {"-0", std::nullopt},
                                                     {" 1", std::nullopt},
                                                     {"1 ", std::nullopt},
                                                     {"++1", std::nullopt},
                                                     {"1e3", std::nullopt},
                                                     {"0x10", std::nullopt},
                                                     {"99999999999999999999", std::nullopt}}) {
        EXPECT_EQ(parse_unsigned<std::uint16_t>(c.text), c.u16) << c.text;
    }
    // The largest 64-bit value must pass and the next one fail, so the overflow check has to work
    // without a wider type to spare.
    EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551616"), std::nullopt);
    // This is 2 to the power of 32, one more than 32 bits can hold.
    EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967296"), std::nullopt);
}

// Accepted text is checked by printing the parsed address again. Host names are refused, IPv6
// needs brackets and IPv4 must not have them. The port is stricter than parse_unsigned: "+80" is a
// valid number there but not a valid port here.
TEST(SocketAddr, IpAndPortOnly) {
    struct Case {
        const char* text;
        const char* want;  // nullptr: rejected
    };
    // "::1:80" shows why the brackets matter: without them it also reads as a complete IPv6
    // address with no port.
    for (const Case& c : std::initializer_list<Case>{{"127.0.0.1:47990", "127.0.0.1:47990"},
                                                     {"0.0.0.0:0", "0.0.0.0:0"},
                                                     {"[::1]:47990", "[::1]:47990"},
                                                     {"[::]:443", "[::]:443"},
                                                     {"[fe80::1:2]:1", "[fe80::1:2]:1"},
                                                     {"localhost:47990", nullptr},
                                                     {"127.0.0.1", nullptr},
                                                     {"127.0.0.1:", nullptr},
                                                     {"127.0.0.1:+80", nullptr},
                                                     {"127.0.0.1:65536", nullptr},
                                                     {"127.0.0.1:80:1", nullptr},
                                                     {"1.2.3:80", nullptr},
                                                     {"::1:80", nullptr},
                                                     {"[::1]80", nullptr},
                                                     {"[::1]", nullptr},
                                                     {"[127.0.0.1]:80", nullptr},
                                                     {" 127.0.0.1:80", nullptr},
                                                     {"", nullptr}}) {
        auto got = parse_socket_addr(c.text);
        if (c.want == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.text;
        } else {
            // An assertion that ends the test, because the value is dereferenced just below.
            ASSERT_TRUE(got.has_value()) << c.text;
            std::ostringstream os;
            os << *got;
            EXPECT_EQ(os.str(), c.want);
        }
    }
}

TEST(ParseServe, DefaultsAndValues) {
    auto r = parse_serve({});
    // Checks both layers, no error and no help request, before the options are read through the
    // double dereference.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->options.mgmt_bind, *parse_socket_addr("127.0.0.1:47990"));
    EXPECT_FALSE((*r)->options.mgmt_token.has_value());
    EXPECT_EQ((*r)->native_port, 9777);
    EXPECT_TRUE((*r)->pairing_required);
    EXPECT_FALSE((*r)->gamestream);

    // Mixes repeated options with flags: the second bind address and the second port must replace
    // the first, and the token must keep its outer spaces.
    const auto args =
        v({"--native-port", "+80", "--mgmt-token", "  spaced tok ", "--native", "--moonlight",
           "--open", "--mgmt-bind", "[::1]:1", "--mgmt-bind", "10.0.0.1:2", "--native-port", "81"});
    r = parse_serve(args);
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
    EXPECT_EQ((*r)->native_port, 81);  // the later value wins
    EXPECT_EQ((*r)->options.mgmt_token, "  spaced tok ");
    EXPECT_EQ((*r)->options.mgmt_bind, *parse_socket_addr("10.0.0.1:2"));
    EXPECT_FALSE((*r)->pairing_required);
    EXPECT_TRUE((*r)->gamestream);

    const auto gs = v({"--gamestream"});
    // Both --gamestream and --moonlight set the same field; the list above used the other
    // spelling.
    EXPECT_TRUE((**parse_serve(gs)).gamestream);
    // An option takes the next argument whatever it looks like.
    const auto swallowed = v({"--mgmt-token", "--open"});
    r = parse_serve(swallowed);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->options.mgmt_token, "--open");
    // Here --open was consumed as the token's value, so it must not also act as the flag that
    // turns pairing off.
    EXPECT_TRUE((*r)->pairing_required);
    // -h ends parsing; earlier arguments were checked, later ones are not.
    const auto help = v({"--open", "-h", "--native-port", "x"});
    r = parse_serve(help);
    ASSERT_TRUE(r);
    // Success with an empty inner value means help. The "x" after -h would be a bad port, so
    // getting no error shows it was never read.
    EXPECT_FALSE(r->has_value());
    const auto swallowed_help = v({"--mgmt-token", "--help"});
    r = parse_serve(swallowed_help);
    // As the value of --mgmt-token, --help is plain text, so options come back instead of a help
    // request.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->options.mgmt_token, "--help");
}

// A token no Authorization header can carry is refused before the host
// starts, saying which characters are allowed.
TEST(ParseServe, TokensThatCannotAuthenticateAreRefused) {
    // The first token holds UTF-8 letters, whose bytes lie above 0x7f; the other two hold control
    // characters, a newline and DEL.
    for (const char* token : {"p\xC3\xA4ssw\xC3\xB6rd-1234", "new\nline", "del\x7f"}) {
        const auto args = v({"--mgmt-token", token});
        const auto r = parse_serve(args);
        ASSERT_FALSE(r) << token;
        EXPECT_EQ(r.error().message(),
                  "--mgmt-token: the management API token may hold only visible ASCII "
                  "characters, spaces and tabs")
            << token;
    }
    // Covers the edges of the allowed set: "!" is the first visible ASCII character and "~" the
    // last, next to a tab and a space.
    const auto tab = v({"--mgmt-token", "tab\tbed ~!"});
    EXPECT_TRUE(parse_serve(tab));
}

// With GameStream on, the native port may not be one of the UDP ports the
// GameStream streams need: the refusal names the plane and the ports.
// Without GameStream, or on the neighbouring ports, they are the operator's.
TEST(ParseServe, ANativePortGameStreamNeedsIsRefusedWithIt) {
    struct Case {
        std::vector<std::string> args;
        const char* plane;  // nullptr: accepted
    };
    // The port comes before the flag in two of the refused rows, so the conflict has to be judged
    // once both are known, not while the port is being read. The accepted rows 47997 and 48001 sit
    // just outside the reserved range 47998 to 48000.
    const std::vector<Case> cases{
        {{"--gamestream", "--native-port", "47998"}, "video"},
        {{"--native-port", "47999", "--moonlight"}, "control"},
        {{"--native-port", "48000", "--gamestream"}, "audio"},
        {{"--native-port", "47998"}, nullptr},
        {{"--gamestream", "--native-port", "47997"}, nullptr},
        {{"--gamestream", "--native-port", "48001"}, nullptr},
        {{"--gamestream", "--native-port", "47984"}, nullptr},  // a TCP port of GameStream's
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += a + " ";
        const auto r = parse_serve(c.args);
        if (c.plane == nullptr) {
            EXPECT_TRUE(r && *r) << name << (r ? "" : r.error().message());
            continue;
        }
        ASSERT_FALSE(r) << name;
        // The port value follows its option: index 1 when --native-port comes first, index 2 when
        // the GameStream flag precedes it.
        const std::string port = c.args[c.args[0] == "--native-port" ? 1 : 2];
        EXPECT_EQ(r.error().message(),
                  "--native-port " + port + " is the GameStream " + c.plane +
                      " port, which --gamestream needs (GameStream takes UDP 47998 for video, "
                      "47999 for control and 48000 for audio): choose another port")
            << name;
    }
}

TEST(ParseSpike, DefaultsAndValues) {
    auto r = parse_spike({});
    ASSERT_TRUE(r && *r);
    // Refers into r, so it may be read only until r is assigned again in the loop below.
    const SpikeOptions& d = **r;
    EXPECT_EQ(d.source, SpikeSource::Portal);
    EXPECT_EQ(d.seconds, 5u);
    EXPECT_EQ(d.fps, 60u);
    EXPECT_EQ(d.codec, Codec::H265);
    EXPECT_EQ(d.bitrate, 20'000'000u);
    EXPECT_EQ(d.width, 1920u);
    EXPECT_EQ(d.height, 1080u);
    EXPECT_EQ(d.out, "/tmp/strevalix-spike.h265");
    EXPECT_TRUE(d.loopback);

    struct Case {
        std::vector<std::string> args;
        Codec codec;
        std::string out;
    };
    // The default file name follows the codec, with .obu for AV1. An explicit --out survives even
    // when --codec comes after it, so choosing the codec must not overwrite the path.
    for (const Case& c :
         std::vector<Case>{{v({"--codec", "hevc"}), Codec::H265, "/tmp/strevalix-spike.h265"},
                           {v({"--codec", "h264"}), Codec::H264, "/tmp/strevalix-spike.h264"},
                           {v({"--codec", "av1"}), Codec::Av1, "/tmp/strevalix-spike.obu"},
                           {v({"--out", "x.bin", "--codec", "av1"}), Codec::Av1, "x.bin"}}) {
        r = parse_spike(c.args);
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->codec, c.codec);
        EXPECT_EQ((*r)->out, c.out);
    }

    // The source is given twice to show that the last one counts, and "+7" shows that a plus sign
    // is accepted here as well.
    const auto args =
        v({"--source", "kwin-virtual", "--seconds", "+7", "--fps", "30", "--width", "640",
           "--height", "480", "--bitrate", "3", "--no-loopback", "--source", "synthetic"});
    r = parse_spike(args);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->source, SpikeSource::Synthetic);
    EXPECT_EQ((*r)->seconds, 7u);
    EXPECT_EQ((*r)->fps, 30u);
    EXPECT_EQ((*r)->width, 640u);
    EXPECT_EQ((*r)->height, 480u);
    // The option is given in millions of bits per second, so 3 is stored as 3,000,000.
    EXPECT_EQ((*r)->bitrate, 3'000'000u);
    EXPECT_FALSE((*r)->loopback);

    // The bitrate saturates instead of failing.
    for (const char* big : {"18446744073710", "18446744073709551615"}) {
        // 18446744073710 times 1,000,000 is 18446744073710000000, just above the 64-bit maximum of
        // 18446744073709551615, so the result is held at that maximum. The second value is itself
        // the maximum before scaling.
        const auto b = v({"--bitrate", big});
        r = parse_spike(b);
        ASSERT_TRUE(r && *r) << big;
        EXPECT_EQ((*r)->bitrate, std::numeric_limits<std::uint64_t>::max()) << big;
    }
    // The largest input that still scales exactly; one more saturates as above.
    const auto fits = v({"--bitrate", "18446744073709"});
    EXPECT_EQ((**parse_spike(fits)).bitrate, 18446744073709000000u);

    // Zero checks come after a complete parse.
    for (const char* opt : {"--fps", "--width", "--height", "--seconds"}) {
        // Each option is zeroed alone, and all four share one message, so the text does not tell
        // which was at fault.
        const auto zero = v({opt, "0"});
        r = parse_spike(zero);
        ASSERT_FALSE(r) << opt;
        EXPECT_EQ(r.error().message(), "--fps/--width/--height/--seconds must be > 0");
    }
    const auto zero_then_help = v({"--fps", "0", "--help"});
    r = parse_spike(zero_then_help);
    ASSERT_TRUE(r);
    // Help returns before the zero check is reached, so the zero given for --fps goes unreported.
    EXPECT_FALSE(r->has_value());
}

// This parser has no way to report an error: unknown options are passed over and unusable values
// leave the default in place. The argument list starts with the subcommand's own name.
TEST(ParseStrevalix1Host, LenientDefaults) {
    const auto none = v({"strevalix1-host"});
    Strevalix1Options d = parse_strevalix1_host(none);
    EXPECT_EQ(d.port, 9777);
    EXPECT_EQ(d.source, Strevalix1Source::Synthetic);
    EXPECT_EQ(d.seconds, 30u);
    EXPECT_EQ(d.frames, 300u);
    EXPECT_EQ(d.max_sessions, 0u);
    EXPECT_EQ(d.max_concurrent, 4u);
    EXPECT_TRUE(d.pairing_required);
    EXPECT_FALSE(d.preset_pin);
    EXPECT_FALSE(d.paired_path);
    EXPECT_TRUE(d.arm_pin_at_start);

    // One list with several kinds of bad input: a port that is no number, an unknown option,
    // --help, a negative frame count and a final option with no value. Only --max-sessions is
    // usable, and it must still be found among them.
    const auto bad = v({"strevalix1-host", "--port", "abc", "--max-sessions", "2", "--bogus",
                        "--help", "--frames", "-5", "--seconds"});
    Strevalix1Options o = parse_strevalix1_host(bad);
    EXPECT_EQ(o.port, 9777);
    EXPECT_EQ(o.max_sessions, 2u);
    EXPECT_EQ(o.frames, 300u);
    EXPECT_EQ(o.seconds, 30u);

    // The opposite of parse_serve, where the later port wins. A given 0 for --max-concurrent is
    // kept as 0 and not replaced by the default of 4.
    const auto set = v({"strevalix1-host", "--port", "+9000", "--port", "1", "--source", "virtual",
                        "--max-concurrent", "0", "--frames", "10", "--allow-tofu"});
    o = parse_strevalix1_host(set);
    EXPECT_EQ(o.port, 9000);  // the first occurrence decides
    EXPECT_EQ(o.source, Strevalix1Source::Virtual);
    EXPECT_EQ(o.max_concurrent, 0u);
    EXPECT_EQ(o.frames, 10u);
    EXPECT_FALSE(o.pairing_required);
    // Dropping the pairing requirement leaves this setting at its default.
    EXPECT_TRUE(o.arm_pin_at_start);

    const auto other_source = v({"strevalix1-host", "--source", "Virtual"});
    // Source names are case-sensitive, so "Virtual" is unknown and falls back to the default
    // source.
    EXPECT_EQ(parse_strevalix1_host(other_source).source, Strevalix1Source::Synthetic);
    // A first --port without a value gives the default even when a later one has one.
    const auto last = v({"strevalix1-host", "--port"});
    // The list ends right after the option, so there is no value to read.
    EXPECT_EQ(parse_strevalix1_host(last).port, 9777);
}

}  // namespace
}  // namespace strevalix_host::cli
