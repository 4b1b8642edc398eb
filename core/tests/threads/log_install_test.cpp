// Filters installed while other threads log, as tests do between cases
// while an earlier case's detached threads are still ending. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "strevalix/log.hpp"

namespace {

using namespace strevalix::log;

TEST(LogInstall, WhileOtherThreadsLogEachSeesAWholeFilter) {
    const auto quiet = Filter::parse("a=error,b=debug");
    const auto loud = Filter::parse("debug,a::x=warn");
    ASSERT_TRUE(quiet && loud);
    install(*loud, false);
    std::atomic<bool> stop{false};
    std::atomic<long> checks{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([&] {
            while (!stop.load()) {
                // Both filters let b through at debug and keep a::x's debug out.
                EXPECT_TRUE(enabled(Level::Debug, "b"));
                EXPECT_FALSE(enabled(Level::Debug, "a::x"));
                checks.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        install(i % 2 ? *quiet : *loud, i % 3 == 0);
        // The loggers check at least once between two installs.
        const long seen = checks.load();
        while (checks.load() == seen) std::this_thread::yield();
    }
    stop = true;
    for (auto& t : loggers) t.join();
    install(*quiet, false);
    EXPECT_FALSE(enabled(Level::Warn, "c"));
    install(Filter(Level::Info), false);
    EXPECT_TRUE(enabled(Level::Info, "c"));
}

}  // namespace
