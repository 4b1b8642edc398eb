#include <gtest/gtest.h>

#include <thread>

#include "gamestream/state/media_port.hpp"
#include "gamestream/video_stream/video_sender.hpp"
#include "log_capture.hpp"
#include "media_ping.hpp"
#include "udp_pair.hpp"

using namespace strevalix_host;
using namespace strevalix_host::gamestream;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kLen = 100;

// A batch whose packets carry their batch and position in the first bytes.
PacketBatch batch_of(std::size_t packets, std::uint8_t tag) {
    PacketBatch b(kLen);
    b.append_zeroed(packets);
    for (std::size_t i = 0; i < packets; ++i) {
        b.packet(i)[0] = tag;
        b.packet(i)[1] = static_cast<std::uint8_t>(i);
    }
    return b;
}

const auto kClientIp = boost::asio::ip::make_address("127.0.0.1");

// A video port of the system's choice, armed for the client at 127.0.0.1
// (for nobody without `armed`), whose stream learned `to` as its client's
// endpoint.
StreamPeer port_towards(const sockaddr_in& to, bool armed = true) {
    auto port = MediaPort::open(0, strevalix::MediaClass::Video);
    EXPECT_TRUE(port) << port.error().message();
    if (armed) EXPECT_TRUE((*port)->arm(PingCheck{kClientIp, sxtest::kPingPayload}));
    const auto mark = (*port)->claim();
    return StreamPeer{*port, mark,
                      ProvenPing{mark.after, mark.arming, to, 0, std::chrono::steady_clock::now()}};
}

// Sends `datagram` to the stream's port from `fd`.
void to_port(int fd, const StreamPeer& peer, const std::vector<std::uint8_t>& datagram) {
    sxtest::send_to_port(fd, peer.port->port(), datagram);
}

// The sender on a thread of the test's own, fed from a queue the test fills,
// sending from the peer's port.
struct SenderRun {
    chan::Sender<PacketBatch> tx;
    std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
    std::thread thread;

    // Unless a test says otherwise, the client's pings never run out.
    SenderRun(StreamPeer peer, std::chrono::nanoseconds interval, std::uint32_t loss = 0,
              std::function<std::optional<int>()> fault = {},
              std::chrono::steady_clock::duration ping_deadline = std::chrono::hours(1)) {
        auto [t, r] = chan::bounded<PacketBatch>(kSendQueue);
        tx = std::move(t);
        SenderStart s{std::move(r),          interval,         loss,         std::move(peer),
                      [n = stops] { ++*n; }, std::move(fault), ping_deadline};
        thread = std::thread([s = std::move(s)]() mutable { run_sender(std::move(s)); });
    }
    void finish() {
        tx.close();
        thread.join();
    }
    ~SenderRun() {
        if (thread.joinable()) finish();
    }
};

std::chrono::nanoseconds since(const std::vector<sxtest::Datagram>& d, std::size_t a,
                               std::size_t b) {
    return d[b].at - d[a].at;
}

}  // namespace

