// Channels: the behaviour of each kind, closing from either side, deadlines
// and many producers at once.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/channel.hpp"

namespace {

using namespace strevalix_host;
using namespace std::chrono_literals;
using chan::RecvError;
using chan::SendStatus;

enum class Kind { unbounded, bounded2, latest };

// The capacity of 2 is part of the expectations below: with three sends, the third is the first to
// find a bounded channel full.
chan::Pair<int> open(Kind kind) {
    switch (kind) {
        case Kind::unbounded:
            return chan::unbounded<int>();
        case Kind::bounded2:
            return chan::bounded<int>(2);
        case Kind::latest:
            return chan::latest<int>();
    }
    return chan::unbounded<int>();
}

std::string name(Kind kind) {
    switch (kind) {
        case Kind::unbounded:
            return "unbounded";
        case Kind::bounded2:
            return "bounded2";
        case Kind::latest:
            return "latest";
    }
    return "?";
}

const std::vector<Kind> kAllKinds{Kind::unbounded, Kind::bounded2, Kind::latest};

// Waits for a result a helper thread produces; a hang fails the test instead
// of the whole run.
template <class T>
T await(std::future<T>& f) {
    // Returning after the time limit would not help, because the future of std::async waits for
    // its thread in its destructor. Hence the abort.
    if (f.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "helper thread still blocked";
        std::abort();
    }
    return f.get();
}

// Takes what is queued without blocking and stops at the first error, whether the channel is empty
// or closed.
std::vector<int> drain(const chan::Receiver<int>& rx) {
    std::vector<int> out;
    while (auto v = rx.try_recv()) out.push_back(*v);
    return out;
}

TEST(Channel, EachKindQueuesDropsOrReplacesAsItShould) {
    struct Case {
        Kind kind;
        std::vector<SendStatus> statuses;
        std::vector<int> received;
    };
    // With items 1, 2 and 3, the bounded channel refuses the newest and keeps 1 and 2, while the
    // latest-value channel overwrites the older ones and keeps only 3. A replaced status therefore
    // means that the new item was accepted and an old one lost.
    const std::vector<Case> cases{
        {Kind::unbounded, {SendStatus::sent, SendStatus::sent, SendStatus::sent}, {1, 2, 3}},
        {Kind::bounded2, {SendStatus::sent, SendStatus::sent, SendStatus::full}, {1, 2}},
        {Kind::latest, {SendStatus::sent, SendStatus::replaced, SendStatus::replaced}, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name(c.kind));
        auto [tx, rx] = open(c.kind);
        std::vector<SendStatus> statuses;
        // The blocking send would wait forever on the full bounded channel, as this same thread
        // does the receiving.
        for (int i = 1; i <= 3; ++i) statuses.push_back(tx.try_send(i));
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(rx.size(), c.received.size());
        EXPECT_EQ(drain(rx), c.received);
        // The sender is still alive, so the answer must be empty and not closed.
        EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
        // Room again after receiving: the next item is taken.
        EXPECT_EQ(tx.try_send(4), SendStatus::sent);
        EXPECT_EQ(rx.recv(), 4);
    }
}

TEST(Channel, ClosingFromEitherSideEndsSendsAndReceivesAfterTheQueueDrains) {
    enum class How { drop_senders, sender_close, receiver_close, drop_receivers };
    struct Case {
        How how;
        const char* label;
        bool queued_item_still_received;
    };
    // Closing stops new items but leaves queued ones to be received. Only when the last receiver
    // goes is there nobody left to read the 7.
    const std::vector<Case> cases{
        {How::drop_senders, "last sender gone", true},
        {How::sender_close, "sender closes", true},
        {How::receiver_close, "receiver closes", true},
        {How::drop_receivers, "last receiver gone", false},
    };
    for (Kind kind : kAllKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(name(kind) + ", " + c.label);
            auto [tx, rx] = open(kind);
            auto tx2 = tx;  // a second sender keeps the channel open
            ASSERT_EQ(tx.send(7), SendStatus::sent);
            switch (c.how) {
                case How::drop_senders:
                    tx.reset();
                    EXPECT_FALSE(rx.is_closed()) << "a sender is still alive";
                    tx2.reset();
                    break;
                case How::sender_close:
                    // An explicit close ends the channel although tx is still alive; merely
                    // dropping tx2 would not.
                    tx2.close();
                    break;
                case How::receiver_close:
                    rx.close();
                    break;
                case How::drop_receivers:
                    rx.reset();
                    break;
            }
            // After drop_senders this handle is empty and cannot be used to send.
            if (tx) {
                EXPECT_EQ(tx.send(8), SendStatus::closed);
                EXPECT_EQ(tx.try_send(8), SendStatus::closed);
            }
            // After drop_receivers there is no handle left to check.
            if (!rx) continue;
            EXPECT_TRUE(rx.is_closed());
            if (c.queued_item_still_received) {
                EXPECT_EQ(rx.recv(), 7);
            }
            // Closed is reported only after the queued 7 has been taken.
            EXPECT_EQ(rx.recv().error(), RecvError::closed);
            EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
            // Must return at once: a closed channel cannot deliver anything more, so the hour is
            // not waited out.
            EXPECT_EQ(rx.recv_for(1h).error(), RecvError::closed);
        }
    }
}

