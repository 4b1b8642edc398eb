// The send thread's path to a real UDP receiver on the loopback address:
// burst and pacing shape, drops and failures, the thread's reports, and the
// link probes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "client.hpp"
#include "log_capture.hpp"
#include "stats_recorder/stats_recorder.hpp"
#include "strevalix/messages.hpp"
#include "strevalix/session.hpp"
#include "strevalix/transport.hpp"
#include "strevalix1/control_loop.hpp"
#include "strevalix1/link_probe.hpp"
#include "strevalix1/send_thread.hpp"

namespace {

using namespace strevalix_host;
using namespace std::chrono_literals;
namespace s1 = strevalix_host::strevalix1;
namespace sx = strevalix;
using Clock = std::chrono::steady_clock;

// A UDP socket on 127.0.0.1 that records every datagram's length and its
// kernel receive time.
class Receiver {
  public:
    Receiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int big = 8 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
            (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        }
        int on = 1;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        timeval tv{0, 20'000};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    ~Receiver() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }

    // A connected sending socket's transport.
    std::unique_ptr<sx::UdpTransport> transport() const { return transport_to(port_); }

    static std::unique_ptr<sx::UdpTransport> transport_to(std::uint16_t port) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int big = 8 << 20;
        (void)::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return std::make_unique<sx::UdpTransport>(s);
    }

