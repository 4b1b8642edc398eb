// Which place a newcomer takes from a pool at its limits.
#include <gtest/gtest.h>

#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include "util/fair_share.hpp"

namespace {

namespace fair_share = strevalix_host::fair_share;

struct Place {
    std::string source;
    bool busy = false;
    int id = 0;
};

// The id of the place taken back, 0 for none, -1 when refused.
int outcome(std::vector<Place>& pool, const std::string& from, fair_share::Limits limits) {
    const auto choice = fair_share::choose(
        pool, from, limits, [](const Place& p) { return p.source; },
        [](const Place& p) { return !p.busy; });
    if (!choice.admit) return -1;
    return choice.take == pool.end() ? 0 : choice.take->id;
}

TEST(FairShare, ChoosesByTheSourcesShareAndThePoolsTotal) {
    struct Case {
        const char* what;
        std::vector<Place> pool;  // oldest first
        std::string from;
        int want;
    };
    const fair_share::Limits limits{.total = 4, .per_source = 2};
    const std::vector<Case> cases{
        {"room in the pool and the share", {{"a", false, 1}}, "a", 0},
        {"a source at its share renews its own oldest idle place",
         {{"a", true, 1}, {"b", false, 2}, {"a", false, 3}},
         "a",
         3},
        {"a source at its share whose places all work is refused",
         {{"a", true, 1}, {"a", true, 2}},
         "a",
         -1},
        {"a full pool gives up the oldest idle place of the source holding the most",
         {{"b", false, 1}, {"a", true, 2}, {"a", false, 3}, {"c", false, 4}},
         "d",
         3},
        {"the richest source's places all work: the next richest gives way",
         {{"c", false, 1}, {"a", true, 2}, {"a", true, 3}, {"b", false, 4}},
         "d",
         1},
        {"a source never gives way to one that holds as many",
         {{"a", false, 1}, {"b", false, 2}, {"c", false, 3}, {"d", false, 4}},
         "a",
         -1},
        {"among sources holding as many, the oldest place goes",
         {{"a", false, 1}, {"b", false, 2}, {"c", false, 3}, {"d", false, 4}},
         "e",
         1},
    };
    for (auto c : cases) EXPECT_EQ(outcome(c.pool, c.from, limits), c.want) << c.what;
}

// A crowd keeps the pool full with many places from a few sources and
// renews its places from many more sources, each far below its share; the
// client's single place (the newest at first) is never the one taken.
TEST(FairShare, AClientsPlaceOutlastsACrowdThatHoldsManyAndTricklesIn) {
    const fair_share::Limits limits{.total = 256, .per_source = 32};
    std::list<Place> pool;
    int next = 1;
    for (int s = 0; s < 15; ++s)
        for (int i = 0; i < 17; ++i) pool.push_back({"pool" + std::to_string(s), false, next++});
    pool.push_back({"client", false, next++});
    const int client = pool.back().id;
    for (int n = 0; n < 3000; ++n) {
        const std::string from = "trickle" + std::to_string(n % 16);
        const auto choice = fair_share::choose(
            pool, from, limits, [](const Place& p) { return p.source; },
            [](const Place& p) { return !p.busy; });
        ASSERT_TRUE(choice.admit) << n;
        if (choice.take != pool.end()) {
            ASSERT_NE(choice.take->id, client) << "after " << n << " newcomers";
            pool.erase(choice.take);
        }
        pool.push_back({from, false, next++});
        ASSERT_LE(pool.size(), limits.total);
    }
    std::size_t clients = 0;
    for (const auto& p : pool) clients += p.source == "client";
    EXPECT_EQ(clients, 1u);
}

}  // namespace
