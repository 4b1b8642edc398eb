// The place table of the RTSP server: two places per source and eight in
// all; a newcomer at a limit takes back a place that is not busy, its own
// source's oldest when its source holds its share, else the oldest of the
// source that holds the most, never from a source that holds no more than
// its own; busy places are never taken.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gamestream/rtsp/connection_slots.hpp"

namespace {

using namespace strevalix_host;
using boost::asio::ip::make_address;

constexpr int NONE = -1;

struct Step {
    const char* from;
    // The step whose place this one takes back; NONE when it takes none.
    int takes = NONE;
    bool admitted = true;
    // The place goes busy once admitted (its whole request is read).
    bool busy = false;
};

TEST(ConnectionSlotsTest, AdmissionsInOrder) {
    const Step steps[] = {
        /* 0 */ {"10.0.0.1", NONE, true, true},
        /* 1 */ {"10.0.0.1", NONE, true, true},
        /* 2 */ {"10.0.0.1", NONE, false},  // its source's share is busy
        /* 3 */ {"10.0.0.2"},
        /* 4 */ {"10.0.0.2"},
        /* 5 */ {"10.0.0.2", 3},  // its own source's oldest idle place
        /* 6 */ {"10.0.0.3"},
        /* 7 */ {"10.0.0.3"},
        /* 8 */ {"2001:db8:0:1::1"},
        /* 9 */ {"2001:db8:0:1::2"},      // all eight held
        /* 10 */ {"2001:db8:0:1::3", 8},  // one /64, one source
        // A new source takes from those that hold the most, the oldest
        // place that is not busy first.
        /* 11 */ {"10.0.0.4", 4},
        /* 12 */ {"10.0.0.4", 6},               // 10.0.0.2 holds one now; 10.0.0.3 two
        /* 13 */ {"10.0.0.4", 11},              // at its share: its own oldest
        /* 14 */ {"10.0.0.5", 9},               // the /64 holds two
        /* 15 */ {"10.0.0.5", 12, true, true},  // 10.0.0.4 is the only one with two
        /* 16 */ {"10.0.0.6", 14},
        // Every source holds no more than the newcomer's own, but for one
        // whose places are busy: no place for it.
        /* 17 */ {"10.0.0.6", NONE, false},
    };
    rtsp::ConnectionSlots slots({.total = 8, .per_source = 2});
    std::vector<std::optional<std::uint64_t>> places;
    for (const auto& s : steps) {
        SCOPED_TRACE(places.size());
        const auto got = slots.admit(make_address(s.from));
        ASSERT_EQ(got.place.has_value(), s.admitted);
        if (s.takes == NONE) {
            EXPECT_FALSE(got.taken);
        } else {
            EXPECT_EQ(got.taken, places.at(static_cast<std::size_t>(s.takes)));
        }
        if (s.busy) EXPECT_TRUE(slots.start_work(*got.place));
        places.push_back(got.place);
    }
    EXPECT_EQ(slots.held(), 8U);
    // A place taken back cannot go busy, and giving it back frees nothing.
    EXPECT_FALSE(slots.start_work(*places[3]));
    slots.release(*places[3]);
    EXPECT_EQ(slots.held(), 8U);
    // A busy place given back makes room at once.
    slots.release(*places[0]);
    EXPECT_EQ(slots.held(), 7U);
    const auto next = slots.admit(make_address("10.0.0.7"));
    EXPECT_TRUE(next.place);
    EXPECT_FALSE(next.taken);
}

}  // namespace