    struct Got {
        std::size_t len;
        std::int64_t ns;
    };
    // Waits until `n` datagrams have arrived or nothing came for a while.
    std::vector<Got> wait_for(std::size_t n) {
        const auto limit = Clock::now() + 10s;
        while (Clock::now() < limit) {
            {
                std::lock_guard lock(mu_);
                if (got_.size() >= n) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(50ms);  // anything beyond n
        std::lock_guard lock(mu_);
        return got_;
    }

  private:
    void run(std::stop_token st) {
        std::vector<std::uint8_t> buf(4096);
        alignas(cmsghdr) char control[256];
        while (!st.stop_requested()) {
            iovec iov{buf.data(), buf.size()};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &m, 0);
            if (n < 0) continue;
            std::int64_t ns = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    ns = ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
                }
            }
            std::lock_guard lock(mu_);
            got_.push_back({static_cast<std::size_t>(n), ns});
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mu_;
    std::vector<Got> got_;
    std::jthread thread_;
};

// Shard payload 1,336: every sealed datagram is 8 + 40 + 1,336 + 16 = 1,400 bytes.
constexpr std::size_t kShard = 1336;

sx::Config config(std::uint8_t pct = 0) {
    sx::Config c;
    for (int i = 0; i < 16; ++i) c.key[i] = static_cast<std::uint8_t>(i + 7);
    c.shard_payload = kShard;
    c.max_frame_bytes = 64u << 20;
    c.nonce_salt = 0x1234;
    c.max_data_per_block = 4096;
    c.recovery_pct = pct;
    c.gf16 = 1;
    c.role = sx::Role::Host;
    c.encrypt = 1;
    return c;
}

std::unique_ptr<sx::Session> session_to(std::unique_ptr<sx::Transport> t, std::uint8_t pct = 0) {
    auto s = sx::Session::create(config(pct), std::move(t));
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
}

s1::FrameMsg frame_of(std::size_t datagrams, Clock::time_point deadline) {
    s1::FrameMsg f;
    f.data.assign(datagrams * kShard, 0x5A);
    f.deadline = deadline;
    f.timestamp_ns = 42;
    f.flags = 5;
    return f;
}

TEST(SendPath, BurstBudgetFromTheEnvironmentText) {
    struct Case {
        std::optional<std::string> text;
        std::uint64_t bytes;
    };
    const Case cases[] = {{std::nullopt, 131072},
                          {"0", 0},
                          {"+64", 65536},
                          {"-5", 131072},
                          {"abc", 131072},
                          {"", 131072},
                          {"12x", 131072},
                          {"18446744073709551616", 131072},
                          // Too large to count in bytes: no limit, never a wrapped small one.
                          {"18014398509481984", UINT64_MAX},
                          {"18014398509481983", 18014398509481983ull * 1024}};
    for (const auto& c : cases) {
        EXPECT_EQ(s1::burst_budget(c.text), c.bytes) << c.text.value_or("(absent)");
    }
}

TEST(SendPath, BurstLengthWindowAndSleepRule) {
    const std::vector<std::vector<std::uint8_t>> dgs(300, std::vector<std::uint8_t>(1400));
    EXPECT_EQ(s1::burst_length(dgs, 131072), 94u);  // 93 × 1,400 < 131,072 ≤ 94 × 1,400
    EXPECT_EQ(s1::burst_length(dgs, 0), 1u);
    EXPECT_EQ(s1::burst_length(std::span(dgs).first(10), 131072), 10u);
    EXPECT_EQ(s1::burst_length(std::span(dgs).first(0), 131072), 0u);

    EXPECT_EQ(s1::pacing_window(0ns), 0ns);
    EXPECT_EQ(s1::pacing_window(-5ms), 0ns);
    // Single precision: 0.9 × 16.666 ms.
    const auto w = s1::pacing_window(16'666'667ns);
    EXPECT_NEAR(static_cast<double>(w.count()), 15'000'000.0, 2'000.0);
    EXPECT_NEAR(static_cast<double>(s1::pacing_window(2'500ms).count()), 2.25e9, 1e3);

    EXPECT_FALSE(s1::worth_sleeping(400us));
    EXPECT_FALSE(s1::worth_sleeping(500us));
    EXPECT_TRUE(s1::worth_sleeping(501us));
}

// The 300-datagram keyframe: a burst of 94 sent at once, then 13 chunks
// spread over the window, the pauses falling only between chunks. The
// deadline is a second away: sealing the frame under a sanitizer on a
// loaded machine has been seen to take a few hundred milliseconds, and a
// frame past its deadline rightly goes out back to back.
TEST(SendPath, AKeyframeGoesOutAsABurstAndPacedChunks) {
    Receiver rx;
    auto session = session_to(rx.transport());
    const auto f = frame_of(300, Clock::now() + 1s);
    auto sent = s1::paced_submit(*session, f, 131072);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->datagrams, 300u);
    EXPECT_EQ(sent->burst, 94u);
    EXPECT_GE(sent->sleeps, 1u);
    EXPECT_LE(sent->sleeps, 13u);
    const auto got = rx.wait_for(300);
    ASSERT_EQ(got.size(), 300u);
    for (const auto& g : got) ASSERT_EQ(g.len, 1400u);
    // Pauses of more than 2 ms fall where a paced chunk ends (the burst and
    // the first chunk go back to back: 94 + 16 = 110). A loaded machine may
    // merge a few of them, and may also stop the sending thread for a few
    // milliseconds anywhere (seven times in one run with twice as many tests
    // as cores); pacing datagram by datagram would put a pause at most of the
    // nearly 200 places inside the paced chunks.
    std::size_t pauses = 0;
    std::vector<std::size_t> misplaced;
    for (std::size_t i = 1; i < got.size(); ++i) {
        if (got[i].ns - got[i - 1].ns <= 2'000'000) continue;
        if (i >= 110 && (i - 110) % 16 == 0) {
            ++pauses;
        } else {
            misplaced.push_back(i);
        }
    }
    EXPECT_GE(pauses, 6u);
    EXPECT_LE(pauses, 12u);
    EXPECT_LE(misplaced.size(), 20u)
        << "pauses inside the burst or a chunk, first at " << misplaced.front();
    // The burst and the first chunk leave well before the window ends.
    EXPECT_LT(got[109].ns - got.front().ns, 100'000'000);
    // The sleeps never end early: the last chunk left after 12/13 of the
    // window had passed.
    EXPECT_GE(got.back().ns - got.front().ns, 400'000'000);
}

TEST(SendPath, ABudgetOfZeroOrAPassedDeadlineNeverSleeps) {
    Receiver rx;
    auto session = session_to(rx.transport());
    auto small = s1::paced_submit(*session, frame_of(10, Clock::now() - 1ms), 0);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->burst, 1u);
    EXPECT_EQ(small->datagrams, 10u);
    EXPECT_EQ(small->sleeps, 0u);
    auto big = s1::paced_submit(*session, frame_of(300, Clock::now() - 1ms), 131072);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->burst, 94u);
    EXPECT_EQ(big->sleeps, 0u);
    // A small frame fits its burst.
    auto whole = s1::paced_submit(*session, frame_of(10, Clock::now() + 1s), 131072);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->burst, 10u);
    EXPECT_EQ(whole->sleeps, 0u);
    EXPECT_EQ(rx.wait_for(320).size(), 320u);
}

// A transport that takes a fixed number of each batch, or fails.
class ScriptedTransport : public sx::Transport {
  public:
    std::size_t take = 16;
    bool fail = false;
    std::vector<std::size_t> calls;
    sx::Result<bool> send(sx::Datagram) override { return true; }
    sx::Result<std::size_t> send_gso(std::span<const sx::Datagram> ds) override {
        calls.push_back(ds.size());
        if (fail) return sx::fail(sx::StrevalixError::io(sx::IoError::from_errno(EPERM)));
        return std::min(take, ds.size());
    }
    sx::Result<std::optional<std::vector<std::uint8_t>>> recv() override {
        return std::optional<std::vector<std::uint8_t>>{};
    }
};

TEST(SendPath, ChunksOfSixteenShortfallsCountFailuresStop) {
    auto t = std::make_unique<ScriptedTransport>();
    auto* script = t.get();
    script->take = 10;
    auto session = session_to(std::move(t));
    auto sent = s1::paced_submit(*session, frame_of(300, Clock::now() - 1ms), 131072);
    ASSERT_TRUE(sent);
    const std::vector<std::size_t> want = {16, 16, 16, 16, 16, 14,  // the burst of 94
                                           16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 14};
    EXPECT_EQ(script->calls, want);
    std::uint64_t dropped = 0;
    for (auto n : want) dropped += n - std::min<std::size_t>(n, 10);
    EXPECT_EQ(session->stats().datagrams_unsent.load(), dropped);

    script->fail = true;
    auto failed = s1::paced_submit(*session, frame_of(3, Clock::now()), 131072);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind("send_sealed: ", 0), 0u) << failed.error().message();
}

struct Thread {
    chan::Pair<s1::FrameMsg> frames = chan::bounded<s1::FrameMsg>(s1::kFrameQueue);
    chan::Pair<sx::ProbeRequest> probes = chan::bounded<sx::ProbeRequest>(s1::kProbeRequestQueue);
    async_queue::Pair<sx::ProbeResult> results = async_queue::make<sx::ProbeResult>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint8_t>> fec = std::make_shared<std::atomic<std::uint8_t>>(0);

