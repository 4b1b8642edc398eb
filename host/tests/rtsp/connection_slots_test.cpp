// The slot table of the RTSP server: the limits per address and in all, and
// the launching client's claim on an idle slot of its own address or on a
// stranger's.
#include <sys/socket.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "gamestream/rtsp/connection_slots.hpp"
#include "util/unique_fd.hpp"

namespace {

using namespace strevalix_host;
using boost::asio::ip::address;
using boost::asio::ip::make_address;

// A connected pair: the table holds `near`; `far` sees what happens to it.
struct Pair {
    UniqueFd near, far;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        near.reset(fds[0]);
        far.reset(fds[1]);
    }
    // True once the reading side of `near` was shut down: it reads the end
    // of stream (after any bytes `far` sent).
    bool shut_down() const {
        char byte;
        ssize_t n;
        while ((n = ::recv(near.get(), &byte, 1, MSG_DONTWAIT)) > 0) {
        }
        return n == 0;
    }
};

TEST(ConnectionSlotsTest, AdmissionsInOrder) {
    const address client = make_address("10.0.0.1");
    const address a = make_address("10.0.0.2"), b = make_address("10.0.0.3"),
                  c = make_address("10.0.0.4"), d = make_address("10.0.0.5");
    rtsp::ConnectionSlots slots(8);
    std::vector<Pair> pairs(20);
    std::size_t next = 0;
    const auto admit = [&](const address& from, std::optional<address> launching) {
        return slots.admit(pairs[next++].near.get(), from, launching);
    };
    struct Step {
        address from;
        std::optional<address> launching;
        bool admitted;
        std::optional<address> evicted;
    };
    const Step steps[] = {
        {a, client, true, {}},
        {a, client, true, {}},
        {a, client, false, {}},  // a third from one address
        {b, std::nullopt, true, {}},
        {b, std::nullopt, true, {}},
        {c, std::nullopt, true, {}},
        {c, std::nullopt, true, {}},
        {d, std::nullopt, true, {}},
        {d, std::nullopt, true, {}},        // all eight held
        {client, std::nullopt, false, {}},  // no launch: a stranger too
        {client, b, false, {}},             // another address launched
        {client, client, true, a},          // the oldest stranger's slot
        {client, client, true, a},          // the next oldest for its second
        {client, client, true, client},     // its own oldest that has no request yet
    };
    std::vector<std::optional<std::uint64_t>> taken;
    for (const auto& s : steps) {
        SCOPED_TRACE(next);
        const auto got = admit(s.from, s.launching);
        EXPECT_EQ(got.slot.has_value(), s.admitted);
        EXPECT_EQ(got.evicted, s.evicted);
        taken.push_back(got.slot);
    }
    EXPECT_EQ(slots.held(), 8U);
    for (std::size_t i = 0; i < next; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pairs[i].shut_down(), i == 0 || i == 1 || i == 11);
    }
    // A connection with bytes of a request waiting keeps its slot, and so
    // does one that has completed its request: the client's next takes the
    // idle one's, and then none is left to take.
    ASSERT_EQ(::send(pairs[12].far.get(), "O", 1, 0), 1);
    const auto fresh = admit(client, client);
    EXPECT_EQ(fresh.evicted, client);
    EXPECT_TRUE(pairs[13].shut_down());
    ASSERT_TRUE(fresh.slot);
    slots.complete(*fresh.slot);
    EXPECT_FALSE(admit(client, client).slot);
    EXPECT_FALSE(pairs[14].shut_down());
    EXPECT_FALSE(pairs[12].shut_down());
    // A slot taken away is not given back twice: releasing it frees nothing.
    slots.release(*taken[0]);
    EXPECT_EQ(slots.held(), 8U);
    EXPECT_FALSE(admit(make_address("10.0.0.9"), client).slot);
    slots.release(*taken[3]);
    EXPECT_EQ(slots.held(), 7U);
    EXPECT_TRUE(admit(make_address("10.0.0.9"), client).slot);
}

}  // namespace
