// Hostile peers of the native host: clients that never get admitted, many
// at once (knocking devices that hang up while the host's waits end, silent
// connections, certificate-less ones), and a sprayer of hole punches on the
// client's own address. The host survives them and its paired clients still
// stream.
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "running_host.hpp"
#include "unbounded_peer_log.hpp"

namespace {

using namespace s1test;
using sxtest::TestIdentity;

enum class Churner { knock, silent, no_message };

// One worker: connects again and again as `kind`, hanging up at a random
// moment around the host's own deadlines so that both ends of every race
// come first now and then.
void churn(RunningHost& host, Churner kind, std::chrono::milliseconds around,
           std::chrono::steady_clock::time_point until, unsigned seed) {
    auto client = host.client();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> jitter(static_cast<int>(around.count() / 2),
                                              static_cast<int>(around.count() * 3 / 2));
    while (std::chrono::steady_clock::now() < until) {
        const TestIdentity id = sxtest::make_identity("churn");
        auto conn = client.connect(id);
        if (!conn) continue;
        sx::quic::Stream control;
        if (kind == Churner::knock) {
            (void)client.open_and_write(conn, control, {});
            if (auto body = basic_hello().encode()) (void)client.write_msg(control, *body);
        } else if (kind == Churner::no_message) {
            (void)client.open_and_write(conn, control, {0});  // half a length prefix
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(jitter(rng)));
        conn->close(0, "bye");
    }
}

TEST(HostilePeers, KnockChurnWhileTheHostsWaitsEnd) {
    sxtest::LogCapture log;
    constexpr auto kWait = 300ms;
    HostSetup setup = fast(2);
    setup.timings.control_stream = kWait;
    setup.timings.first_message = kWait;
    setup.timings.operator_decision = kWait;
    // Every connection's lines, to count them.
    setup.peer_log = sxtest::unbounded_peer_log();
    RunningHost host(setup);
    const auto until = std::chrono::steady_clock::now() + 12s;
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < 16; ++i) {
        const auto kind = i % 4 == 3   ? Churner::silent
                          : i % 4 == 2 ? Churner::no_message
                                       : Churner::knock;
        workers.emplace_back([&, kind, i] { churn(host, kind, kWait, until, i); });
    }
    for (auto& w : workers) w.join();
    EXPECT_TRUE(log.saw("unpaired device knocked"));
    // Every connection the host took has ended.
    ASSERT_TRUE(eventually([&] {
        return log.count("strevalix/1 client connected") == log.count("session ended with error");
    }));

    auto c = host.client();
    const TestIdentity paired = sxtest::make_identity("paired");
    ASSERT_TRUE(host.pairing().add("paired", paired.fingerprint).has_value());
    auto conn = c.connect(paired);
    ASSERT_TRUE(conn);
    expect_synthetic_stream(c, conn, 2);
}

// Knocking devices without end, all from one address: the lines of their
// connections stay within that address's share of the log and the
// strangers' share, and the reports tell how many were left out.
TEST(HostilePeers, KnockChurnWritesNoMoreThanTheLogsBudget) {
    sxtest::LogCapture log;
    constexpr auto kWait = 200ms;
    HostSetup setup = fast(2);
    setup.timings.control_stream = kWait;
    setup.timings.first_message = kWait;
    setup.timings.operator_decision = kWait;
    const strevalix_host::LogBudget::Options budget;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> tried{0};
    {
        RunningHost host(setup);
        // At least 5 s and 48 connections: a loaded machine takes longer
        // to make them, and the budget follows the time it took.
        const auto until = start + 5s;
        const auto at_most = start + 120s;
        const auto going = [&] {
            const auto now = std::chrono::steady_clock::now();
            return now < at_most && (now < until || tried.load() < 48);
        };
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < 8; ++i) {
            workers.emplace_back([&, i] {
                auto client = host.client();
                while (going()) {
                    auto conn = client.connect(sxtest::make_identity("knock"));
                    if (!conn) continue;
                    ++tried;
                    sx::quic::Stream control;
                    (void)client.open_and_write(conn, control, {});
                    if (auto body = basic_hello().encode()) (void)client.write_msg(control, *body);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 50 * (i % 3)));
                    conn->close(0, "bye");
                }
            });
        }
        for (auto& w : workers) w.join();
        EXPECT_TRUE(eventually([&] { return log.saw("log lines suppressed"); }));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t connected = log.count("strevalix/1 client connected");
    const std::size_t ended = log.count("session ended with error");
    const std::size_t knocked = log.count("unpaired device knocked");
    const std::string counts = std::to_string(tried.load()) +
                               " connections: " + std::to_string(connected) + " connected, " +
                               std::to_string(ended) + " ended, " + std::to_string(knocked) +
                               " knocked lines over " + std::to_string(seconds) + " s";
    EXPECT_GT(tried.load(), 40u) << counts;
    const auto& own = budget.per_source.lines;
    const auto& all = budget.strangers.lines;
    EXPECT_LE(connected + ended, own.burst + own.per_second * seconds) << counts;
    EXPECT_LE(connected + ended + knocked, all.burst + all.per_second * seconds) << counts;
    EXPECT_GE(knocked, 1u) << counts;
}