TEST(Channel, AWaitingReceiverWakesWhenTheChannelCloses) {
    using Wait = std::function<std::expected<int, RecvError>(const chan::Receiver<int>&)>;
    const std::vector<std::pair<const char*, Wait>> waits{
        {"recv", [](const chan::Receiver<int>& rx) { return rx.recv(); }},
        {"recv_for", [](const chan::Receiver<int>& rx) { return rx.recv_for(1h); }},
    };
    for (Kind kind : kAllKinds) {
        for (const auto& [label, wait] : waits) {
            for (bool explicit_close : {false, true}) {
                SCOPED_TRACE(name(kind) + ", " + label + (explicit_close ? ", close" : ", drop"));
                auto [tx, rx] = open(kind);
                std::promise<void> waiting;
                // The thread gets its own receiver and wait function. The promise is taken by
                // reference, which works because the result is awaited before the loop body ends.
                auto result = std::async(std::launch::async, [&waiting, wait = wait, rx = rx] {
                    waiting.set_value();
                    return wait(rx);
                });
                waiting.get_future().wait();
                // If the thread is slower than this, it finds the channel already closed and gives
                // the same answer, so the timing cannot make the test fail.
                std::this_thread::sleep_for(10ms);  // most likely inside the wait by now
                if (explicit_close) {
                    tx.close();
                } else {
                    tx.reset();
                }
                // One case closes explicitly, the other drops the only sender; both must wake the
                // receiver.
                EXPECT_EQ(await(result).error(), RecvError::closed);
            }
        }
    }
}

TEST(Channel, AWaitingReceiverGetsTheItemSentWhileItWaits) {
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(name(kind));
        auto [tx, rx] = open(kind);
        auto result = std::async(std::launch::async, [rx = rx] { return rx.recv_for(1h); });
        // Gives the receiver time to block. Should the item be sent first, it is queued and the
        // result is still 5.
        std::this_thread::sleep_for(10ms);
        ASSERT_EQ(tx.send(5), SendStatus::sent);
        EXPECT_EQ(await(result), 5);
    }
}

TEST(Channel, DeadlineReceiveTimesOutOnlyWhenNothingArrives) {
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(name(kind));
        auto [tx, rx] = open(kind);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rx.recv_for(30ms).error(), RecvError::timeout);
        // Only the lower bound is checked, since a loaded machine may wake the thread much later.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
        // A deadline in the past must give a timeout without waiting.
        EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s).error(), RecvError::timeout);
        ASSERT_EQ(tx.send(1), SendStatus::sent);
        // A queued item is returned even when the deadline has passed.
        EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() - 1s), 1);
    }
}

TEST(Channel, BlockingSendWaitsForRoomAndWakesOnClose) {
    {
        auto [tx, rx] = chan::bounded<int>(1);
        // Fills the only slot, so the next send has to block.
        ASSERT_EQ(tx.send(1), SendStatus::sent);
        auto blocked = std::async(std::launch::async, [tx = tx] { return tx.send(2); });
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(rx.recv(), 1);
        EXPECT_EQ(await(blocked), SendStatus::sent);
        // The blocked item enters the queue behind the first one and arrives after it.
        EXPECT_EQ(rx.recv_for(10s), 2);
    }
    for (bool receiver_gone : {false, true}) {
        SCOPED_TRACE(receiver_gone ? "receiver gone" : "receiver closes");
        auto [tx, rx] = chan::bounded<int>(1);
        // This item stays queued, so no room appears and only the close can wake the sender. Its
        // own item was not accepted, hence closed and not sent.
        ASSERT_EQ(tx.send(1), SendStatus::sent);
        auto blocked = std::async(std::launch::async, [tx = tx] { return tx.send(2); });
        std::this_thread::sleep_for(10ms);
        if (receiver_gone) {
            rx.reset();
        } else {
            rx.close();
        }
        EXPECT_EQ(await(blocked), SendStatus::closed);
    }
}