TEST(VideoSenderPacing, WindowAndGaps) {
    EXPECT_NEAR(pacing_window(1'000'000'000ns / 60).count(), 12'500'000, 2);
    const auto w = 12'000'000ns;
    const std::pair<std::size_t, std::chrono::nanoseconds> cases[] = {
        {1, w}, {10, w}, {16, w}, {17, w / 2}, {32, w / 2}, {33, w / 3}, {100, w / 7}};
    for (const auto& [n, gap] : cases) EXPECT_EQ(burst_gap(w, n), gap) << n;
}

TEST(VideoSenderPacing, LossPercentageFromText) {
    const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
        {std::nullopt, 0}, {"", 0},           {"100", 100}, {"+7", 7},
        {" 7", 0},         {"4294967296", 0}, {"-1", 0}};
    for (const auto& [text, want] : cases) EXPECT_EQ(loss_pct_from(text), want);
}

// A batch of 10 is one burst, then the sender sleeps to 0.75 of the interval
// before it takes the next batch.
TEST(VideoSender, SmallBatchIsOneBurstThenSleepsToWindow) {
    sxtest::UdpReceiver rx;
    SenderRun run(port_towards(rx.addr()), 400ms);  // window 300 ms
    ASSERT_EQ(run.tx.try_send(batch_of(10, 1)), chan::SendStatus::sent);
    ASSERT_EQ(run.tx.try_send(batch_of(10, 2)), chan::SendStatus::sent);
    run.finish();
    const auto got = rx.drain(200ms);
    ASSERT_EQ(got.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(got[i].bytes.size(), kLen);
        EXPECT_EQ(got[i].bytes[0], i < 10 ? 1 : 2);
        EXPECT_EQ(got[i].bytes[1], i % 10);
    }
    EXPECT_LT(since(got, 0, 9), 150ms);  // one burst
    // The second batch after the window. The window runs from the moment the
    // sender took the first batch, and a loaded machine may hold the sender
    // between then and its first send: the margin allows for that, and an
    // unpaced sender would still send the second batch within milliseconds.
    EXPECT_GE(since(got, 0, 10), 250ms);
}

// 17 packets: 16 at once, the 17th half a window later, the next batch a
// whole window after the first.
TEST(VideoSender, SeventeenPacketsSpreadOverOneWindow) {
    sxtest::UdpReceiver rx;
    SenderRun run(port_towards(rx.addr()), 1000ms);  // window 750 ms
    ASSERT_EQ(run.tx.try_send(batch_of(17, 1)), chan::SendStatus::sent);
    ASSERT_EQ(run.tx.try_send(batch_of(1, 2)), chan::SendStatus::sent);
    run.finish();
    const auto got = rx.drain(200ms);
    ASSERT_EQ(got.size(), 18u);
    EXPECT_LT(since(got, 0, 15), 200ms);
    // Margins as above.
    EXPECT_GE(since(got, 0, 16), 300ms);
    EXPECT_GE(since(got, 0, 17), 650ms);
    EXPECT_LT(since(got, 0, 17), 1100ms);  // not stretched to almost two windows
}

TEST(VideoSender, FullLossSendsNothingAndCountsEveryPacket) {
    sxtest::LogCapture logs(strevalix::log::Level::Debug);
    sxtest::UdpReceiver rx;
    SenderRun run(port_towards(rx.addr()), 10ms, 100);
    ASSERT_EQ(run.tx.try_send(batch_of(10, 1)), chan::SendStatus::sent);
    run.finish();
    EXPECT_TRUE(rx.drain(100ms).empty());
    EXPECT_EQ(logs.count("video sender exiting sent=0 dropped=10"), 1u);
}

TEST(VideoSender, QueuedBatchesAreSentAfterTheProducerCloses) {
    sxtest::LogCapture logs(strevalix::log::Level::Debug);
    sxtest::UdpReceiver rx;
    SenderRun run(port_towards(rx.addr()), 10ms);
    ASSERT_EQ(run.tx.try_send(batch_of(20, 1)), chan::SendStatus::sent);
    ASSERT_EQ(run.tx.try_send(batch_of(3, 2)), chan::SendStatus::sent);
    run.tx = {};  // the producer's end goes away
    run.thread.join();
    EXPECT_EQ(rx.drain(100ms).size(), 23u);
    EXPECT_EQ(logs.count("video sender exiting sent=23 dropped=0"), 1u);
    EXPECT_EQ(run.stops->load(), 0);
}

// The client's port is closed. The stream's socket is never connected, and
// the kernel reports the ICMP answers to an unconnected socket on no send:
// no error, the stream goes on (until the client's pings stop).
TEST(VideoSender, AClosedClientPortIsNoSendErrorOnTheUnconnectedSocket) {
    sxtest::LogCapture logs(strevalix::log::Level::Debug);
    sockaddr_in gone;
    {
        sxtest::UdpReceiver rx;
        gone = rx.addr();
    }
    SenderRun run(port_towards(gone), 1ms);
    for (int i = 0; i < 100; ++i) {
        // Waits for room, so every batch is sent.
        ASSERT_EQ(run.tx.send(batch_of(2, 1)), chan::SendStatus::sent) << i;
    }
    run.finish();
    EXPECT_EQ(run.stops->load(), 0);
    EXPECT_EQ(logs.count("video: client unreachable"), 0u);
    EXPECT_EQ(logs.count("video sender exiting sent=200"), 1u);
}

// The stream goes on while the client's proven pings come, and ends once
// they stop for the deadline, though pings that prove nothing still come
// from the client's port: logged, the stream told to stop once, the queue
// closed for the producer.
TEST(VideoSender, EndsWhenTheClientsProvenPingsStop) {
    sxtest::LogCapture logs;
    sxtest::UdpReceiver client;
    const auto peer = port_towards(client.addr());
    SenderRun run(peer, 1ms, 0, {}, 300ms);
    QueueCounters counters;
    const auto feed = [&](auto&& ping, std::chrono::milliseconds for_how_long) {
        Enqueued last = Enqueued::accepted;
        const auto end = std::chrono::steady_clock::now() + for_how_long;
        for (std::uint32_t n = 0; std::chrono::steady_clock::now() < end; ++n) {
            if (n % 10 == 0) ping(n);
            last = enqueue_batch(run.tx, batch_of(1, 1), counters);
            if (last == Enqueued::sender_gone) break;
            std::this_thread::sleep_for(5ms);
        }
        return last;
    };
    // Proven pings every 50 ms, for several deadlines.
    ASSERT_NE(feed([&](std::uint32_t n) { to_port(client.fd(), peer, sxtest::ping_datagram(n)); },
                   1500ms),
              Enqueued::sender_gone);
    EXPECT_EQ(run.stops->load(), 0);
    EXPECT_FALSE(logs.saw("video: client pings stopped"));
    // Then only forged ones.
    const auto forged = sxtest::forged_pings();
    // A sender that goes on is ended by the fixture (its queue closed), so
    // a failure here ends the test instead of waiting for it.
    ASSERT_EQ(feed(
                  [&](std::uint32_t n) {
                      to_port(client.fd(), peer, forged[n / 10 % forged.size()].bytes);
                  },
                  30s),
              Enqueued::sender_gone);
    run.thread.join();
    EXPECT_EQ(run.stops->load(), 1);
    EXPECT_EQ(logs.count("video: client pings stopped — stopping stream"), 1u);
}

// Any other send error ends the stream: logged, the stream told to stop
// once, the queue closed for the producer.
TEST(VideoSender, SendErrorStopsTheStream) {
    sxtest::LogCapture logs;
    sxtest::UdpReceiver rx;
    std::atomic<int> bursts{0};
    SenderRun run(port_towards(rx.addr()), 1ms, 0, [&]() -> std::optional<int> {
        if (++bursts < 3) return std::nullopt;
        return EPERM;
    });
    QueueCounters counters;
    Enqueued last = Enqueued::accepted;
    for (int i = 0; i < 2000 && last != Enqueued::sender_gone; ++i) {
        last = enqueue_batch(run.tx, batch_of(2, 1), counters);
        std::this_thread::sleep_for(1ms);
    }
    // A sender that goes on is ended by the fixture, as above.
    ASSERT_EQ(last, Enqueued::sender_gone);
    run.thread.join();
    EXPECT_EQ(run.stops->load(), 1);
    EXPECT_EQ(rx.drain(100ms).size(), 4u);  // the two bursts before the fault
    EXPECT_EQ(logs.count("video: client unreachable — stopping stream error=Operation not "
                         "permitted sent=4"),
              1u);
    EXPECT_EQ(logs.count(" ERROR "), 0u);
}

// The sender looks for pings between batches: only a ping of the launch's
// payload from the client's address moves the stream, and only to where
// it came from; anything else changes nothing.
TEST(VideoSender, OnlyAProvenPingMovesTheEndpoint) {
    sxtest::LogCapture logs;
    sxtest::UdpReceiver first, forger, stranger("127.0.0.2"), second;
    const auto peer = port_towards(first.addr());
    SenderRun run(peer, 1ms);
    // Where a one-packet batch went: every receiver is read until one of
    // them has it (each batch goes to one endpoint).
    const auto sent_to = [&](std::uint8_t tag) {
        EXPECT_EQ(run.tx.send(batch_of(1, tag)), chan::SendStatus::sent);
        std::vector<const char*> who;
        const std::pair<const char*, sxtest::UdpReceiver*> all[] = {
            {"first", &first}, {"forger", &forger}, {"stranger", &stranger}, {"second", &second}};
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (who.empty() && std::chrono::steady_clock::now() < end) {
            for (const auto& [name, rx] : all) {
                for (const auto& d : rx->drain(5ms)) {
                    if (d.bytes[0] == tag) who.push_back(name);
                }
            }
        }
        return who;
    };
    using Who = std::vector<const char*>;
    EXPECT_EQ(sent_to(1), Who{"first"});
    std::uint8_t tag = 2;
    for (const auto& forged : sxtest::forged_pings()) {
        SCOPED_TRACE(forged.name);
        to_port(forger.fd(), peer, forged.bytes);
        EXPECT_EQ(sent_to(tag++), Who{"first"});
    }
    {
        SCOPED_TRACE("the payload from another address");
        to_port(stranger.fd(), peer, sxtest::ping_datagram(9));
        EXPECT_EQ(sent_to(tag++), Who{"first"});
    }
    EXPECT_EQ(logs.count("video: client endpoint moved"), 0u);
    to_port(second.fd(), peer, sxtest::ping_datagram(10));
    EXPECT_EQ(sent_to(tag++), Who{"second"});
    EXPECT_EQ(logs.count(fmt::format("video: client endpoint moved client=127.0.0.1:{}",
                                     ntohs(second.addr().sin_port))),
              1u);
    // Its next ping, from the same port, moves nothing.
    to_port(second.fd(), peer, sxtest::ping_datagram(11));
    EXPECT_EQ(sent_to(tag++), Who{"second"});
    EXPECT_EQ(logs.count("video: client endpoint moved"), 1u);
    EXPECT_EQ(run.stops->load(), 0);
}

// Two batches wait, so later ones are dropped: warned at the 1st, 2nd and
// 4th drop only.
TEST(VideoSenderQueue, FullQueueDropsAndWarnsAtPowersOfTwo) {
    sxtest::LogCapture logs;
    auto [tx, rx] = chan::bounded<PacketBatch>(kSendQueue);
    QueueCounters counters;
    EXPECT_EQ(enqueue_batch(tx, batch_of(1, 1), counters), Enqueued::accepted);
    EXPECT_EQ(enqueue_batch(tx, batch_of(1, 2), counters), Enqueued::accepted);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(enqueue_batch(tx, batch_of(1, 3), counters), Enqueued::dropped);
    EXPECT_EQ(counters.sent_batches, 2u);
    EXPECT_EQ(counters.dropped_batches, 5u);
    const auto lines = logs.lines();
    std::vector<std::string> warned;
    for (const auto& l : lines)
        if (l.find("video: send queue full — frame dropped") != std::string::npos)
            warned.push_back(l.substr(l.find("dropped_batches="), 17));
    EXPECT_EQ(warned, (std::vector<std::string>{"dropped_batches=1", "dropped_batches=2",
                                                "dropped_batches=4"}));
    EXPECT_EQ(rx.try_recv()->packet(0)[0], 1);
    rx = {};
    EXPECT_EQ(enqueue_batch(tx, batch_of(1, 4), counters), Enqueued::sender_gone);
}
