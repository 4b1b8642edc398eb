// The send thread on a rate-limited link, in a private network namespace of
// its own: the host's media socket sends over a veth pair to a client
// session in a second namespace, and a token bucket (tc tbf) on the host's
// end lets through less than the stream offers. Overloading frames first,
// then light ones.
//
// How the kernel tells a UDP sender about the link's limit depends on the
// bucket's queue:
// - a short queue drops at the queueing discipline; the kernel turns that
//   drop into ENOBUFS and, on a socket without IP_RECVERR, swallows it
//   (counting it in the Udp SndbufErrors counter): the send succeeds, the
//   host cannot count the loss and only the client sees it;
// - a queue longer than the socket's send buffer holds the datagrams until
//   the buffer is full; the non-blocking send then takes fewer than offered
//   (EAGAIN) and the host counts the rest as send-dropped.
// Either way the stream goes on and the light frames after the overload
// arrive whole.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "env_guard.hpp"
#include "log_capture.hpp"
#include "netns_support.hpp"
#include "process.hpp"
#include "stats_recorder/stats_recorder.hpp"
#include "strevalix/session.hpp"
#include "strevalix/transport.hpp"
#include "strevalix1/send_thread.hpp"

namespace {

using namespace strevalix_host;
using namespace std::chrono_literals;
namespace s1 = strevalix_host::strevalix1;
namespace sx = strevalix;
using Clock = std::chrono::steady_clock;

constexpr const char* kHostIp = "10.77.0.1";
constexpr const char* kClientIp = "10.77.0.2";
constexpr const char* kHostLink = "sxlim0";
constexpr const char* kClientLink = "sxlim1";

// Runs an administration command; its error text when it fails.
std::optional<std::string> admin(const std::vector<std::string>& argv) {
    const auto r = sxtest::run(argv, sxtest::current_env(), 30s);
    if (r.status == 0) return std::nullopt;
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    return cmd + "→ " + std::to_string(r.status) + ": " + r.err;
}

std::uint64_t udp_counter(const std::string& counter);

// A second network namespace, made by a thread of this process and held by
// a descriptor: the far end of the veth pair and the client's socket live
// in it.
class PeerNamespace {
  public:
    PeerNamespace() {
        std::thread([this] {
            if (::unshare(CLONE_NEWNET) != 0) return;
            fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }).join();
    }
    ~PeerNamespace() {
        if (fd_ >= 0) ::close(fd_);
    }
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    bool made() const { return fd_ >= 0; }
    // The namespace as `ip … netns` and `nsenter --net=` take it.
    std::string path() const {
        return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
    }
    // A UDP socket inside the namespace (made on a thread that joins it).
    int udp_socket() const {
        int s = -1;
        std::thread([&] {
            if (::setns(fd_, CLONE_NEWNET) != 0) return;
            s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }).join();
        return s;
    }

    // The Udp RcvbufErrors counter of the namespace: datagrams a full
    // receive buffer dropped.
    std::uint64_t udp_rcvbuf_errors() const {
        std::uint64_t n = 0;
        std::thread([&] {
            if (::setns(fd_, CLONE_NEWNET) == 0) n = udp_counter("RcvbufErrors");
        }).join();
        return n;
    }