    s1::SendStart start(std::unique_ptr<sx::Session> session) {
        s1::SendStart s;
        s.session = std::move(session);
        s.frames = std::move(frames.receiver);
        s.probe_requests = std::move(probes.receiver);
        s.probe_results = std::move(results.sender);
        s.stop = stop;
        s.fec = fec;
        s.stats.client = "0123456789ab";
        s.stats.width = 1280;
        s.stats.height = 720;
        s.stats.fps = 60;
        s.stats.bitrate_kbps = 20000;
        return s;
    }
};

TEST(SendThread, ASendErrorEndsTheThreadAndTheStreamLoopSeesItClosed) {
    Thread t;
    auto transport = std::make_unique<ScriptedTransport>();
    transport->fail = true;
    sxtest::LogCapture logs;
    auto thread = s1::start_send_thread(t.start(session_to(std::move(transport))));
    ASSERT_TRUE(thread);
    ASSERT_EQ(t.frames.sender.send(frame_of(4, Clock::now())), chan::SendStatus::sent);
    thread->join();
    EXPECT_EQ(logs.count("send failed — stopping stream"), 1u);
    EXPECT_TRUE(logs.saw("send_sealed: "));
    EXPECT_EQ(t.frames.sender.send(frame_of(4, Clock::now())), chan::SendStatus::closed);
}

TEST(SendThread, AppliesTheFecCellCappedAtNinety) {
    for (std::uint8_t cell : {std::uint8_t{95}, std::uint8_t{20}}) {
        Thread t;
        Receiver rx;
        auto session = session_to(rx.transport(), 10);
        auto* raw = session.get();
        t.fec->store(cell);
        auto thread = s1::start_send_thread(t.start(std::move(session)));
        ASSERT_TRUE(thread);
        // The cell is applied before each wait for a frame: once this frame
        // is taken, the percentage is in force.
        ASSERT_EQ(t.frames.sender.send(frame_of(4, Clock::now())), chan::SendStatus::sent);
        ASSERT_EQ(t.frames.sender.send(frame_of(4, Clock::now())), chan::SendStatus::sent);
        t.frames.sender.reset();
        thread->join();
        (void)raw;  // destroyed with the thread; its percentage shows on the wire
        // 4 data shards: at 90 % → 4 recovery; at 20 % → 1 (⌈0.8⌉).
        const std::size_t per_frame = cell == 95 ? 8 : 5;
        EXPECT_EQ(rx.wait_for(2 * per_frame).size(), 2 * per_frame) << int{cell};
    }
}

TEST(SendThread, ReportsEveryTwoSecondsToThePerfLineAndAnArmedRecorder) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("sx-send-stats-" + std::to_string(::getpid()));
    auto recorder = stats_recorder::StatsRecorder::create(dir);
    (void)recorder->start_capture();
    Thread t;
    Receiver rx;
    sxtest::LogCapture logs;
    auto start = t.start(session_to(rx.transport()));
    start.perf = true;
    start.stats.recorder = recorder;
    auto thread = s1::start_send_thread(std::move(start));
    ASSERT_TRUE(thread);
    // Frames until two reports have gone out.
    const auto limit = Clock::now() + 20s;
    std::uint32_t i = 0;
    while (logs.count("perf") < 2 && Clock::now() < limit) {
        auto f = frame_of(i % 10 == 0 ? 120 : 3, Clock::now() + 10ms);
        f.encode_us = 100 + i;
        f.repeat = i % 4 == 0;
        f.timed = true;
        f.cap_us = 7;
        ASSERT_EQ(t.frames.sender.send(std::move(f)), chan::SendStatus::sent);
        ++i;
        std::this_thread::sleep_for(10ms);
    }
    t.frames.sender.reset();
    thread->join();
    ASSERT_GE(logs.count("perf"), 2u);
    bool fields = false;
    for (const auto& l : logs.lines()) {
        if (l.find("perf") != std::string::npos && l.find("tx_mbps") != std::string::npos &&
            l.find("pace_us_max") != std::string::npos &&
            l.find("immediate_frames") != std::string::npos &&
            l.find("paced_frames") != std::string::npos) {
            fields = true;
        }
    }
    EXPECT_TRUE(fields);
    auto live = recorder->live_capture();
    ASSERT_TRUE(live);
    ASSERT_GE(live->samples.size(), 2u);
    const auto& s = live->samples.front();
    ASSERT_EQ(s.stages.size(), 4u);
    EXPECT_EQ(s.stages[0].name, "capture");
    EXPECT_EQ(s.stages[0].p50_us, 7.0f);
    EXPECT_EQ(s.stages[1].name, "submit");
    EXPECT_EQ(s.stages[2].name, "encode");
    EXPECT_EQ(s.stages[3].name, "send");
    EXPECT_GT(s.fps, 0.0f);
    EXPECT_GT(s.repeat_fps, 0.0f);
    EXPECT_GT(s.mbps, 0.0f);
    EXPECT_EQ(s.bitrate_kbps, 20000u);
    // Registered once, for every sample.
    for (const auto& x : live->samples) EXPECT_EQ(x.session_id, s.session_id);
    EXPECT_EQ(live->meta.kind, "native");
    EXPECT_EQ(live->meta.client, "0123456789ab");
    (void)recorder->stop_capture();
    std::filesystem::remove_all(dir);
}

