// Recognising the new monitor and choosing its mode.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vdisplay/linux/mutter_config.hpp"

namespace {

using namespace strevalix_host::vdisplay::mutter;

// Without props a mode is neither current nor preferred, so only its size and its place in the
// list can get it chosen.
MonitorMode mode(std::string id, int w, int h, VariantMap props = {}) {
    MonitorMode m;
    m.id = std::move(id);
    m.width = w;
    m.height = h;
    m.properties = std::move(props);
    return m;
}

MonitorState monitor(std::string connector, std::vector<MonitorMode> modes = {}) {
    MonitorState m;
    m.spec.connector = std::move(connector);
    m.modes = std::move(modes);
    return m;
}

DisplayState state(std::vector<MonitorState> monitors) {
    DisplayState s;
    s.monitors = std::move(monitors);
    return s;
}

// Takes a ready-made Variant rather than a bool, so that a case can store a flag of the wrong
// type.
VariantMap flag(const std::string& key, sdbus::Variant v) {
    VariantMap m;
    m.emplace(key, std::move(v));
    return m;
}

// The order under test is: first mode of the requested size, then the current one, then the
// preferred one, then the first in the list, and null when there are no modes.
TEST(MutterModeChoice, RulesInOrder) {
    const auto current = flag("is-current", sdbus::Variant(true));
    const auto preferred = flag("is-preferred", sdbus::Variant(true));
    struct Case {
        std::string label;
        std::vector<MonitorMode> modes;
        strevalix::Mode requested;
        std::string want;  // empty: no mode
    };
    // In the first case b@120 and c@60 both measure 1600x900 and 60 is requested, yet b@120 wins
    // because it comes earlier. In the fourth, an integer 1, a false and the string "true" all
    // fail to count as set flags, which leaves the first mode, "a".
    const std::vector<Case> cases{
        {"size match wins over current, refresh not compared",
         {mode("a", 1920, 1080, current), mode("b@120", 1600, 900), mode("c@60", 1600, 900)},
         {1600, 900, 60},
         "b@120"},
        {"no size match: current",
         {mode("a", 800, 600, preferred), mode("b", 1024, 768, current)},
         {1600, 900, 60},
         "b"},
        {"no size match, none current: preferred",
         {mode("a", 800, 600), mode("b", 1024, 768, preferred)},
         {1600, 900, 60},
         "b"},
        {"a flag of another type or false does not count",
         {mode("a", 800, 600, flag("is-current", sdbus::Variant(std::uint32_t{1}))),
          mode("b", 1024, 768, flag("is-current", sdbus::Variant(false))),
          mode("c", 640, 480, flag("is-preferred", sdbus::Variant(std::string("true"))))},
         {1600, 900, 60},
         "a"},
        {"width alone does not match",
         {mode("a", 1600, 1000), mode("b", 1600, 900)},
         {1600, 900, 60},
         "b"},
        {"no modes", {}, {1600, 900, 60}, ""},
    };
    for (const auto& c : cases) {
        // Held in a named variable because the pointer from choose_mode is read after the call has
        // ended.
        const auto m = monitor("Meta-0", c.modes);
        const MonitorMode* got = choose_mode(m, c.requested);
        // An empty want stands for a null result, so no case can use an empty mode id.
        if (c.want.empty()) {
            EXPECT_EQ(got, nullptr) << c.label;
        } else {
            ASSERT_NE(got, nullptr) << c.label;
            EXPECT_EQ(got->id, c.want) << c.label;
        }
    }
}

TEST(MutterNewMonitor, FirstConnectorNotSeenBefore) {
    const auto before = state({monitor("DP-1"), monitor("HDMI-1")});
    // The same connectors before and after mean that nothing new has appeared.
    EXPECT_EQ(find_new_monitor(before, state({monitor("DP-1"), monitor("HDMI-1")})), nullptr);
    const auto now =
        state({monitor("DP-1"), monitor("Meta-0"), monitor("HDMI-1"), monitor("Meta-1")});
    // Meta-0 and Meta-1 are both new; the order of the later state decides, so Meta-0 is found
    // although a known connector stands on either side of the pair's first member.
    const MonitorState* found = find_new_monitor(before, now);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->spec.connector, "Meta-0");
    // A headless session had no monitor before: the first one is the new one.
    const auto headless = state({monitor("Meta-3"), monitor("Meta-4")});
    const auto first = find_new_monitor(state({}), headless);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->spec.connector, "Meta-3");
    // With no monitors at all the result is null, even though the earlier state was empty too.
    EXPECT_EQ(find_new_monitor(state({}), state({})), nullptr);
}

}  // namespace

namespace {

// Turns each entry into text such as "Meta-1:640x360@480", where the number after the @ is the x
// offset, so that a whole layout can be compared at once. The y offset is not part of the text.
std::vector<std::string> describe(const std::vector<LayoutEntry>& layout) {
    std::vector<std::string> out;
    for (const auto& e : layout) {
        out.push_back(e.connector + ":" + e.mode_id + "@" + std::to_string(e.x) +
                      (e.primary ? " primary" : ""));
    }
    return out;
}

}  // namespace

// The new monitor is the primary one at the origin; the monitors that must
// stay follow it left to right in their current mode (else the one chosen
// for them), and one without modes is left to Mutter.
TEST(MutterPrimaryLayout, NewMonitorFirstThenTheKeptOnesInTheirModes) {
    const auto current = flag("is-current", sdbus::Variant(true));
    const auto preferred = flag("is-preferred", sdbus::Variant(true));
    const auto fresh = monitor("Meta-2", {mode("480x270", 480, 270)});
    // The current mode is listed second, so a layout that simply took the first mode would give
    // 1280x720 and fail.
    const auto streaming =
        monitor("Meta-1", {mode("1280x720", 1280, 720), mode("640x360", 640, 360, current)});
    const auto unset = monitor("Meta-3", {mode("a", 800, 600), mode("b", 1024, 768, preferred)});
    const auto bare = monitor("Meta-4");
    EXPECT_EQ(describe(primary_layout(fresh, fresh.modes[0], {})),
              std::vector<std::string>{"Meta-2:480x270@0 primary"});
    // Meta-2 is 480 wide and starts at 0, so Meta-1 starts at 480. Its current mode is 640 wide,
    // which puts the next monitor at 480 + 640 = 1120. Meta-4 has no modes and takes up neither an
    // entry nor any width. Meta-3 has no current mode, so its preferred "b" is used.
    EXPECT_EQ(describe(primary_layout(fresh, fresh.modes[0], {&streaming, &bare, &unset})),
              (std::vector<std::string>{"Meta-2:480x270@0 primary", "Meta-1:640x360@480",
                                        "Meta-3:b@1120"}));
}

// A claim is seen by the other claims of the process until it is released.
TEST(MutterPrimaryLayout, ClaimsSeeEachOtherUntilReleased) {
    MonitorClaim a;
    // Holds only if no other claim is alive in the process at this point.
    EXPECT_TRUE(a.others().empty());
    a.claim("Meta-1");
    {
        // The inner scope matters: the end of b's life is what releases Meta-2, and the last check
        // depends on it. A claim does not list its own connector among the others.
        MonitorClaim b;
        EXPECT_EQ(b.others(), std::vector<std::string>{"Meta-1"});
        b.claim("Meta-2");
        EXPECT_EQ(a.others(), std::vector<std::string>{"Meta-2"});
        EXPECT_EQ(b.others(), std::vector<std::string>{"Meta-1"});
    }
    EXPECT_TRUE(a.others().empty());
}
