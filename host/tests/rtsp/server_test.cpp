// The RTSP server on 0.0.0.0:48010 in this test's network namespace: raw
// sockets for limits and misbehaving clients, libcurl's RTSP client for a
// Moonlight-like set-up, and the curl tool.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gamestream/rtsp/server.hpp"
#include "log_capture.hpp"
#include "process.hpp"
#include "recorded_starts.hpp"
#include "rtsp_reply.hpp"
#include "sealed_peer.hpp"
#include "unbounded_peer_log.hpp"
#include "util/unique_fd.hpp"

namespace {

using namespace strevalix_host;
using namespace std::chrono_literals;
using sxtest::parse_reply;
using Clock = std::chrono::steady_clock;

const char* const CLIENT_IP = "127.0.0.1";
const char* const OTHER_IP = "127.0.0.2";

// One server for the whole process: its accept thread never ends. Idle
// connections are held for 15 s, so that the tests of the slot table never
// race the deadline; the host's own 2 s is tried end to end.
struct Server {
    std::shared_ptr<AppState> app = std::make_shared<AppState>();
    std::shared_ptr<sxtest::RecordedStarts> rec = std::make_shared<sxtest::RecordedStarts>();
    bool started = false;
};

Server& server() {
    static Server* s = [] {
        auto* made = new Server;
        // The cases share the server: none may spend the next one's share
        // of the log.
        made->app->peer_log = sxtest::unbounded_peer_log();
        made->started =
            rtsp::spawn(made->app, sxtest::recording_starters(made->rec), 15s).has_value();
        return made;
    }();
    return *s;
}

UniqueFd connect_from(const char* local_ip) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, local_ip, &local.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(rtsp::RTSP_PORT);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct Received {
    std::string bytes;
    bool closed = false;  // the server closed (or reset) the connection
    bool reset = false;   // it reset it: it closed with bytes of ours unread
};

// What arrives until the server closes or `wait` passes.
Received receive(int fd, std::chrono::milliseconds wait = 20s) {
    Received r;
    const auto deadline = Clock::now() + wait;
    char buf[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closed = true;
            r.reset = n < 0 && errno == ECONNRESET;
            break;
        }
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return r;
}

Received round_trip(std::string_view request, const char* from = CLIENT_IP) {
    const UniqueFd fd = connect_from(from);
    send_all(fd.get(), request);
    return receive(fd.get());
}

class RtspServerTest : public ::testing::Test {
  protected:
    Server& s = server();

    void SetUp() override {
        ASSERT_TRUE(s.started);
        ASSERT_TRUE(sxtest::wait_until([] { return rtsp::active_connections() == 0; }, 20s));
        {
            std::lock_guard lock(s.app->launch_session.mutex);
            s.app->launch_session.value.reset();
        }
        {
            std::lock_guard lock(s.app->negotiated_stream.mutex);
            s.app->negotiated_stream.value.reset();
        }
        {
            std::lock_guard lock(s.app->negotiated_audio.mutex);
            s.app->negotiated_audio.value = AudioParams{};
        }
        s.app->video_running = false;
        s.app->audio_running = false;
        s.rec->clear();
    }

    std::uint8_t announced_channels() {
        std::lock_guard lock(s.app->negotiated_audio.mutex);
        return s.app->negotiated_audio.value.channels;
    }