// Forwards to another transport, discarding every `every`-th datagram offered
// (none when 0): a frame's datagrams go out block after block, so every
// block loses its share. The counts outlive the transport.
class Discarding : public sx::Transport {
  public:
    struct Counts {
        std::atomic<std::size_t> offered{0};
        std::atomic<std::size_t> discarded{0};
    };
    Discarding(std::unique_ptr<sx::Transport> inner, std::size_t every,
               std::shared_ptr<Counts> counts)
        : inner_(std::move(inner)), every_(every), counts_(std::move(counts)) {}

    sx::Result<bool> send(sx::Datagram d) override {
        if (discard()) return true;
        return inner_->send(d);
    }
    sx::Result<std::size_t> send_gso(std::span<const sx::Datagram> ds) override {
        kept_.clear();
        for (const auto& d : ds) {
            if (!discard()) kept_.push_back(d);
        }
        auto sent = inner_->send_gso(kept_);
        if (!sent) return sent;
        return ds.size() - (kept_.size() - *sent);
    }
    sx::Result<std::optional<std::vector<std::uint8_t>>> recv() override { return inner_->recv(); }

  private:
    bool discard() {
        const std::size_t n = ++counts_->offered;
        if (every_ == 0 || n % every_ != 0) return false;
        ++counts_->discarded;
        return true;
    }
    std::unique_ptr<sx::Transport> inner_;
    std::size_t every_;
    std::shared_ptr<Counts> counts_;
    std::vector<sx::Datagram> kept_;
};

