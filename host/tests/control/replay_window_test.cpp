#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gamestream/control/replay_window.hpp"

namespace {

using strevalix_host::control::ReplayWindow;

struct Step {
    std::uint32_t seq;
    bool fresh;
};

// Each step asks the window about a number and, when it is fresh, records it
// as an opened message would.
void play(const std::string& name, const std::vector<Step>& steps) {
    ReplayWindow w;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(w.fresh(steps[i].seq), steps[i].fresh)
            << name << ": step " << i << " seq " << steps[i].seq;
        if (w.fresh(steps[i].seq)) w.accept(steps[i].seq);
    }
}

TEST(ReplayWindow, TakesEachNumberOnceWithinTheWindow) {
    play("in order, then each again", {{0, true}, {1, true}, {2, true}, {0, false}, {2, false}});
    play("reordered across channels", {{3, true}, {1, true}, {0, true}, {2, true}, {1, false}});
    play("a gap is filled later", {{10, true}, {20, true}, {15, true}, {10, false}, {11, true}});
    // 70 - 63 = 63 is the window's last entry, 70 - 64 lies behind it.
    play("edge of the window", {{70, true}, {7, true}, {6, false}, {7, false}, {71, true}});
    play("a jump past the window forgets the old bits",
         {{1, true}, {2, true}, {200, true}, {137, true}, {136, false}, {2, false}});
    play("exactly one window ahead", {{0, true}, {64, true}, {0, false}, {1, true}, {64, false}});
    play("the top of the counter",
         {{0xFFFFFFFEu, true}, {0xFFFFFFFFu, true}, {0xFFFFFFFEu, false}});
}

// Asking changes nothing: a number that never opened stays fresh, and only
// accepted numbers move the window.
TEST(ReplayWindow, OnlyAcceptedNumbersCount) {
    ReplayWindow w;
    EXPECT_TRUE(w.fresh(500));
    EXPECT_TRUE(w.fresh(500));
    w.accept(5);
    EXPECT_TRUE(w.fresh(4)) << "500 was only asked about";
    EXPECT_FALSE(w.fresh(5));
    w.reset();
    EXPECT_TRUE(w.fresh(5)) << "a new key starts over";
}

}  // namespace