    void launch_from(const char* ip, bool sealed_rtsp = false, std::uint8_t key_fill = 0x11) {
        LaunchSession l;
        l.rikey.fill(key_fill);
        l.sealed_rtsp = sealed_rtsp;
        l.rikeyid = 99;
        l.appid = 1;
        l.client_ip = boost::asio::ip::make_address(ip);
        ASSERT_TRUE(draw_stream_secrets(l));
        std::lock_guard lock(s.app->launch_session.mutex);
        s.app->launch_session.value = l;
    }
};

std::string head_of_size(std::size_t size) {
    std::string head = "OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 2\r\nX-Pad: ";
    head.append(size - head.size(), 'p');
    return head;
}

TEST_F(RtspServerTest, OneRequestPerConnectionWithinTheLimits) {
    const std::string cl = "DESCRIBE rtsp://h RTSP/1.0\r\nCSeq: 5\r\nContent-Length: ";
    struct Case {
        const char* name;
        std::string bytes;
        bool half_close;      // the client ends its side after sending
        const char* status;   // nullptr: closed without a reply
        const char* warning;  // "" when no warning
    };
    const Case cases[] = {
        {"header 16384", head_of_size(16384) + "\r\n\r\n", false, "200 OK", ""},
        {"header 16385", head_of_size(16385) + "\r\n\r\n", false, nullptr,
         "RTSP headers exceed limit"},
        {"body 65536", cl + "65536\r\n\r\n" + std::string(65536, 'x'), false, "200 OK", ""},
        {"body 65537", cl + "65537\r\n\r\n" + std::string(65537, 'x'), false, nullptr,
         "RTSP Content-Length 65537 exceeds limit"},
        {"length abc", cl + "abc\r\n\r\n", false, "200 OK", ""},
        {"no cseq", "OPTIONS rtsp://h RTSP/1.0\r\n\r\n", false, "200 OK", ""},
        {"bare LF", "OPTIONS rtsp://h RTSP/1.0\nCSeq: 1\n\n", true, nullptr, ""},
        {"early close", "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n", true, nullptr, ""},
        {"body cut short", cl + "10\r\n\r\nabc", true, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sxtest::LogCapture logs;
        const UniqueFd fd = connect_from(CLIENT_IP);
        send_all(fd.get(), c.bytes);
        if (c.half_close) ::shutdown(fd.get(), SHUT_WR);
        const Received got = receive(fd.get());
        EXPECT_TRUE(got.closed);
        if (c.status) {
            const auto reply = parse_reply(got.bytes);
            EXPECT_EQ(reply.status, c.status) << got.bytes.substr(0, 200);
        } else {
            EXPECT_EQ(got.bytes, "");
        }
        ASSERT_TRUE(sxtest::wait_until([] { return rtsp::active_connections() == 0; }, 10s));
        const std::size_t warned = logs.count("RTSP connection ended");
        if (std::string(c.warning).empty()) {
            EXPECT_EQ(warned, 0U);
        } else {
            EXPECT_EQ(warned, 1U);
            EXPECT_EQ(logs.count(std::string("error=") + c.warning), 1U);
        }
    }
}

TEST_F(RtspServerTest, RepliesEchoTheRequest) {
    sxtest::LogCapture logs;
    const auto no_cseq = parse_reply(round_trip("OPTIONS rtsp://h RTSP/1.0\r\n\r\n").bytes);
    EXPECT_EQ(no_cseq.header("CSeq"), "0");
    const auto any_case = parse_reply(round_trip("OPTIONS * RTSP/1.0\r\ncSeQ:  41 \r\n\r\n").bytes);
    EXPECT_EQ(any_case.header("CSeq"), "41");
    // A CSeq holding a lone CR or LF is answered as one without CSeq; the
    // line it carries never reaches the reply.
    for (const char* cseq : {"5\nX-Evil: 1", "5\rX-Evil: 1"}) {
        const Received got =
            round_trip(std::string("OPTIONS * RTSP/1.0\r\nCSeq: ") + cseq + "\r\n\r\n");
        EXPECT_EQ(parse_reply(got.bytes).header("CSeq"), "0");
        EXPECT_EQ(got.bytes.find("X-Evil"), std::string::npos) << got.bytes;
    }
    // Two requests in one write: the first is answered, then the server
    // closes.
    const Received two =
        round_trip("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nDESCRIBE * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_TRUE(two.closed);
    EXPECT_EQ(parse_reply(two.bytes).header("CSeq"), "1");
    EXPECT_EQ(two.bytes.find("CSeq: 2"), std::string::npos);
    // The summary line of a request with a body.
    round_trip("FOO rtsp://h RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 8\r\n\r\na=b\r\nc=d");
    EXPECT_EQ(logs.count("RTSP FOO rtsp://h RTSP/1.0 | CSeq: 3 | Content-Length: 8 | body: "
                         "a=b | c=d method=FOO cseq=3"),
              1U);
    EXPECT_EQ(logs.count("RTSP OPTIONS * RTSP/1.0 | CSeq: 1 |  method=OPTIONS cseq=1"), 1U);
}

// A dropped connection is closed by the server before any reply.
void expect_dropped(const UniqueFd& fd) {
    send_all(fd.get(), "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n");
    const Received got = receive(fd.get(), 10s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
}

// An idle connection the server still holds answers once asked.
void expect_served(const UniqueFd& fd) {
    send_all(fd.get(), "OPTIONS * RTSP/1.0\r\nCSeq: 8\r\n\r\n");
    EXPECT_EQ(parse_reply(receive(fd.get()).bytes).status, "200 OK");
}

// Eight idle connections, two from each of four addresses other than the
// client's, in the order they were accepted.
std::vector<UniqueFd> fill_with_strangers() {
    std::vector<UniqueFd> held;
    for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 2; ++i) {
            held.push_back(connect_from(ip));
            const std::size_t n = held.size();
            EXPECT_TRUE(sxtest::wait_until([n] { return rtsp::active_connections() == n; }, 10s));
        }
    }
    return held;
}

const char* const DROPPING = "RTSP: too many concurrent connections — dropping";

// A full server: a newcomer takes the oldest place of the source that holds
// the most, whatever address launched; the places of sources that hold
// fewer stay, however old.
TEST_F(RtspServerTest, AFullServerGivesANewcomerAPlaceOfTheSourceThatHoldsTheMost) {
    launch_from(CLIENT_IP);
    sxtest::LogCapture logs;
    std::vector<UniqueFd> strangers = fill_with_strangers();
    ASSERT_EQ(rtsp::active_connections(), 8U);
    // Each of four sources holds two: the oldest place of all goes.
    const auto first = parse_reply(round_trip("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n").bytes);
    EXPECT_EQ(first.status, "200 OK");
    expect_dropped(strangers[0]);
    // Its answer gave the place back: the next newcomer takes none.
    ASSERT_TRUE(sxtest::wait_until([] { return rtsp::active_connections() == 7; }, 10s));
    const UniqueFd held = connect_from("127.0.0.6");
    ASSERT_TRUE(sxtest::wait_until([] { return rtsp::active_connections() == 8; }, 10s));
    EXPECT_EQ(logs.count(DROPPING), 1U);
    // 127.0.0.2 holds one place now, the oldest; 127.0.0.3 holds two.
    const auto second =
        parse_reply(round_trip("OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n", "127.0.0.7").bytes);
    EXPECT_EQ(second.status, "200 OK");
    expect_dropped(strangers[2]);
    EXPECT_EQ(logs.count(DROPPING), 2U);
    EXPECT_EQ(logs.count("peer=127.0.0.2"), 1U);
    EXPECT_EQ(logs.count("peer=127.0.0.3"), 1U);
    for (const std::size_t i : {1, 3, 4, 5, 6, 7}) expect_served(strangers[i]);
    expect_served(held);
    EXPECT_EQ(logs.count("RTSP connection ended"), 0U);
}

// Eight idle connections from one address, the launching client's or
// another: each new one takes the place of the oldest, so the newest two
// are held and answered. The six that gave their places up read no more:
// what they send is never answered, and each is closed once the connection
// that took its place has its request; the two whose places the held ones
// took are closed with their requests unread.
TEST_F(RtspServerTest, OneAddressHoldsAtMostTwoConnections) {
    launch_from(CLIENT_IP);
    sxtest::LogCapture logs;
    for (const char* ip : {OTHER_IP, CLIENT_IP}) {
        SCOPED_TRACE(ip);
        std::vector<UniqueFd> idle;
        for (int i = 0; i < 8; ++i) idle.push_back(connect_from(ip));
        ASSERT_TRUE(sxtest::wait_until([&] { return logs.count(DROPPING) == 6; }, 10s));
        for (std::size_t i = 0; i < 6; ++i) {
            send_all(idle[i].get(), "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n");
        }
        // Another address is served meanwhile.
        const char* other = std::string(ip) == CLIENT_IP ? OTHER_IP : "127.0.0.3";
        EXPECT_EQ(
            parse_reply(round_trip("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", other).bytes).status,
            "200 OK");
        expect_served(idle[6]);
        expect_served(idle[7]);
        for (std::size_t i = 0; i < 6; ++i) {
            const Received got = receive(idle[i].get(), 10s);
            EXPECT_TRUE(got.closed) << i;
            EXPECT_EQ(got.bytes, "") << i;
            if (i >= 4) EXPECT_TRUE(got.reset) << i << ": its request was read";
        }
        ASSERT_TRUE(sxtest::wait_until([] { return rtsp::active_connections() == 0; }, 10s));
        logs.clear();
    }
}

// While a handler works on a request, its place is never taken: with both
// places of the client's address at work on PLAYs held at the stream start,
// a third connection of the address is refused, another address is served,
// and both PLAYs are answered once their starts go on.
TEST_F(RtspServerTest, APlaceIsNeverTakenWhileItsRequestIsWorkedOn) {
    launch_from(CLIENT_IP);
    const std::string body =
        "a=x-nv-video[0].clientViewportWd:1280 \r\na=x-nv-video[0].clientViewportHt:720 \r\n"
        "a=x-nv-video[0].packetSize:1024 \r\n";
    ASSERT_EQ(parse_reply(round_trip("ANNOUNCE rtsp://h RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body)
                              .bytes)
                  .status,
              "200 OK");
    ASSERT_TRUE(sxtest::wait_until([] { return rtsp::active_connections() == 0; }, 10s));
    sxtest::LogCapture logs;
    s.rec->hold();
    // Let go however the test ends, so that no handler waits on.
    struct LetGo {
        sxtest::RecordedStarts& rec;
        ~LetGo() { rec.let_go(); }
    } let_go{*s.rec};
    std::vector<UniqueFd> plays;
    for (int i = 0; i < 2; ++i) {
        plays.push_back(connect_from(CLIENT_IP));
        send_all(plays.back().get(), "PLAY rtsp://h RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    }
    // One PLAY waits at the video start, the other at the audio start.
    ASSERT_TRUE(sxtest::wait_until([this] { return s.rec->starts_waiting() == 2; }, 20s));
    expect_dropped(connect_from(CLIENT_IP));
    EXPECT_EQ(logs.count("peer=127.0.0.1"), 1U);
    EXPECT_EQ(
        parse_reply(round_trip("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n", OTHER_IP).bytes).status,
        "200 OK");
    s.rec->let_go();
    for (const auto& fd : plays) EXPECT_EQ(parse_reply(receive(fd.get()).bytes).status, "200 OK");
    EXPECT_EQ(s.rec->videos(), 1U);
    EXPECT_EQ(s.rec->audios(), 1U);
    EXPECT_EQ(parse_reply(round_trip("OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n").bytes).status,
              "200 OK");
}

// A connection of the client's address, renewed the instant the host
// closes it.
class RenewedConnections {
  public:
    explicit RenewedConnections(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) fds_.push_back(connect_from(CLIENT_IP));
        thread_ = std::thread([this] { run(); });
    }
    ~RenewedConnections() {
        stop_ = true;
        thread_.join();
    }
    int renewed() const { return renewed_; }

  private:
    void run() {
        while (!stop_) {
            std::vector<pollfd> p;
            for (const auto& fd : fds_) p.push_back({fd.get(), POLLIN, 0});
            if (::poll(p.data(), p.size(), 10) <= 0) continue;
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (p[i].revents == 0) continue;
                fds_[i] = connect_from(CLIENT_IP);
                ++renewed_;
            }
        }
    }
    std::vector<UniqueFd> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> renewed_{0};
    std::thread thread_;
};

// Two idle connections from the client's own address, opened again the
// instant the server closes them, never cost the client a request: a PLAY
// that takes the place of one of them is answered, and so is every PLAY
// after.
TEST_F(RtspServerTest, IdleConnectionsOfTheClientsAddressGiveWayToItsRequests) {
    launch_from(CLIENT_IP);
    sxtest::LogCapture logs;
    int answered = 0;
    int renewed = 0;
    {
        RenewedConnections device(2);
        ASSERT_TRUE(sxtest::wait_until([] { return rtsp::active_connections() == 2; }, 10s));
        for (int i = 0; i < 200; ++i) {
            const auto r =
                parse_reply(round_trip("PLAY rtsp://h RTSP/1.0\r\nCSeq: 2\r\n\r\n").bytes);
            answered += r.status == "200 OK";
        }
        renewed = device.renewed();
    }
    EXPECT_EQ(answered, 200);
    EXPECT_GE(renewed, 1);
    EXPECT_GE(logs.count(DROPPING), 1U);
    // Nothing ended in error but, on a slow machine, the device's idle
    // connections at their deadline.
    EXPECT_EQ(logs.count("RTSP connection ended"),
              logs.count("error=RTSP read: Connection timed out"));
}

const sxtest::RtspKey LAUNCH_KEY = [] {
    sxtest::RtspKey k;
    k.fill(0x11);
    return k;
}();

// The reply to a sealed request, opened; an empty status when nothing came
// or it did not open under `key`.
struct SealedReply {
    Received raw;
    sxtest::RtspReply reply;
    std::uint32_t sequence = 0;
};
SealedReply sealed_round_trip(const std::string& plain, std::uint32_t seq,
                              const sxtest::RtspKey& key = LAUNCH_KEY) {
    SealedReply out;
    out.raw = round_trip(sxtest::seal_request(plain, key, seq));
    if (auto opened = sxtest::open_reply(out.raw.bytes, key, &out.sequence)) {
        out.reply = parse_reply(*opened);
    }
    return out;
}

std::string setup_of(const char* stream, int cseq) {
    return fmt::format(
        "SETUP rtspenc://127.0.0.1:48010/streamid={} RTSP/1.0\r\nCSeq: {}\r\n"
        "X-GS-ClientVersion: 14\r\nHost: 127.0.0.1\r\n"
        "Transport: unicast;X-GS-ClientPort=50000-50001\r\n\r\n",
        stream, cseq);
}

// While the launch speaks sealed RTSP, a device on the client's address
// that sends plain requests, requests sealed under another key or copies of
// the client's own gets nothing back: no stream secret leaves the host, and
// the client's set-up and PLAY go through under the launch key.
TEST_F(RtspServerTest, SealedLaunchAnswersOnlyRequestsSealedUnderItsKey) {
    launch_from(CLIENT_IP, true);
    LaunchSession launch;
    {
        std::lock_guard lock(s.app->launch_session.mutex);
        launch = *s.app->launch_session.value;
    }
    const std::string ping(launch.ping_payload.begin(), launch.ping_payload.end());
    sxtest::LogCapture logs;
    sxtest::RtspKey wrong = LAUNCH_KEY;
    wrong[0] ^= 0x01;
    const auto expect_refused = [&](const std::string& bytes, const char* error) {
        SCOPED_TRACE(error);
        const Received got = round_trip(bytes);
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.bytes, "");
        ASSERT_TRUE(sxtest::wait_until([&] { return logs.saw(error); }, 10s));
    };
    expect_refused(setup_of("video/0/0", 1), "error=RTSP request not sealed under the launch key");
    expect_refused("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                   "error=RTSP request not sealed under the launch key");
    expect_refused(sxtest::seal_request(setup_of("control/13/0", 1), wrong, 1),
                   "error=RTSP request does not open under the launch key");

    // The client's own exchange, numbered upwards as the library does.
    std::uint32_t seq = 0;
    std::vector<std::uint32_t> reply_sequences;
    const auto client = [&](const std::string& plain) {
        const SealedReply r = sealed_round_trip(plain, ++seq);
        EXPECT_EQ(r.raw.bytes.find(ping), std::string::npos) << "a secret in the clear";
        reply_sequences.push_back(r.sequence);
        return r.reply;
    };
    EXPECT_EQ(client("OPTIONS rtspenc://127.0.0.1:48010 RTSP/1.0\r\nCSeq: 1\r\n\r\n").status,
              "200 OK");
    EXPECT_EQ(client("DESCRIBE rtspenc://127.0.0.1:48010 RTSP/1.0\r\nCSeq: 2\r\n\r\n").body,
              rtsp::sdp_description());
    const auto video = client(setup_of("video/0/0", 3));
    EXPECT_EQ(video.status, "200 OK");
    EXPECT_EQ(video.header("X-SS-Ping-Payload"), ping);
    const std::string control_setup = setup_of("control/13/0", 4);
    const auto control = client(control_setup);
    EXPECT_EQ(control.header("X-SS-Connect-Data"), std::to_string(launch.connect_data));
    // A copy of the client's record opens, but was seen: refused.
    expect_refused(sxtest::seal_request(control_setup, LAUNCH_KEY, seq),
                   fmt::format("error=RTSP sealed request {} already seen", seq).c_str());
    EXPECT_EQ(s.rec->videos() + s.rec->audios(), 0U);
    EXPECT_EQ(client("PLAY rtspenc://127.0.0.1:48010/ RTSP/1.0\r\nCSeq: 5\r\n\r\n").status,
              "200 OK");
    EXPECT_EQ(s.rec->audios(), 1U);
    // The host's replies never use one sequence number twice.
    EXPECT_TRUE(std::is_sorted(reply_sequences.begin(), reply_sequences.end()));
    EXPECT_EQ(std::adjacent_find(reply_sequences.begin(), reply_sequences.end()),
              reply_sequences.end());

    // A launch that does not seal answers no sealed request.
    launch_from(CLIENT_IP, false);
    expect_refused(sxtest::seal_request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", LAUNCH_KEY, 99),
                   "error=RTSP sealed request without a sealed launch");
    EXPECT_EQ(parse_reply(round_trip("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n").bytes).status,
              "200 OK");
}

// Each launch key numbers its sealed requests afresh: the next launch's
// client counts from 1 again and is answered; under the new key each
// number is still taken once.
TEST_F(RtspServerTest, ANewLaunchKeyCountsItsSealedRequestsAfresh) {
    sxtest::LogCapture logs;
    const std::string options = "OPTIONS rtspenc://127.0.0.1:48010 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    for (const std::uint8_t fill : {0x21, 0x22, 0x21}) {
        SCOPED_TRACE(fill);
        launch_from(CLIENT_IP, true, fill);
        sxtest::RtspKey key;
        key.fill(fill);
        for (std::uint32_t seq = 1; seq <= 3; ++seq) {
            EXPECT_EQ(sealed_round_trip(options, seq, key).reply.status, "200 OK") << seq;
        }
        const Received again = round_trip(sxtest::seal_request(options, key, 2));
        EXPECT_EQ(again.bytes, "");
    }
    EXPECT_TRUE(sxtest::wait_until(
        [&] { return logs.count("error=RTSP sealed request 2 already seen") == 3; }, 10s));
}

// The whole request must arrive within 15 s of the accept, however the
// bytes trickle in.
TEST_F(RtspServerTest, SlowClientIsCutAtTheDeadline) {
    sxtest::LogCapture logs;
    const auto start = Clock::now();
    const UniqueFd fd = connect_from(CLIENT_IP);
    const std::string request =
        "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\nX-Slow: " + std::string(100, 's') + "\r\n\r\n";
    bool closed = false;
    for (std::size_t i = 0; i < request.size() - 1 && !closed; ++i) {
        send_all(fd.get(), request.substr(i, 1));
        closed = receive(fd.get(), 1s).closed;
    }
    const auto elapsed = Clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_GE(elapsed, 10s);
    EXPECT_LT(elapsed, 40s);
    ASSERT_TRUE(sxtest::wait_until([&] { return logs.saw("RTSP connection ended"); }, 5s));
    EXPECT_EQ(logs.count("error=RTSP read"), 1U);
}

// Clients that reset their connections at once, before the server takes
// them: each still counts under its own address, which the accept itself
// gave (asked after, the address of a peer that has gone is unknown).
TEST_F(RtspServerTest, ClientGoneBeforeTheReply) {
    sxtest::LogCapture logs;
    for (int i = 0; i < 40; ++i) {
        UniqueFd fd = connect_from(CLIENT_IP);
        send_all(fd.get(), "DESCRIBE * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        const linger reset{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    // The process lives on and serves again once the vanished clients'
    // connections are gone.
    EXPECT_TRUE(sxtest::wait_until(
        [] {
            return parse_reply(round_trip("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n").bytes).status ==
                   "200 OK";
        },
        20s, 200ms));
    EXPECT_FALSE(logs.saw("peer=0.0.0.0"));
}

TEST_F(RtspServerTest, OnlyTheLaunchingAddressMayAnnouncePlayOrTearDown) {
    launch_from(CLIENT_IP);
    const std::string announce =
        "ANNOUNCE rtsp://h RTSP/1.0\r\nCSeq: 6\r\nContent-Length: 37\r\n\r\n"
        "a=x-nv-audio.surround.numChannels:8\r\n";
    for (const char* method : {"PLAY", "TEARDOWN"}) {
        const auto r = parse_reply(
            round_trip(std::string(method) + " rtsp://h RTSP/1.0\r\nCSeq: 7\r\n\r\n", OTHER_IP)
                .bytes);
        EXPECT_EQ(r.status, "401 Unauthorized");
    }
    EXPECT_EQ(parse_reply(round_trip(announce, OTHER_IP).bytes).status, "401 Unauthorized");
    EXPECT_EQ(announced_channels(), 2);
    EXPECT_EQ(s.rec->audios(), 0U);
    EXPECT_EQ(parse_reply(round_trip(announce).bytes).status, "200 OK");
    EXPECT_EQ(announced_channels(), 8);
}

TEST_F(RtspServerTest, ConcurrentPlaysStartEachStreamOnce) {
    launch_from(CLIENT_IP);
    const std::string body =
        "a=x-nv-video[0].clientViewportWd:1920 \r\na=x-nv-video[0].clientViewportHt:1080 \r\n"
        "a=x-nv-video[0].packetSize:1024 \r\n";
    ASSERT_EQ(parse_reply(round_trip("ANNOUNCE rtsp://h RTSP/1.0\r\nCSeq: 1\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body)
                              .bytes)
                  .status,
              "200 OK");
    // The eight fill the server: the ANNOUNCE's connection must be gone first.
    ASSERT_TRUE(sxtest::wait_until([] { return rtsp::active_connections() == 0; }, 10s));
    // One address holds two places at a time, and each newcomer of its
    // takes back the place of one whose request is not in yet: a dropped
    // PLAY asks again, for as long as a busy machine takes.
    std::atomic<int> ok{0};
    std::vector<std::thread> players;
    const auto until = Clock::now() + 60s;
    for (int i = 0; i < 8; ++i) {
        players.emplace_back([&ok, until] {
            while (Clock::now() < until) {
                const Received got = round_trip("PLAY rtsp://h RTSP/1.0\r\nCSeq: 2\r\n\r\n");
                if (got.bytes.empty()) continue;
                const auto r = parse_reply(got.bytes);
                if (r.status == "200 OK" && r.header("Session") == "BCCEFADEDDEA;timeout = 90")
                    ++ok;
                return;
            }
        });
    }
    for (auto& t : players) t.join();
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(s.rec->videos(), 1U);
    EXPECT_EQ(s.rec->audios(), 1U);
}

// libcurl's RTSP client checks the CSeq echo, Content-Length and Session.
class CurlRtsp {
  public:
    CurlRtsp() : h_(curl_easy_init()) {
        curl_easy_setopt(h_, CURLOPT_URL, "rtsp://127.0.0.1:48010");
        curl_easy_setopt(h_, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h_, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &CurlRtsp::collect);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
        curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &CurlRtsp::collect);
        curl_easy_setopt(h_, CURLOPT_HEADERDATA, &head_);
    }
    ~CurlRtsp() { curl_easy_cleanup(h_); }
    CurlRtsp(const CurlRtsp&) = delete;
    CurlRtsp& operator=(const CurlRtsp&) = delete;

    struct Result {
        CURLcode code;
        long status;
        long connects;
        std::string head, body;
    };

    Result perform(long request, const std::string& uri, const std::string& upload = "") {
        head_.clear();
        body_.clear();
        curl_easy_setopt(h_, CURLOPT_RTSP_REQUEST, request);
        curl_easy_setopt(h_, CURLOPT_RTSP_STREAM_URI, uri.c_str());
        if (request == CURL_RTSPREQ_SETUP) {
            curl_easy_setopt(h_, CURLOPT_RTSP_TRANSPORT, "unicast;X-GS-ClientPort=50000-50001");
        }
        if (request == CURL_RTSPREQ_ANNOUNCE) {
            curl_easy_setopt(h_, CURLOPT_POSTFIELDS, upload.c_str());
            curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(upload.size()));
        }
        Result r{curl_easy_perform(h_), 0, 0, {}, {}};
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
        curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.connects);
        r.head = head_;
        r.body = body_;
        if (request == CURL_RTSPREQ_ANNOUNCE) curl_easy_setopt(h_, CURLOPT_POSTFIELDS, nullptr);
        return r;
    }
    std::string session_id() {
        char* id = nullptr;
        curl_easy_getinfo(h_, CURLINFO_RTSP_SESSION_ID, &id);
        return id ? id : "";
    }

  private:
    static size_t collect(char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }
    CURL* h_;
    std::string head_, body_;
};

TEST_F(RtspServerTest, MoonlightOrderThroughLibcurl) {
    launch_from(CLIENT_IP);
    sxtest::LogCapture logs;
    CurlRtsp c;
    const std::string base = "rtsp://127.0.0.1:48010";
    auto r = c.perform(CURL_RTSPREQ_OPTIONS, base);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_NE(r.head.find("Public: OPTIONS DESCRIBE SETUP ANNOUNCE PLAY TEARDOWN"),
              std::string::npos);
    r = c.perform(CURL_RTSPREQ_DESCRIBE, base);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, rtsp::sdp_description());
    for (const char* stream : {"audio/0/0", "video/0/0", "control/13/0"}) {
        r = c.perform(CURL_RTSPREQ_SETUP, base + "/streamid=" + stream);
        ASSERT_EQ(r.code, CURLE_OK) << stream << ": " << curl_easy_strerror(r.code);
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_NE(r.head.find("Transport: server_port=47999"), std::string::npos);
    EXPECT_EQ(c.session_id(), "BCCEFADEDDEA");
    const std::string sdp =
        "v=0\r\no=android 0 14 IN IPv4 127.0.0.1\r\ns=NVIDIA Streaming Client\r\n"
        "a=x-nv-video[0].clientViewportWd:1280 \r\n"
        "a=x-nv-video[0].clientViewportHt:720 \r\n"
        "a=x-nv-video[0].maxFPS:120 \r\n"
        "a=x-nv-video[0].packetSize:1392 \r\n"
        "a=x-nv-video[0].dynamicRangeMode:0 \r\n"
        "a=x-nv-vqos[0].bw.maximumBitrateKbps:15000 \r\n"
        "a=x-nv-vqos[0].bitStreamFormat:2 \r\n"
        "a=x-nv-vqos[0].fec.minRequiredFecPackets:4 \r\n"
        "a=x-nv-general.featureFlags:167 \r\n"
        "a=x-nv-audio.surround.numChannels:6 \r\n"
        "a=x-nv-audio.surround.AudioQuality:0 \r\n"
        "a=x-nv-aqos.packetDuration:10 \r\n"
        "t=0 0\r\nm=video 47998  \r\n";
    r = c.perform(CURL_RTSPREQ_ANNOUNCE, base, sdp);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    for (int i = 0; i < 2; ++i) {
        r = c.perform(CURL_RTSPREQ_PLAY, base);
        ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.connects, 1);
    }
    ASSERT_EQ(s.rec->videos(), 1U);
    ASSERT_EQ(s.rec->audios(), 1U);
    StreamConfig want;
    want.width = 1280;
    want.height = 720;
    want.fps = 120;
    want.packet_size = 1392;
    want.bitrate_kbps = 15000;
    want.codec = ApiCodec::Av1;
    want.min_fec = 4;
    EXPECT_EQ(s.rec->video[0].config, want);
    EXPECT_EQ(s.rec->audio[0].params, (AudioParams{6, false, 10, true}));
    EXPECT_EQ(logs.count("RTSP PLAY — stream already running"), 1U);
    EXPECT_EQ(logs.count("RTSP connection ended"), 0U);
}

TEST_F(RtspServerTest, CurlToolOptions) {
    const auto r = sxtest::run({"/usr/bin/curl", "-sS", "-i", "--noproxy", "*", "--max-time", "20",
                                "rtsp://127.0.0.1:48010/"},
                               sxtest::current_env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("RTSP/1.0 200 OK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Public: OPTIONS DESCRIBE SETUP ANNOUNCE PLAY TEARDOWN"),
              std::string::npos)
        << r.out;
}

TEST_F(RtspServerTest, SecondServerCannotBindThePort) {
    const auto second = rtsp::spawn(s.app, {});
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().message().starts_with("bind RTSP 0.0.0.0:48010: "))
        << second.error().message();
}

}  // namespace
