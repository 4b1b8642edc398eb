// The parameters read from an ANNOUNCE body: numbers, defaults, refusals and
// the warnings they log.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "audio_layout/opus_layout.hpp"
#include "gamestream/rtsp/negotiated.hpp"
#include "log_capture.hpp"

namespace {

using namespace strevalix_host;
using rtsp::Attributes;

// A complete video announcement as Moonlight writes it: values with a
// trailing space.
Attributes video_base() {
    // These three keys are the ones a configuration cannot do without; everything else has a
    // default. Tests change or remove one key at a time.
    return {{"x-nv-video[0].clientViewportWd", "1920 "},
            {"x-nv-video[0].clientViewportHt", "1080 "},
            {"x-nv-video[0].packetSize", "1024 "}};
}

// The configuration expected from video_base(). Each field is written out, so the tests do not
// depend on the initial values of StreamConfig.
StreamConfig defaults_for_base() {
    StreamConfig c;
    c.width = 1920;
    c.height = 1080;
    c.packet_size = 1024;
    c.fps = 60;
    c.bitrate_kbps = 20000;
    c.codec = ApiCodec::H264;
    c.min_fec = 2;
    c.hdr = false;
    return c;
}

// One attribute is set or removed on top of video_base(). An expect function that does nothing
// means the announcement is accepted with the defaults, which is not the same as none, where no
// configuration results.
struct VideoCase {
    const char* name;
    const char* key;
    std::optional<const char*> value;  // none: the key is removed
    // How the result differs from the defaults; none: no config at all.
    std::optional<std::function<void(StreamConfig&)>> expect;
    const char* warning;  // "" when nothing is logged
};

TEST(StreamConfigTest, EachAttributeAsTheNumberRulesRead) {
    // The warnings are searched for as part of the logged line, since the line also carries the
    // level, the source and the values.
    const char* const PACKET_WARN = "RTSP ANNOUNCE: out-of-range packetSize — rejecting";
    const char* const ZERO_WARN = "RTSP ANNOUNCE: zero viewport size — rejecting";
    // Asking for HDR does not refuse the announcement: the client gets a configuration with hdr
    // false, and the warning is the only trace.
    const char* const HDR_WARN = "client requested HDR (dynamicRangeMode != 0)";
    using Cfg = StreamConfig;
    // Packet sizes from 64 to 2048 are accepted. A required value that is missing or does not fit
    // 32 bits refuses silently, while a readable one out of range also warns. Optional values that
    // cannot be read fall back, so a frame rate of -30 gives 60, but +30 is a number. A bitrate of
    // 0 is taken as sent, whereas a frame rate of 0 is not. The codec is compared as text after
    // trimming, so 02 is unknown and gives H264. An FEC count of 40 is cut to 16.
    const VideoCase cases[] = {
        {"base as sent", "x-nv-video[0].packetSize", "1024 ", [](Cfg&) {}, ""},
        {"packet 1392 with space", "x-nv-video[0].packetSize", "1392 ",
         [](Cfg& c) { c.packet_size = 1392; }, ""},
        {"packet 64", "x-nv-video[0].packetSize", "64", [](Cfg& c) { c.packet_size = 64; }, ""},
        {"packet 2048", "x-nv-video[0].packetSize", "2048", [](Cfg& c) { c.packet_size = 2048; },
         ""},
        {"packet 63", "x-nv-video[0].packetSize", "63", std::nullopt, PACKET_WARN},
        {"packet 2049", "x-nv-video[0].packetSize", "2049", std::nullopt, PACKET_WARN},
        {"packet missing", "x-nv-video[0].packetSize", std::nullopt, std::nullopt, ""},
        {"packet above u32", "x-nv-video[0].packetSize", "4294967296", std::nullopt, ""},
        {"width missing", "x-nv-video[0].clientViewportWd", std::nullopt, std::nullopt, ""},
        {"height word", "x-nv-video[0].clientViewportHt", "tall", std::nullopt, ""},
        {"width 0", "x-nv-video[0].clientViewportWd", "0", std::nullopt, ZERO_WARN},
        {"height 0", "x-nv-video[0].clientViewportHt", " 0 ", std::nullopt, ZERO_WARN},
        {"width max u32", "x-nv-video[0].clientViewportWd", "4294967295",
         [](Cfg& c) { c.width = 4294967295U; }, ""},
        {"fps 0", "x-nv-video[0].maxFPS", "0", [](Cfg&) {}, ""},
        {"fps word", "x-nv-video[0].maxFPS", "fast", [](Cfg&) {}, ""},
        {"fps +30", "x-nv-video[0].maxFPS", "+30", [](Cfg& c) { c.fps = 30; }, ""},
        {"fps -30", "x-nv-video[0].maxFPS", "-30", [](Cfg&) {}, ""},
        {"fps 120 tab", "x-nv-video[0].maxFPS", "\t120 ", [](Cfg& c) { c.fps = 120; }, ""},
        {"fps + alone", "x-nv-video[0].maxFPS", "+", [](Cfg&) {}, ""},
        {"bitrate 0", "x-nv-vqos[0].bw.maximumBitrateKbps", "0", [](Cfg& c) { c.bitrate_kbps = 0; },
         ""},
        {"bitrate 50000", "x-nv-vqos[0].bw.maximumBitrateKbps", "50000 ",
         [](Cfg& c) { c.bitrate_kbps = 50000; }, ""},
        {"codec 1", "x-nv-vqos[0].bitStreamFormat", "1", [](Cfg& c) { c.codec = ApiCodec::H265; },
         ""},
        {"codec 2 spaced", "x-nv-vqos[0].bitStreamFormat", " 2 ",
         [](Cfg& c) { c.codec = ApiCodec::Av1; }, ""},
        {"codec 02", "x-nv-vqos[0].bitStreamFormat", "02", [](Cfg&) {}, ""},
        {"codec 3", "x-nv-vqos[0].bitStreamFormat", "3", [](Cfg&) {}, ""},
        {"fec 40", "x-nv-vqos[0].fec.minRequiredFecPackets", "40", [](Cfg& c) { c.min_fec = 16; },
         ""},
        {"fec 0", "x-nv-vqos[0].fec.minRequiredFecPackets", "0", [](Cfg& c) { c.min_fec = 0; }, ""},
        {"fec letter", "x-nv-vqos[0].fec.minRequiredFecPackets", "x", [](Cfg&) {}, ""},
        {"fec huge", "x-nv-vqos[0].fec.minRequiredFecPackets", "4294967295",
         [](Cfg& c) { c.min_fec = 16; }, ""},
        {"hdr 1", "x-nv-video[0].dynamicRangeMode", "1", [](Cfg&) {}, HDR_WARN},
        {"hdr 0", "x-nv-video[0].dynamicRangeMode", "0", [](Cfg&) {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attributes attrs = video_base();
        if (c.value) {
            attrs[c.key] = *c.value;
        } else {
            attrs.erase(c.key);
        }
        // The capture opens just before the call, so every line in it belongs to this case.
        sxtest::LogCapture logs;
        const auto got = rtsp::stream_config(attrs);
        if (c.expect) {
            StreamConfig want = defaults_for_base();
            (*c.expect)(want);
            // This stops the test before the empty result would be dereferenced on the next line.
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, want);
        } else {
            EXPECT_FALSE(got.has_value());
        }
        const auto lines = logs.lines();
        if (std::string(c.warning).empty()) {
            // The streamed text is evaluated only when the check fails, so front() is not called
            // on an empty list.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1U);
            EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("WARN"), std::string::npos);
            EXPECT_NE(lines[0].find("strevalix_host::gamestream::rtsp"), std::string::npos);
        }
    }
}

TEST(StreamConfigTest, WarningsCarryTheRefusedValues) {
    sxtest::LogCapture logs;
    auto attrs = video_base();
    attrs["x-nv-video[0].packetSize"] = "2049";
    EXPECT_FALSE(rtsp::stream_config(attrs));
    // The attributes are built again, or the packet size of 2049 would still be there and be
    // refused as well.
    attrs = video_base();
    attrs["x-nv-video[0].clientViewportHt"] = "0";
    EXPECT_FALSE(rtsp::stream_config(attrs));
    const auto lines = logs.lines();
    // Each refusal logs one line. The second names both sides, so the valid width of 1920 appears
    // beside the height of 0.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_NE(lines[0].find("packet_size=2049"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("width=1920"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("height=0"), std::string::npos) << lines[1];
}

struct AudioCase {
    const char* name;
    Attributes attrs;
    // The values stand in the order channels, high quality, packet duration in milliseconds,
    // encryption.
    AudioParams want;
    const char* warning;
};

TEST(AudioParamsTest, EachAttributeAsTheNumberRulesRead) {
    const char* const CH_WARN = "unsupported channel count — using stereo";
    // Audio parameters are never refused; each value falls back by itself. Four channels become
    // stereo with a warning, but a word becomes stereo silently. Only quality 1 counts as high. A
    // duration of 20 gives 10 ms and one of 9 gives 5 ms. Encryption depends on the bit worth 32:
    // 33 is 32 + 1 and turns it on, 1 does not.
    const AudioCase cases[] = {
        {"no keys", {}, {2, false, 5, false}, ""},
        {"5.1 high at 10 ms",
         {{"x-nv-audio.surround.numChannels", "6 "},
          {"x-nv-audio.surround.AudioQuality", "1 "},
          {"x-nv-aqos.packetDuration", "10 "}},
         {6, true, 10, false},
         ""},
        {"7.1", {{"x-nv-audio.surround.numChannels", "8"}}, {8, false, 5, false}, ""},
        {"4 channels", {{"x-nv-audio.surround.numChannels", "4"}}, {2, false, 5, false}, CH_WARN},
        {"word channels", {{"x-nv-audio.surround.numChannels", "six"}}, {2, false, 5, false}, ""},
        {"quality 2", {{"x-nv-audio.surround.AudioQuality", "2"}}, {2, false, 5, false}, ""},
        {"duration 20", {{"x-nv-aqos.packetDuration", "20"}}, {2, false, 10, false}, ""},
        {"duration 9", {{"x-nv-aqos.packetDuration", "9"}}, {2, false, 5, false}, ""},
        {"features 32", {{"x-nv-general.featureFlags", "32 "}}, {2, false, 5, true}, ""},
        {"features 33", {{"x-nv-general.featureFlags", "33"}}, {2, false, 5, true}, ""},
        {"features 1", {{"x-nv-general.featureFlags", "1"}}, {2, false, 5, false}, ""},
        {"features word", {{"x-nv-general.featureFlags", "all"}}, {2, false, 5, false}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sxtest::LogCapture logs;
        EXPECT_EQ(rtsp::audio_params(c.attrs), c.want);
        const auto lines = logs.lines();
        if (std::string(c.warning).empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1U);
            EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
            // The number can be fixed here because the case with four channels is the only one
            // that expects a warning.
            EXPECT_NE(lines[0].find("channels=4"), std::string::npos) << lines[0];
        }
    }
}

TEST(AttributeMapTest, LineEndsRepeatsAndOtherLines) {
    // Lines that do not start with a= and those without a colon are skipped. The value begins
    // after the first colon, so k gets v:w, and its spaces are kept for the number readers to
    // trim. When a key repeats, the last one wins, unlike in the header look-up.
    const Attributes crlf = rtsp::attribute_map(
        "v=0\r\na=x-nv-video[0].maxFPS:60 \r\na=noColon\r\nm=video\r\n"
        "a=x-nv-video[0].maxFPS:30\r\na=k:v:w\r\na=last: 7");
    // The same body with bare line feeds must give the same map, because both line endings are
    // accepted.
    const Attributes lf = rtsp::attribute_map(
        "v=0\na=x-nv-video[0].maxFPS:60 \na=noColon\nm=video\n"
        "a=x-nv-video[0].maxFPS:30\na=k:v:w\na=last: 7");
    const Attributes want = {{"x-nv-video[0].maxFPS", "30"}, {"k", "v:w"}, {"last", " 7"}};
    EXPECT_EQ(crlf, want);
    EXPECT_EQ(lf, want);
    // A CR that is not right before a LF is part of the value.
    EXPECT_EQ(rtsp::attribute_map("a=x:1\r").at("x"), "1\r");
    // An empty body gives an empty map and no error.
    EXPECT_TRUE(rtsp::attribute_map("").empty());
}

TEST(DiagnosticTextTest, RecordsAsLogged) {
    StreamConfig c = defaults_for_base();
    c.codec = ApiCodec::Av1;
    EXPECT_EQ(rtsp::describe(c),
              "StreamConfig { width: 1920, height: 1080, fps: 60, packet_size: 1024, "
              "bitrate_kbps: 20000, codec: Av1, min_fec: 2, hdr: false }");
    // The codec is the one field printed as a name, so a second value is checked; the comma makes
    // sure that the name ends there.
    c.codec = ApiCodec::H265;
    EXPECT_NE(rtsp::describe(c).find("codec: H265,"), std::string::npos);
    EXPECT_EQ(rtsp::describe(AudioParams{6, true, 10, false}),
              "AudioParams { channels: 6, high_quality: true, packet_duration_ms: 10, encrypt: "
              "false }");
}

TEST(OpusLayoutTest, ChannelsAndQualityPickTheRow) {
    struct Case {
        AudioParams params;
        const OpusLayout* want;
    };
    // Quality makes no difference for stereo. A count without a layout of its own, such as 4, also
    // gets the stereo row, even at high quality, so the look-up always has an answer.
    const Case cases[] = {
        {{2, false, 5, false}, &OPUS_STEREO}, {{2, true, 5, false}, &OPUS_STEREO},
        {{6, false, 5, false}, &OPUS_51},     {{6, true, 5, false}, &OPUS_51_HQ},
        {{8, false, 5, false}, &OPUS_71},     {{8, true, 5, false}, &OPUS_71_HQ},
        {{4, true, 5, false}, &OPUS_STEREO},
    };
    for (const auto& c : cases) {
        // The addresses are compared, so the function must return a reference to the shared
        // constant itself and not an equal copy.
        EXPECT_EQ(&opus_layout(c.params.channels, c.params.high_quality), c.want);
    }
    // The mapping has one entry for each of the eight channels.
    EXPECT_EQ(OPUS_71_HQ.mapping().size(), 8U);
    EXPECT_EQ(OPUS_71_HQ.bitrate, 2048000U);
}

}  // namespace
