// Recognising the new monitor and choosing its mode.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vdisplay/linux/mutter_config.hpp"

namespace {

using namespace strevalix_host::vdisplay::mutter;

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

VariantMap flag(const std::string& key, sdbus::Variant v) {
    VariantMap m;
    m.emplace(key, std::move(v));
    return m;
}

TEST(MutterModeChoice, RulesInOrder) {
    const auto current = flag("is-current", sdbus::Variant(true));
    const auto preferred = flag("is-preferred", sdbus::Variant(true));
    struct Case {
        std::string label;
        std::vector<MonitorMode> modes;
        strevalix::Mode requested;
        std::string want;  // empty: no mode
    };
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
        const auto m = monitor("Meta-0", c.modes);
        const MonitorMode* got = choose_mode(m, c.requested);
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
    EXPECT_EQ(find_new_monitor(before, state({monitor("DP-1"), monitor("HDMI-1")})), nullptr);
    const auto now =
        state({monitor("DP-1"), monitor("Meta-0"), monitor("HDMI-1"), monitor("Meta-1")});
    const MonitorState* found = find_new_monitor(before, now);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->spec.connector, "Meta-0");
    // A headless session had no monitor before: the first one is the new one.
    const auto headless = state({monitor("Meta-3"), monitor("Meta-4")});
    const auto first = find_new_monitor(state({}), headless);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->spec.connector, "Meta-3");
    EXPECT_EQ(find_new_monitor(state({}), state({})), nullptr);
}

}  // namespace