// A keyframe of more than one full block at the real shard size, sent while
// a loss report has raised the recovery to 50 % and the Welcome said 10 %:
// a client session built from that Welcome, with its limits (4,096 + 410
// shards per block), takes every block and gets the frame byte for byte,
// also when a quarter of each block's datagrams never arrive (more than the
// Welcome's 10 % could repair).
TEST(SendThread, ARaisedRecoveryKeepsBigFramesWithinTheWelcomesBlockLimit) {
    sx::Welcome w;
    for (std::size_t i = 0; i < w.key.size(); ++i) w.key[i] = static_cast<std::uint8_t>(3 * i + 1);
    w.nonce_salt = 0x0BADCAFE;
    ASSERT_EQ(w.recovery_pct, 10);
    const std::size_t shards = 5000;
    std::vector<std::uint8_t> frame(shards * w.shard_payload - 333);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);

    for (const std::size_t every : {std::size_t{0}, std::size_t{4}}) {
        SCOPED_TRACE(::testing::Message() << "discarding 1 in " << every << " datagrams (0: none)");
        sxtest::MediaReceiver media;
        auto client = media.session(w);
        ASSERT_TRUE(client);
        ASSERT_EQ(client->limits().max_total_shards, 4506u);
        auto wire = std::make_shared<Discarding::Counts>();
        auto host = sx::Session::create(
            w.to_config(sx::Role::Host),
            std::make_unique<Discarding>(Receiver::transport_to(media.port()), every, wire));
        ASSERT_TRUE(host);

        Thread t;
        t.fec->store(s1::adaptive_fec_pct(350'000));
        ASSERT_EQ(t.fec->load(), 50);
        auto thread = s1::start_send_thread(t.start(std::move(*host)));
        ASSERT_TRUE(thread);
        s1::FrameMsg f;
        f.data = frame;
        f.deadline = Clock::now() + 2s;  // paced over most of two seconds
        f.timestamp_ns = 77;
        f.flags = 5;
        ASSERT_EQ(t.frames.sender.send(std::move(f)), chan::SendStatus::sent);

        // At 50 % every block carries half as many recovery shards as data
        // shards (at 10 % the frame would be 5,500 datagrams).
        const std::size_t wanted = shards * 3 / 2;
        std::optional<sx::ReassembledFrame> got;
        std::uint64_t refused = 0;  // before the frame completed (later ones are late, not refused)
        const auto limit = Clock::now() + 60s;
        while (!got && Clock::now() < limit) {
            auto r = client->poll_frame();
            if (r) {
                got = std::move(*r);
                refused = client->stats().packets_dropped.load();
            } else if (wire->offered.load() == wanted &&
                       client->stats().datagrams_received.load() >=
                           wanted - wire->discarded.load()) {
                break;  // everything arrived, and no frame
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        t.frames.sender.reset();
        thread->join();
        EXPECT_EQ(wire->offered.load(), wanted);
        ASSERT_TRUE(got) << "the frame never completed; packets refused: "
                         << client->stats().packets_dropped.load();
        EXPECT_EQ(refused, 0u);
        EXPECT_EQ(got->timestamp, 77u);
        EXPECT_EQ(got->frame_flags, 5u);
        EXPECT_TRUE(got->data == frame) << "the frame's bytes differ";
        if (every != 0) {
            EXPECT_GE(wire->discarded.load(), wanted / every);
            EXPECT_GT(client->stats().shards_repaired.load(), 0u);
        }
    }
}

TEST(LinkProbe, FillerSizes) {
    struct Case {
        std::uint32_t kbps;
        std::size_t bytes;
    };
    const Case cases[] = {
        {1'000, 1'200}, {10'000, 5'208}, {100'000, 16'384}, {2'304, 1'200}, {2'400, 1'250}};
    for (const auto& c : cases) EXPECT_EQ(s1::probe_filler_size(c.kbps), c.bytes) << c.kbps;
}

TEST(LinkProbe, ZeroRequestsGiveAZeroResultWithoutALine) {
    Receiver rx;
    auto session = session_to(rx.transport());
    std::atomic<bool> stop{false};
    sxtest::LogCapture logs;
    for (auto req : {sx::ProbeRequest{0, 1000}, sx::ProbeRequest{1000, 0}}) {
        EXPECT_EQ(s1::run_probe_burst(*session, stop, req), sx::ProbeResult{});
    }
    EXPECT_FALSE(logs.saw("speed-test probe burst complete"));
}

TEST(LinkProbe, ABurstsCountsMatchWhatAReceiverGets) {
    Receiver rx;
    auto session = session_to(rx.transport(), 10);
    std::atomic<bool> stop{false};
    sxtest::LogCapture logs;
    const auto r = s1::run_probe_burst(*session, stop, {10'000, 200});
    ASSERT_GT(r.au_count, 0u);
    EXPECT_EQ(r.bytes_sent, std::uint64_t{r.au_count} * 5'208);
    EXPECT_GE(r.duration_ms, 200u);
    // 5,208 bytes = 4 data shards + 1 recovery shard each.
    EXPECT_EQ(r.wire_packets_sent + r.send_dropped, r.au_count * 5u);
    EXPECT_EQ(r.send_dropped, 0u);
    EXPECT_EQ(rx.wait_for(r.wire_packets_sent).size(), r.wire_packets_sent);
    // About rate × time: 1,250,000 bytes/s for 0.2 s, give or take a filler.
    EXPECT_LE(r.bytes_sent, 1'250'000u * r.duration_ms / 1000 + 5'208);
    EXPECT_EQ(logs.count("speed-test probe burst complete"), 1u);
    EXPECT_TRUE(logs.saw("wire_offered"));
}

// Every result sent before the sending side closed, in order.
template <class Receiver>
std::vector<sx::ProbeResult> all_results(Receiver& receiver) {
    boost::asio::io_context io;
    std::vector<sx::ProbeResult> got;
    std::function<void(std::optional<sx::ProbeResult>)> next;
    next = [&](std::optional<sx::ProbeResult> r) {
        if (!r) return;
        got.push_back(*r);
        receiver.async_recv(boost::asio::bind_executor(io, next));
    };
    receiver.async_recv(boost::asio::bind_executor(io, next));
    io.run();
    return got;
}

TEST(LinkProbe, CapsStopAndQueuedRequestsInOrder) {
    Receiver rx;
    auto session = session_to(rx.transport());
    std::atomic<bool> stop{true};
    sxtest::LogCapture logs;
    // Stopped: the burst ends at once; the target is capped in the line.
    const auto stopped = s1::run_probe_burst(*session, stop, {20'000'000, 10'000});
    EXPECT_EQ(stopped.au_count, 0u);
    EXPECT_LT(stopped.duration_ms, 1000u);
    EXPECT_TRUE(logs.saw("10000000"));
    stop = false;

    auto probes = chan::bounded<sx::ProbeRequest>(s1::kProbeRequestQueue);
    auto results = async_queue::make<sx::ProbeResult>();
    // Long enough that a thread not scheduled for a while still sends: the
    // pacing holds the first filler back until the rate allows it.
    ASSERT_EQ(probes.sender.try_send({10'000, 200}), chan::SendStatus::sent);
    ASSERT_EQ(probes.sender.try_send({0, 0}), chan::SendStatus::sent);
    s1::service_probes(*session, stop, probes.receiver, results.sender, true);
    EXPECT_EQ(probes.receiver.size(), 0u);
    results.sender.reset();
    // Two results, in order: a real burst, then the zero one.
    const auto got = all_results(results.receiver);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GT(got[0].au_count, 0u);
    EXPECT_EQ(got[1], sx::ProbeResult{});
}

// A peer that never punched gets zero results and no burst: its address is
// only what it reported, and may be someone else's.
TEST(LinkProbe, NoBurstsWithoutAPunch) {
    Receiver rx;
    auto session = session_to(rx.transport());
    std::atomic<bool> stop{false};
    auto probes = chan::bounded<sx::ProbeRequest>(s1::kProbeRequestQueue);
    auto results = async_queue::make<sx::ProbeResult>();
    ASSERT_EQ(probes.sender.try_send({100'000, 200}), chan::SendStatus::sent);
    ASSERT_EQ(probes.sender.try_send({1'000, 30}), chan::SendStatus::sent);
    s1::service_probes(*session, stop, probes.receiver, results.sender, false);
    EXPECT_EQ(probes.receiver.size(), 0u);
    EXPECT_EQ(session->stats().datagrams_sealed.load(), 0u);
    results.sender.reset();
    const auto got = all_results(results.receiver);
    EXPECT_EQ(got, (std::vector<sx::ProbeResult>{sx::ProbeResult{}, sx::ProbeResult{}}));
}

}  // namespace