  private:
    int fd_ = -1;
};

sockaddr_in address(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

std::uint16_t bind_to(int fd, const char* ip) {
    auto a = address(ip, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The veth pair from this namespace (kHostIp) to the peer (kClientIp),
// removed with its peer end when this goes.
class Veth {
  public:
    explicit Veth(const PeerNamespace& peer) {
        const auto ip = s1test::sbin_tool("ip");
        const auto nsenter = s1test::sbin_tool("nsenter");
        if (!ip || !nsenter) {
            error_ = "ip or nsenter is missing";
            return;
        }
        ip_ = *ip;
        error_ =
            admin({ip_, "link", "add", kHostLink, "type", "veth", "peer", "name", kClientLink});
        if (error_) return;
        made_ = true;
        // Only the stream crosses the bucket: no IPv6 neighbour or router
        // messages beside it.
        std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + kHostLink + "/disable_ipv6") << "1";
        const std::string ns = peer.path();
        const std::string host_net = std::string(kHostIp) + "/24";
        const std::string client_net = std::string(kClientIp) + "/24";
        const std::vector<std::vector<std::string>> steps = {
            {ip_, "link", "set", kClientLink, "netns", ns},
            {ip_, "addr", "add", host_net, "dev", kHostLink},
            {ip_, "link", "set", kHostLink, "up"},
            {*nsenter, "--net=" + ns, ip_, "addr", "add", client_net, "dev", kClientLink},
            {*nsenter, "--net=" + ns, ip_, "link", "set", kClientLink, "up"},
        };
        for (const auto& step : steps) {
            if ((error_ = admin(step))) return;
        }
    }
    ~Veth() {
        if (made_) (void)admin({ip_, "link", "del", kHostLink});
    }
    Veth(const Veth&) = delete;
    Veth& operator=(const Veth&) = delete;

    const std::optional<std::string>& error() const { return error_; }

  private:
    std::string ip_;
    bool made_ = false;
    std::optional<std::string> error_;
};

// What `tc -s qdisc show` says of the bucket on the host's end.
struct QdiscCounts {
    std::uint64_t sent_packets = 0;
    std::uint64_t dropped = 0;
};

std::optional<QdiscCounts> qdisc_counts(const std::string& tc) {
    const auto r =
        sxtest::run({tc, "-s", "qdisc", "show", "dev", kHostLink}, sxtest::current_env(), 30s);
    std::smatch m;
    static const std::regex sent(R"(Sent \d+ bytes (\d+) pkt \(dropped (\d+))");
    if (r.status != 0 || !std::regex_search(r.out, m, sent)) return std::nullopt;
    return QdiscCounts{std::stoull(m[1]), std::stoull(m[2])};
}

// A counter of the Udp line of /proc/…/net/snmp (the namespace of the
// thread that reads it).
std::uint64_t udp_counter(const std::string& counter) {
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names, values, line;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        if (names.empty()) {
            names = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
        if (name == counter) return std::stoull(value);
    }
    return 0;
}

// The Udp SndbufErrors counter of this namespace: sends that the kernel
// failed with ENOBUFS and reported as done to a socket without IP_RECVERR.
std::uint64_t udp_sndbuf_errors() {
    return udp_counter("SndbufErrors");
}

// Shard payload 1,336: every sealed datagram is 1,400 bytes.
sx::Config media_config(sx::Role role) {
    sx::Config c;
    for (int i = 0; i < 16; ++i) c.key[i] = static_cast<std::uint8_t>(i + 3);
    c.shard_payload = 1336;
    c.max_frame_bytes = 16u << 20;
    c.nonce_salt = 0x7070;
    c.max_data_per_block = 4096;
    c.recovery_pct = 10;
    c.gf16 = 1;
    c.role = role;
    c.encrypt = 1;
    return c;
}

std::vector<std::uint8_t> frame_bytes(std::uint32_t index, std::size_t size) {
    std::vector<std::uint8_t> f(size);
    for (std::size_t k = 0; k < size; ++k) f[k] = static_cast<std::uint8_t>(index * 7 + k);
    return f;
}

// The client's session in the peer namespace, polled on a thread of its
// own; every frame is checked against what was sent.
class Client {
  public:
    explicit Client(std::unique_ptr<sx::Session> session) : session_(std::move(session)) {
        thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    ~Client() { thread_.request_stop(); }

    // The indexes of the frames that arrived, in arrival order.
    std::vector<std::uint32_t> frames() {
        std::lock_guard lock(mu_);
        return frames_;
    }
    std::vector<std::string> problems() {
        std::lock_guard lock(mu_);
        return problems_;
    }
    const sx::SessionStats& stats() const { return session_->stats(); }

    bool got(std::uint32_t index) {
        auto f = frames();
        return std::find(f.begin(), f.end(), index) != f.end();
    }
    // Waits until nothing more has come for a while.
    void wait_quiet() {
        std::uint64_t seen = stats().datagrams_received.load();
        for (int quiet = 0; quiet < 5;) {
            std::this_thread::sleep_for(100ms);
            const std::uint64_t now = stats().datagrams_received.load();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
    }

  private:
    void run(std::stop_token st) {
        while (!st.stop_requested()) {
            auto f = session_->poll_frame();
            if (!f) {
                if (f.error().kind() != sx::StrevalixError::Kind::NoFrame) {
                    std::lock_guard lock(mu_);
                    problems_.push_back(f.error().to_string());
                }
                std::this_thread::sleep_for(1ms);
                continue;
            }
            const auto index = static_cast<std::uint32_t>(f->timestamp);
            std::lock_guard lock(mu_);
            if (f->data != frame_bytes(index, f->data.size())) {
                problems_.push_back("frame " + std::to_string(index) + " arrived altered");
            }
            frames_.push_back(index);
        }
    }

    std::unique_ptr<sx::Session> session_;
    std::mutex mu_;
    std::vector<std::uint32_t> frames_;
    std::vector<std::string> problems_;
    std::jthread thread_;
};

std::optional<std::uint64_t> last_perf_total(sxtest::LogCapture& logs) {
    static const std::regex total(R"(send_dropped_total=(\d+))");
    std::optional<std::uint64_t> last;
    for (const auto& l : logs.lines()) {
        std::smatch m;
        if (l.find("perf") != std::string::npos && std::regex_search(l, m, total)) {
            last = std::stoull(m[1]);
        }
    }
    return last;
}

// The media plane across the veth pair: the client's socket in the peer
// namespace punches the host's, whose media socket then connects to it as
// a session's does. The host's session is left for the send thread.
struct MediaEnds {
    std::unique_ptr<sx::Session> host;
    std::unique_ptr<Client> client;
    int host_sndbuf = 0;  // what the host's socket got of its buffer request
};

void connect_ends(const PeerNamespace& peer, MediaEnds& ends) {
    const int host_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::uint16_t host_port = bind_to(host_fd, kHostIp);
    ASSERT_NE(host_port, 0);
    const int client_fd = peer.udp_socket();
    ASSERT_GE(client_fd, 0);
    auto client_transport = std::make_unique<sx::UdpTransport>(client_fd);
    const std::uint16_t client_port = bind_to(client_fd, kClientIp);
    ASSERT_NE(client_port, 0);
    // Room for the whole stream (some 17,000 datagrams of 1,400 bytes, each
    // charged with its buffer's overhead): a client that the machine gives
    // little time still reads every datagram the link delivered, late.
    int big = 64 << 20;
    (void)::setsockopt(client_fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    const auto to_host = address(kHostIp, host_port);
    ASSERT_EQ(::connect(client_fd, reinterpret_cast<const sockaddr*>(&to_host), sizeof to_host), 0);
    ASSERT_EQ(::send(client_fd, "SXpunch1", 8, 0), 8);
    ::fcntl(client_fd, F_SETFL, ::fcntl(client_fd, F_GETFL) | O_NONBLOCK);

    auto punched = sx::UdpTransport::connect_via_punch(
        host_fd, std::string(kClientIp) + ":" + std::to_string(client_port), 5s);
    ASSERT_TRUE(punched) << punched.error().to_string();
    ASSERT_TRUE(punched->second) << "the punch never crossed the veth pair";
    socklen_t len = sizeof ends.host_sndbuf;
    ASSERT_EQ(::getsockopt(punched->first->fd(), SOL_SOCKET, SO_SNDBUF, &ends.host_sndbuf, &len),
              0);
    auto host = sx::Session::create(media_config(sx::Role::Host), std::move(punched->first));
    ASSERT_TRUE(host) << host.error().to_string();
    auto client = sx::Session::create(media_config(sx::Role::Client), std::move(client_transport));
    ASSERT_TRUE(client) << client.error().to_string();
    ends.host = std::move(*host);
    ends.client = std::make_unique<Client>(std::move(*client));
}

// What the stream came to.
struct Outcome {
    std::uint64_t sealed = 0;
    std::uint64_t unsent = 0;
    std::uint64_t sampled_send_dropped = 0;  // summed over the statistics samples
    std::optional<std::uint64_t> perf_send_dropped;
    bool send_failed = false;
};

// 12 Mbit/s: about 1,070 datagrams a second. The overload offers 300 KB
// frames at 30 Hz (9 MB/s), the light phase 8 KB frames.
constexpr std::uint32_t kRateKbit = 12'000;
constexpr std::uint32_t kHz = 30;
constexpr std::uint32_t kHeavyFrames = 75;
constexpr std::uint32_t kLightFrames = 90;
constexpr std::uint32_t kFrames = kHeavyFrames + kLightFrames;
constexpr std::size_t kHeavyBytes = 300'000;
constexpr std::size_t kLightBytes = 8'000;

// Runs the send thread with the host's session, reporting to an armed
// recorder and the perf line, fed as the stream loop feeds it; ends it once
// the client has the last frame and nothing more comes.
void stream_frames(std::unique_ptr<sx::Session> host, Client& client, Outcome& out) {
    sxtest::TempDir captures;
    auto recorder = stats_recorder::StatsRecorder::create(captures.path());
    (void)recorder->start_capture();
    sxtest::LogCapture logs;
    const sx::SessionStats& stats = host->stats();
    auto frames = chan::bounded<s1::FrameMsg>(s1::kFrameQueue);
    auto probes = chan::bounded<sx::ProbeRequest>(s1::kProbeRequestQueue);
    auto results = async_queue::make<sx::ProbeResult>();
    s1::SendStart start;
    start.session = std::move(host);
    start.frames = std::move(frames.receiver);
    start.probe_requests = std::move(probes.receiver);
    start.probe_results = std::move(results.sender);
    start.stop = std::make_shared<std::atomic<bool>>(false);
    start.fec = std::make_shared<std::atomic<std::uint8_t>>(10);
    start.stats = s1::SendStats{"link client", recorder, "hevc", 1280, 720, kHz, 20'000};
    start.perf = true;
    auto stop = start.stop;
    auto thread = s1::start_send_thread(std::move(start));
    ASSERT_TRUE(thread);
    // An assertion that leaves early stops the thread before its join.
    struct StopOnExit {
        std::shared_ptr<std::atomic<bool>> flag;
        ~StopOnExit() { flag->store(true); }
    } stop_on_exit{stop};

    // Fed as the stream loop feeds the send thread: one frame a slot, each
    // due by the next slot. A send thread that falls behind fills the queue
    // and holds the feeding up; a frame handed over late re-anchors the
    // clock rather than bursting the frames after it to catch up, so
    // however slowly the overload went (a sanitizer build, a busy machine),
    // the light frames come at the stream's pace, which the link carries.
    const auto slot = std::chrono::nanoseconds(1'000'000'000 / kHz);
    auto pacing = Clock::now();
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        pacing += slot;
        s1::FrameMsg f;
        f.data = frame_bytes(i, i < kHeavyFrames ? kHeavyBytes : kLightBytes);
        f.deadline = pacing;
        f.timestamp_ns = i;
        f.flags = i == 0 ? 5 : 1;
        ASSERT_EQ(frames.sender.send(std::move(f)), chan::SendStatus::sent)
            << "the send thread ended at frame " << i;
        const auto now = Clock::now();
        if (pacing > now) {
            std::this_thread::sleep_until(pacing);
        } else {
            pacing = now;
        }
    }
    // The light frames come through once the queue in front of them has
    // drained.
    EXPECT_TRUE(sxtest::wait_until([&] { return client.got(kFrames - 1); }, 60s))
        << "the last frame never arrived";
    client.wait_quiet();
    out.sealed = stats.datagrams_sealed.load();
    out.unsent = stats.datagrams_unsent.load();
    frames.sender.reset();
    thread->join();

    out.send_failed = logs.saw("send failed");
    out.perf_send_dropped = last_perf_total(logs);
    const auto live = recorder->live_capture();
    ASSERT_TRUE(live);
    ASSERT_FALSE(live->samples.empty());
    for (const auto& s : live->samples) out.sampled_send_dropped += s.send_dropped;
}

struct Case {
    const char* name;
    // The bucket's queue: a few milliseconds of the link, or more than the
    // host socket's send buffer holds.
    bool long_queue;
};

TEST(RateLimitedLink, OverloadLosesFramesAndTheStreamGoesOn) {
    if (!s1test::loopback_only_netns()) {
        GTEST_SKIP() << "runs only in a network namespace with nothing but loopback";
    }
    const auto tc = s1test::sbin_tool("tc");
    if (!tc) GTEST_SKIP() << "tc is missing";
    for (const Case& c : {Case{"short queue", false}, Case{"long queue", true}}) {
        SCOPED_TRACE(c.name);
        PeerNamespace peer;
        if (!peer.made()) GTEST_SKIP() << "cannot make a second network namespace";
        Veth veth(peer);
        if (veth.error()) GTEST_SKIP() << "no veth pair: " << *veth.error();
        MediaEnds ends;
        ASSERT_NO_FATAL_FAILURE(connect_ends(peer, ends));
        const std::uint64_t limit = c.long_queue ? 2 * std::uint64_t(ends.host_sndbuf) : 24'000;
        if (auto e = admin({*tc, "qdisc", "add", "dev", kHostLink, "root", "tbf", "rate",
                            std::to_string(kRateKbit) + "kbit", "burst", "32kb", "limit",
                            std::to_string(limit)})) {
            GTEST_SKIP() << "no token bucket: " << *e;
        }
        const std::uint64_t sndbuf_errors_before = udp_sndbuf_errors();
        Outcome out;
        ASSERT_NO_FATAL_FAILURE(stream_frames(std::move(ends.host), *ends.client, out));
        const auto bucket = qdisc_counts(*tc);
        ASSERT_TRUE(bucket) << "tc -s qdisc shows no counts";
        const std::uint64_t hidden = udp_sndbuf_errors() - sndbuf_errors_before;
        // The client read everything the link delivered, however slowly it
        // ran: the counts below compare the link with the host alone.
        EXPECT_EQ(peer.udp_rcvbuf_errors(), 0u) << "the client's receive buffer overflowed";
        const auto got = ends.client->frames();
        const std::uint64_t received = ends.client->stats().datagrams_received.load();
        RecordProperty(c.long_queue ? "long_queue" : "short_queue",
                       "sealed " + std::to_string(out.sealed) + " unsent " +
                           std::to_string(out.unsent) + " qdisc dropped " +
                           std::to_string(bucket->dropped) + " received " +
                           std::to_string(received) + " SndbufErrors " + std::to_string(hidden));

        // The stream went on: no send error, the client's session whole,
        // frames in order, and every light frame of the last second there.
        EXPECT_FALSE(out.send_failed) << "the link's limit ended the stream";
        const auto problems = ends.client->problems();
        EXPECT_TRUE(problems.empty()) << problems.front();
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a frame came twice";
        for (std::uint32_t i = kFrames - kHz; i < kFrames; ++i) {
            EXPECT_TRUE(std::binary_search(got.begin(), got.end(), i)) << "frame " << i;
        }
        // The overload lost frames, and everything crossed the bucket.
        const auto heavy_got = std::lower_bound(got.begin(), got.end(), kHeavyFrames) - got.begin();
        EXPECT_LT(heavy_got, kHeavyFrames) << "the link took the whole overload";
        EXPECT_GE(bucket->sent_packets, received);
        // The statistics windows and the perf line never report more than
        // the session counted.
        ASSERT_TRUE(out.perf_send_dropped) << "no perf line";
        EXPECT_LE(out.sampled_send_dropped, out.unsent);
        EXPECT_LE(*out.perf_send_dropped, out.unsent);
        if (c.long_queue) {
            // The bucket queued everything the socket took, and the full
            // send buffer refused the rest, counted as send-dropped. The
            // kernel's counter has the refused sends too (one for each call
            // the full buffer cut short).
            EXPECT_EQ(bucket->dropped, 0u);
            EXPECT_GT(out.unsent, 0u);
            EXPECT_GT(out.sampled_send_dropped, 0u) << "no sample counted a send-drop";
            EXPECT_GT(*out.perf_send_dropped, 0u);
            EXPECT_EQ(received, out.sealed - out.unsent) << "a datagram the socket took was lost";
            EXPECT_GT(hidden, 0u);
            EXPECT_LE(hidden, out.unsent);
        } else {
            // The bucket dropped; the kernel told the socket nothing (the
            // drops show only in SndbufErrors) and the host counted none.
            EXPECT_GT(bucket->dropped, 0u);
            EXPECT_EQ(hidden, bucket->dropped);
            EXPECT_EQ(out.unsent, 0u) << "a send reported the bucket's drop";
            EXPECT_EQ(received + bucket->dropped, out.sealed);
        }
    }
}

}  // namespace
