/*
 * Checks the text form of recordings: how floats are written, the exact JSON of a capture, which
 * deviations the two readers accept, and what a non-finite rate does. sample_capture() and kGolden
 * hold the same capture, one as a struct and one as text, and the tests turn each into the other.
 * The strict cases edit kGolden by text replacement and run both parse_capture, which needs sound
 * samples, and parse_meta_only, which can succeed without them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "json_util/strict_json.hpp"
#include "stats_recorder/recording.hpp"

using namespace strevalix_host::stats_recorder;
using strevalix_host::json_util::format_f32;

namespace {

// Must match kGolden field for field, so a value changed here needs the same change in the text.
// The quotes in the client name make the writer and the reader handle escapes.
Capture sample_capture() {
    Capture c;
    c.meta = {"2026-06-26T20-14-03Z_5120x1440",
              1782504843123,
              4000,
              "native",
              5120,
              1440,
              60,
              "hevc",
              "Deck \"LCD\"",
              2};
    StatsSample s;
    s.t_ms = 2001;
    s.session_id = 3;
    // The four timings cover the float forms: 1e-7 keeps its exponent, while 60 and 1024 gain a
    // ".0".
    s.stages = {{"capture", 250.5f, 1e-7f}, {"send", 60.0f, 1024.0f}};
    s.fps = 60.0f;
    s.repeat_fps = 0.0f;
    s.mbps = 19.75f;
    s.bitrate_kbps = 20000;
    s.frames_dropped = 1;
    s.packets_dropped = 2;
    s.send_dropped = 3;
    // The largest 32-bit unsigned value; the strict cases raise it by one to 4294967296 and expect
    // a refusal.
    s.fec_recovered = 4294967295u;
    c.samples.push_back(s);
    // s is reused, so the second sample differs from the first in t_ms, stages and fps alone.
    s.t_ms = 4002;
    s.stages.clear();
    s.fps = 0.1f;
    c.samples.push_back(s);
    return c;
}

const char* kGolden =
    R"({"meta":{"id":"2026-06-26T20-14-03Z_5120x1440","started_unix_ms":1782504843123,)"
    R"("duration_ms":4000,"kind":"native","width":5120,"height":1440,"fps":60,"codec":"hevc",)"
    R"("client":"Deck \"LCD\"","sample_count":2},"samples":[{"t_ms":2001,"session_id":3,)"
    R"("stages":[{"name":"capture","p50_us":250.5,"p99_us":1e-7},{"name":"send","p50_us":60.0,)"
    R"("p99_us":1024.0}],"fps":60.0,"repeat_fps":0.0,"mbps":19.75,"bitrate_kbps":20000,)"
    R"("frames_dropped":1,"packets_dropped":2,"send_dropped":3,"fec_recovered":4294967295},)"
    R"({"t_ms":4002,"session_id":3,"stages":[],"fps":0.1,"repeat_fps":0.0,"mbps":19.75,)"
    R"("bitrate_kbps":20000,"frames_dropped":1,"packets_dropped":2,"send_dropped":3,)"
    R"("fec_recovered":4294967295}]})";

}  // namespace

// Pins where plain digits give way to an exponent: 1e-6 is written 0.000001 but 1e-7 stays 1e-7,
// and 1e12 is written out but 1e13 is not. The digits are the few needed to read the same float
// back, so a third becomes 0.33333334.
TEST(RecordingFormat, FloatForms) {
    struct Case {
        float v;
        const char* want;
    } cases[] = {
        {60.0f, "60.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1e-7f, "1e-7"},
        {0.1f, "0.1"},
        {19.75f, "19.75"},
        {1e-5f, "0.00001"},
        {1e-6f, "0.000001"},
        {1.5e-6f, "0.0000015"},
        {123456.0f, "123456.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1.5e20f, "1.5e20"},
        {-2.5e-8f, "-2.5e-8"},
        {16777216.0f, "16777216.0"},
        {1.0f / 3.0f, "0.33333334"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f32(c.v), c.want) << c.want;

    // Every finite value reads back exactly.
    std::mt19937 rng(7);
    // Random bit patterns reach both signs and the whole exponent range; the fixed seed makes a
    // failure repeatable. NaN and infinities are skipped because they are written as null.
    for (int i = 0; i < 200000; ++i) {
        const std::uint32_t bits = rng();
        float v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        const std::string s = format_f32(v);
        ASSERT_TRUE(s.find('.') != std::string::npos || s.find('e') != std::string::npos) << s;
        const float back = std::strtof(s.c_str(), nullptr);
        // Compares bits, since == would take -0.0 and 0.0 for equal.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
    }
}

TEST(RecordingFormat, GoldenDocumentAndRoundTrip) {
    const Capture c = sample_capture();
    EXPECT_EQ(to_json(c), kGolden);
    // Reads the fixed text, not the writer's output, so matching mistakes in writer and reader
    // cannot cancel out.
    auto back = parse_capture(kGolden);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);
    auto meta = parse_meta_only(kGolden);
    ASSERT_TRUE(meta);
    EXPECT_EQ(*meta, c.meta);

    Capture empty;
    empty.meta.id = "1970-01-01T00-00-00Z_0x0";
    EXPECT_EQ(to_json(empty),
              R"({"meta":{"id":"1970-01-01T00-00-00Z_0x0","started_unix_ms":0,"duration_ms":0,)"
              R"("kind":"","width":0,"height":0,"fps":0,"codec":"","client":"","sample_count":0},)"
              R"("samples":[]})");
}

TEST(RecordingFormat, StrictReading) {
    const std::string g = kGolden;
    // Changes the first match only. A pattern such as "fps":60.0, therefore edits the first
    // sample: the meta writes its fps as the integer 60.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = g;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // A fault confined to the samples fails the whole read but leaves the meta readable; a fault
    // in the meta or in the JSON syntax fails both. The "samples not an array" text also opens a
    // brace that it does not close, so it is incomplete JSON and the meta read fails too.
    struct Case {
        const char* what;
        std::string text;
        bool whole_ok;
        bool meta_ok;
    } cases[] = {
        {"extra members everywhere", replace(R"("meta":{)", R"("x":[1],"meta":{"y":null,)"), true,
         true},
        {"extra member in a sample", replace(R"("t_ms":2001,)", R"("t_ms":2001,"z":{"a":1},)"),
         true, true},
        {"integer where a float goes", replace(R"("fps":60.0,)", R"("fps":60,)"), true, true},
        {"null rate", replace(R"("fps":60.0,)", R"("fps":null,)"), false, true},
        {"missing fec_recovered", replace(R"(,"fec_recovered":4294967295})", "}"), false, true},
        {"repeated sample member", replace(R"("t_ms":2001,)", R"("t_ms":2001,"t_ms":2001,)"), false,
         true},
        {"repeated meta member", replace(R"("kind":"native",)", R"("kind":"native","kind":"x",)"),
         false, false},
        {"repeated meta", replace(R"("samples":[)", R"("meta":{},"samples":[)"), false, false},
        {"u32 overflow",
         replace(R"("fec_recovered":4294967295},)", R"("fec_recovered":4294967296},)"), false,
         true},
        {"negative width", replace(R"("width":5120)", R"("width":-1)"), false, false},
        {"fraction for an integer", replace(R"("duration_ms":4000)", R"("duration_ms":4000.0)"),
         false, false},
        {"string for an integer", replace(R"("height":1440)", R"("height":"1440")"), false, false},
        {"missing samples", R"({"meta":)" + to_json(sample_capture().meta) + "}", false, true},
        {"samples not an array", replace(R"("samples":[)", R"("samples":{"a":[)"), false, false},
        {"trailing garbage", g + "x", false, false},
        {"not an object", "[]", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_capture(c.text).has_value(), c.whole_ok) << c.what;
        EXPECT_EQ(parse_meta_only(c.text).has_value(), c.meta_ok) << c.what;
    }
    auto missing = parse_capture(replace(R"(,"fec_recovered":4294967295})", "}"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `fec_recovered`");
    auto dup = parse_meta_only(replace(R"("kind":"native",)", R"("kind":"native","kind":"x",)"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "duplicate field `kind`");
    auto syntax = parse_capture("{\"meta\":");
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().message().find("line 1, column"), std::string::npos)
        << syntax.error().message();
}

// An infinite rate is written as null, which parse_capture refuses where a float belongs, yet the
// meta of the same text still reads.
TEST(RecordingFormat, NonFiniteRatesWriteNullAndStillList) {
    Capture c = sample_capture();
    c.samples[0].mbps = std::numeric_limits<float>::infinity();
    const std::string text = to_json(c);
    EXPECT_NE(text.find(R"("mbps":null)"), std::string::npos);
    EXPECT_FALSE(parse_capture(text));
    auto meta = parse_meta_only(text);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->id, c.meta.id);
}
