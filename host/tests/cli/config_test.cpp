/*
 * Checks how environment variables become one settings snapshot. Most tests feed the builder from
 * a map, so they neither read nor change the real environment. Three kinds of field behave
 * differently: text, values with a fallback, and switches that count as on by mere presence. The
 * last test uses the real environment to show that the shared CFG is built on first use and then
 * stays fixed.
 */
#include "config.hpp"

#include <map>

#include <gtest/gtest.h>

#include "env_guard.hpp"

namespace strevalix_host {
namespace {

// A name missing from the map is reported as unset, which is distinct from a name mapped to an
// empty string.
EnvSnapshot snapshot(std::map<std::string, std::string> env) {
    return EnvSnapshot::build([&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

TEST(EnvSnapshot, UnsetEverything) {
    const EnvSnapshot s = snapshot({});
    // The encoder is a plain string, so unset reads as empty; the text fields in the next check
    // are optional and stay absent.
    EXPECT_EQ(s.encoder, "");
    EXPECT_FALSE(s.render_adapter || s.video_source || s.compositor || s.gamepad || s.vdisplay);
    EXPECT_EQ(s.idd_depth, 2u);
    EXPECT_FALSE(s.idd_push || s.zerocopy || s.ten_bit || s.yuv444 || s.perf);
}

TEST(EnvSnapshot, TextFields) {
    const EnvSnapshot s = snapshot({{"STREVALIX_ENCODER", " NVENC\xc3\x89 "},
                                    {"STREVALIX_COMPOSITOR", ""},
                                    {"STREVALIX_GAMEPAD", "  DualSense "},
                                    {"STREVALIX_VIDEO_SOURCE", "\xff"},
                                    {"STREVALIX_RENDER_ADAPTER", "Card0"},
                                    {"STREVALIX_VDISPLAY", "x"}});
    // The bytes c3 89 are a capital E with an acute accent in UTF-8. Full Unicode lower-casing
    // would change them to c3 a9, so their survival shows that only ASCII is touched.
    EXPECT_EQ(s.encoder, " nvenc\xc3\x89 ");  // only ASCII letters lower-cased, not trimmed
    // Set but empty stays present, unlike an unset variable.
    EXPECT_EQ(s.compositor, std::optional<std::string>(""));
    EXPECT_EQ(s.gamepad, std::optional<std::string>("  DualSense "));
    EXPECT_EQ(s.video_source, std::nullopt);  // not UTF-8: absent
    EXPECT_EQ(s.render_adapter, std::optional<std::string>("Card0"));
    EXPECT_EQ(s.vdisplay, std::optional<std::string>("x"));
    // An overlong encoding is not valid UTF-8, so the encoder falls back to its unset value.
    EXPECT_EQ(snapshot({{"STREVALIX_ENCODER", "\xc0\x80"}}).encoder, "");
}

TEST(EnvSnapshot, NumbersAndSwitches) {
    struct Depth {
        const char* value;
        std::uint64_t want;
    };
    // Anything that does not parse gives the default depth of 2. That includes one past the 64-bit
    // maximum, which is neither clamped nor wrapped. Unlike the switch below, blanks are not
    // trimmed.
    for (const Depth& d : std::initializer_list<Depth>{{"+5", 5},
                                                       {"007", 7},
                                                       {"18446744073709551615", UINT64_MAX},
                                                       {"18446744073709551616", 2},
                                                       {"-1", 2},
                                                       {" 5", 2},
                                                       {"5x", 2},
                                                       {"+", 2},
                                                       {"", 2}}) {
        EXPECT_EQ(snapshot({{"STREVALIX_IDD_DEPTH", d.value}}).idd_depth, d.want) << d.value;
    }
    struct Push {
        const char* value;
        bool want;
    };
    // The value is trimmed and compared without regard to case. Blank text, "0", "no", "off" and
    // "false" mean off, and other readable text means on, so the misspelt "offf" turns it on. Text
    // that is not UTF-8 counts as unset.
    for (const Push& p : std::initializer_list<Push>{{" Off ", false},
                                                     {"FALSE", false},
                                                     {"no", false},
                                                     {"0", false},
                                                     {"", false},
                                                     {" \t", false},
                                                     {"YES", true},
                                                     {"2", true},
                                                     {"offf", true},
                                                     {"\xff", false}}) {
        EXPECT_EQ(snapshot({{"STREVALIX_IDD_PUSH", p.value}}).idd_push, p.want) << p.value;
    }
    // Presence switches ignore the value.
    const EnvSnapshot s = snapshot({{"STREVALIX_10BIT", "0"},
                                    {"STREVALIX_444", ""},
                                    {"STREVALIX_PERF", "\xff"},
                                    {"STREVALIX_ZEROCOPY", "false"}});
    EXPECT_TRUE(s.ten_bit && s.yuv444 && s.perf && s.zerocopy);
}

TEST(EnvSnapshot, ProcessSnapshotIsBuiltOnce) {
    sxtest::EnvGuard env;
    env.set("STREVALIX_COMPOSITOR", "sway-first");
    env.set("STREVALIX_PERF", "");
    // The variables must be set before this line, because the first dereference of CFG takes the
    // snapshot.
    const EnvSnapshot& first = *CFG;
    // Nothing else in this test program reads CFG, so this is the first build.
    ASSERT_EQ(first.compositor, std::optional<std::string>("sway-first"));
    ASSERT_TRUE(first.perf);
    env.set("STREVALIX_COMPOSITOR", "kwin-later");
    env.unset("STREVALIX_PERF");
    // The same address proves that no second snapshot was built; the checks below show that the
    // old values also survived the changes.
    EXPECT_EQ(&*CFG, &first);
    EXPECT_EQ(CFG->compositor, first.compositor);
    EXPECT_EQ(CFG->perf, first.perf);
    EXPECT_TRUE(CFG->perf);
    // A fresh build sees the current environment.
    EXPECT_EQ(EnvSnapshot::from_process_env().compositor, std::optional<std::string>("kwin-later"));
}

}  // namespace
}  // namespace strevalix_host