// Connections that never open their control stream take no session place:
// with every place's worth of them waiting, a paired client streams while
// they still wait; beyond the bound on one address the host refuses more.
TEST(HostilePeers, IdleConnectionsHoldNoSessionPlace) {
    sxtest::LogCapture log;
    constexpr std::size_t kPlaces = 2;
    HostSetup setup = fast(2);
    setup.options.max_concurrent = kPlaces;
    setup.timings.control_stream = 60s;
    RunningHost host(setup);
    auto c = host.client();
    const std::size_t bound = s1::AdmissionGate::kPerAddress;
    std::vector<sxtest::ConnPtr> idle;
    for (std::size_t i = 0; i < bound + 3; ++i) {
        auto conn = c.connect(std::nullopt);
        ASSERT_TRUE(conn);
        idle.push_back(conn);
    }
    const auto closed = [&] {
        return std::count_if(idle.begin(), idle.end(), [](auto& x) { return x->is_closed(); });
    };
    ASSERT_TRUE(eventually([&] { return closed() == 3; })) << closed() << " closed";
    // Room for one more on this address: the paired client.
    for (auto& conn : idle) {
        if (!conn->is_closed()) {
            conn->close(0, "bye");
            break;
        }
    }
    ASSERT_TRUE(eventually([&] { return log.saw("accept control stream"); }))
        << "the host did not see the connection go";

    const TestIdentity paired = sxtest::make_identity("paired");
    ASSERT_TRUE(host.pairing().add("paired", paired.fingerprint).has_value());
    auto conn = c.connect(paired);
    ASSERT_TRUE(conn);
    expect_synthetic_stream(c, conn, 2);
    EXPECT_EQ(closed(), 4) << "idle connections were dropped before the paired client streamed";
}

// Another program on the client's address sprays punches at the host's
// media port from before the Start on, bare and with a made-up proof: the
// host takes the client's own proven punch, and the sprayer gets nothing.
TEST(HostilePeers, ASprayerOnTheClientsAddressGetsNoMedia) {
    sxtest::LogCapture log;
    HostSetup setup = fast(3);
    setup.timings.punch_wait = 3s;
    RunningHost host(setup);
    auto c = host.client();
    const TestIdentity id = sxtest::make_identity("client");
    ASSERT_TRUE(host.pairing().add("client", id.fingerprint).has_value());
    auto conn = c.connect(id);
    ASSERT_TRUE(conn);
    sx::quic::Stream control;
    auto welcome = c.hello(conn, basic_hello(), control);
    ASSERT_TRUE(welcome.has_value());

    const int sprayer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sprayer, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(welcome->udp_port);
    ASSERT_EQ(::connect(sprayer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::atomic<bool> spraying{true};
    std::thread spray([&] {
        const std::string bare = "SXpunch1";
        const std::string made_up = bare + std::string(sx::kPunchProofLen, '\x5a');
        while (spraying.load()) {
            (void)::send(sprayer, bare.data(), bare.size(), 0);
            (void)::send(sprayer, made_up.data(), made_up.size(), 0);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::this_thread::sleep_for(50ms);  // punches queue up before the Start

    sxtest::MediaReceiver media;
    ASSERT_TRUE(c.start(control, media.port()));
    std::this_thread::sleep_for(50ms);
    media.punch(*welcome);
    auto got = media.receive(*welcome, 3, 20s);
    spraying = false;
    spray.join();
    EXPECT_EQ(got.size(), 3u);
    std::uint8_t buf[2048];
    EXPECT_LT(::recv(sprayer, buf, sizeof buf, MSG_DONTWAIT), 0) << "media went to the sprayer";
    ::close(sprayer);
    EXPECT_TRUE(log.saw("punched=true"));
    EXPECT_TRUE(log.saw("hole punches dropped"));
    EXPECT_EQ(c.wait_closed(conn), kClosedDone);
}

}  // namespace