// Items carry (producer, sequence) so order and uniqueness can be checked.
TEST(Channel, ManyProducersLoseNothingTheKindDoesNotDropAndKeepEachProducersOrder) {
    constexpr int kProducers = 8;
    constexpr int kEach = 2000;
    struct Case {
        Kind kind;
        bool blocking_send;
        bool all_delivered;
    };
    // Only the unbounded channel and the blocking send promise full delivery. With try_send a full
    // queue refuses items, and the latest-value channel replaces them.
    const std::vector<Case> cases{
        {Kind::unbounded, false, true},
        {Kind::bounded2, true, true},
        {Kind::bounded2, false, false},
        {Kind::latest, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name(c.kind) + (c.blocking_send ? " send" : " try_send"));
        auto [tx, rx] = open(c.kind);
        std::vector<std::future<int>> producers;  // each returns how many were refused
        for (int p = 0; p < kProducers; ++p) {
            producers.push_back(std::async(std::launch::async, [p, c, tx = tx]() mutable {
                int refused = 0;
                for (int i = 0; i < kEach; ++i) {
                    // Packs producer and sequence into one int: item 4321 is producer 2, sequence
                    // 321. The largest is 7 * 2000 + 1999 = 15999.
                    const int item = p * kEach + i;
                    const auto st = c.blocking_send ? tx.send(item) : tx.try_send(item);
                    // Replaced items are not counted, which is why the latest-value case can only
                    // be checked by bounds.
                    if (st == SendStatus::full) ++refused;
                    EXPECT_NE(st, SendStatus::closed);
                }
                tx.reset();  // the future keeps the callable: give the sender up here
                return refused;
            }));
        }
        tx.reset();               // only the producers' copies remain
        std::map<int, int> last;  // producer -> last sequence seen
        int received = 0;
        // Receiving has to come before waiting for the producers: with the blocking send they need
        // this loop to make room. It ends when the last producer has dropped its sender and the
        // queue is empty.
        for (;;) {
            auto v = rx.recv_for(20s);
            if (!v) {
                // If a producer hangs, the error is a timeout instead and this check reports it.
                EXPECT_EQ(v.error(), RecvError::closed);
                break;
            }
            const int p = *v / kEach, seq = *v % kEach;
            // A producer's first item seen may have any sequence number, because earlier ones may
            // have been dropped.
            auto [it, first] = last.try_emplace(p, seq);
            if (!first) {
                // Gaps are allowed where the kind drops items, so the test is greater and not one
                // more. An equal number would be a duplicate.
                EXPECT_GT(seq, it->second) << "producer " << p;
                it->second = seq;
            }
            ++received;
        }
        int refused = 0;
        for (auto& f : producers) refused += await(f);
        if (c.all_delivered) {
            EXPECT_EQ(received, kProducers * kEach);
            EXPECT_EQ(refused, 0);
        } else if (c.kind == Kind::bounded2) {
            // Nothing may vanish silently: an item was either received or reported as full to its
            // producer.
            EXPECT_EQ(received + refused, kProducers * kEach);
        } else {
            // The last item sent has nothing after it to replace it, so at least one arrives.
            EXPECT_GE(received, 1);
            EXPECT_LE(received, kProducers * kEach);
        }
    }
}

TEST(Channel, ManyReceiversShareTheItemsAndAllSeeTheClose) {
    auto [tx, rx] = chan::bounded<int>(4);
    constexpr int kItems = 4000;
    std::vector<std::future<std::vector<int>>> receivers;
    for (int r = 0; r < 4; ++r) {
        receivers.push_back(std::async(std::launch::async, [rx = rx] {
            std::vector<int> got;
            while (auto v = rx.recv_for(20s)) got.push_back(*v);
            return got;
        }));
    }
    // Leaves only the receivers' own copies, so the test itself does not keep the receiving side
    // open.
    rx.reset();
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(tx.send(i), SendStatus::sent);
    // Dropping the only sender ends the receivers' loops once the queue is drained.
    tx.reset();
    std::vector<int> all;
    for (auto& f : receivers) {
        auto got = await(f);
        // Items leave the queue in sending order, so the share of one receiver must be rising even
        // though it has gaps.
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        all.insert(all.end(), got.begin(), got.end());
    }
    std::sort(all.begin(), all.end());
    // With exactly 4000 items, comparing the sorted list with its indices finds both a lost and a
    // doubled item.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i);
}

TEST(Channel, MoveOnlyItemsPassThrough) {
    // unique_ptr cannot be copied, so this compiles only if the channel moves items the whole way.
    auto [tx, rx] = chan::unbounded<std::unique_ptr<int>>();
    ASSERT_EQ(tx.send(std::make_unique<int>(3)), SendStatus::sent);
    auto v = rx.recv();
    ASSERT_TRUE(v.has_value());
    // The first star opens the expected, the second follows the pointer.
    EXPECT_EQ(**v, 3);
}

}  // namespace
