#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gamestream/control/replay_window.hpp"

namespace {

using strevalix_host::control::ReplayWindow;
constexpr std::uint32_t kSize = ReplayWindow::kSize;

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
    // A key-up resent after a thousand newer mouse messages is still taken.
    play("a resend behind a busy channel", {{0, true}, {2, true}, {1002, true}, {1, true}});
    const std::uint32_t top = kSize + 70;
    play("edge of the window", {{top, true},
                                {top - (kSize - 1), true},
                                {top - kSize, false},
                                {top - (kSize - 1), false},
                                {top + 1, true}});
    play("a jump past the window forgets the old bits",
         {{1, true}, {2, true}, {kSize + 200, true}, {201, true}, {200, false}, {2, false}});
    play("exactly one window ahead",
         {{0, true}, {kSize, true}, {0, false}, {1, true}, {kSize, false}});
    // The ring slot of a number passed over is cleared as the window moves.
    play("slots reused as the window moves",
         {{5, true}, {kSize + 4, true}, {kSize + 5, true}, {kSize + 6, true}, {kSize + 5, false}});
    play("the top of the counter",
         {{0xFFFFFFFEu, true}, {0xFFFFFFFFu, true}, {0xFFFFFFFEu, false}});
}

// A whole session from one counter, each message taken as it arrives, with
// every 97th number overtaken by the next few (sent on a quieter channel,
// or resent after a loss): past the first 65,536 numbers the ring's slots
// come round again, and a late number is still taken once, whatever its
// slot held a window before.
TEST(ReplayWindow, LateNumbersAreTakenOnceAcrossManyWindows) {
    ReplayWindow w;
    std::vector<std::uint32_t> refused;
    constexpr std::uint32_t kNumbers = 3 * kSize + 1000;
    const auto offer = [&](std::uint32_t seq) {
        if (!w.fresh(seq)) {
            refused.push_back(seq);
            return;
        }
        w.accept(seq);
    };
    for (std::uint32_t seq = 0; seq < kNumbers; ++seq) {
        if (seq % 97 == 5) continue;
        offer(seq);
        if (seq % 97 == 9) offer(seq - 4);
    }
    EXPECT_TRUE(refused.empty()) << refused.size() << " late numbers refused, the first "
                                 << refused.front();
    // Each of them again: a replay.
    for (const std::uint32_t seq : {kNumbers - 1, kNumbers - 1 - 97 * 3, kNumbers - 1000}) {
        EXPECT_FALSE(w.fresh(seq)) << seq;
    }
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
