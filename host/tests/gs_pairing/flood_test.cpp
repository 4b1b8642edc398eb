// Strangers on 200 loopback addresses flood the program's RTSP server, its
// `/pair` route over HTTP/1.1 (libcurl) and h2c (nghttp2's h2load) and its
// control port, and a device on the launching client's own address floods
// plain RTSP during a sealed and a plain launch: the log grows by no more
// than its stated budget, computed from the flood's own duration, the
// "log lines suppressed" counts say how much was left out, and every line
// the client's requests proved is written.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/enet_wire.hpp"
#include "host_process.hpp"
#include "pairing_client.hpp"
#include "process.hpp"
#include "rtsp/sealed_peer.hpp"
#include "serve_env.hpp"
#include "util/log_budget.hpp"
#include "util/peer_log.hpp"

namespace sxtest {
namespace flood_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kFloodToken = "gs-flood-test-token";
constexpr const char* kDevice = "127.0.0.3";
constexpr const char* kDeviceId = "0123456789ABCDEF";
constexpr unsigned short kRtspPort = 48010;
constexpr unsigned short kControlPort = 47999;
constexpr std::size_t kSources = 200;
constexpr const char* kRikey = "000102030405060708090a0b0c0d0e0f";
const RtspKey kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The strangers: 127.0.1.1 to 127.0.1.200.
std::string stranger(std::size_t i) {
    return "127.0.1." + std::to_string(1 + i % kSources);
}

std::size_t occurrences_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) break;  // a line still being written
        out.push_back(text.substr(at, end + 1 - at));
        at = end + 1;
    }
    return out;
}

struct MgmtReply {
    long status = 0;
    std::string body;
};

MgmtReply mgmt(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-ksS",
                                     "--noproxy",
                                     "*",
                                     "--max-time",
                                     "20",
                                     "-X",
                                     method,
                                     "-H",
                                     std::string("Authorization: Bearer ") + kFloodToken,
                                     "-w",
                                     "\n%{http_code}"};
    if (!body.empty())
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    argv.push_back("https://127.0.0.1:47990/api/v1" + path);
    const auto r = run(argv, current_env());
    const auto cut = r.out.rfind('\n');
    if (cut == std::string::npos) return {0, r.out + r.err};
    return {std::stol(r.out.substr(cut + 1)), r.out.substr(0, cut)};
}

// Everything `source` sends on a connection of its own to the RTSP port,
// and what comes back until the host closes; `sent` says whether the bytes
// went.
std::string rtsp_round_trip(const std::string& source, const std::string& bytes,
                            bool* sent = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kRtspPort);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    const bool went =
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    if (sent) *sent = went;
    if (went) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

// A plain OPTIONS of some 4 kB.
std::string big_options(const std::string& tag) {
    return "OPTIONS rtsp://127.0.0.1:48010 RTSP/1.0\r\nCSeq: 1\r\nX-Tag: " + tag +
           "\r\nX-Pad: " + std::string(3900, 'p') + "\r\n\r\n";
}

struct Flooded {
    std::size_t sent = 0;
    std::size_t answered = 0;
};

// Plain OPTIONS from `source(i)` while `go_on` says so.
Flooded rtsp_flood(const std::function<std::string(std::size_t)>& source,
                   const std::function<bool()>& go_on) {
    Flooded f;
    for (std::size_t i = 0; go_on(); ++i) {
        bool sent = false;
        f.answered +=
            rtsp_round_trip(source(i), big_options("flood"), &sent).starts_with("RTSP/1.0 200");
        f.sent += sent;
    }
    return f;
}

std::size_t drop(char*, std::size_t size, std::size_t n, void*) {
    return size * n;
}

const std::string kPairFlood =
    "http://127.0.0.1:47989/pair?uniqueid=" + std::string(512, 'x') + "&clientchallenge=00";

// `/pair` requests from the 200 strangers in turn, a connection each,
// until `until`; the number answered.
std::size_t pair_flood_h1(Clock::time_point until) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    curl_easy_setopt(h.get(), CURLOPT_URL, kPairFlood.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(h.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &drop);
    curl_easy_setopt(h.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    std::size_t answered = 0;
    for (std::size_t i = 0; Clock::now() < until; ++i) {
        const std::string local = "host!" + stranger(i);
        curl_easy_setopt(h.get(), CURLOPT_INTERFACE, local.c_str());
        long status = 0;
        if (curl_easy_perform(h.get()) == CURLE_OK &&
            curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status == 200)
            ++answered;
    }
    return answered;
}

// `/pair` requests over h2c on one connection for `seconds`, ten at a time
// (h2load cannot choose its source: the system's); the number answered.
std::size_t pair_flood_h2c(int seconds) {
    const auto r =
        run({"/usr/bin/h2load", "-c", "1", "-m", "10", "-D", std::to_string(seconds), kPairFlood},
            current_env());
    const auto at = r.out.find(" done, ");
    if (at == std::string::npos) return 0;
    return std::stoul(r.out.substr(at + 7));
}

// ENet CONNECTs with made-up connect data from the 200 strangers until
// `until`; the number sent.
std::size_t control_flood(Clock::time_point until) {
    std::vector<std::unique_ptr<control_test::RawPeer>> peers;
    for (std::size_t i = 0; i < kSources; ++i)
        peers.push_back(std::make_unique<control_test::RawPeer>(stranger(i).c_str()));
    std::size_t sent = 0;
    for (std::uint32_t i = 0; Clock::now() < until; ++i) {
        peers[i % kSources]->send(control_test::connect_datagram({.data = i, .connect_id = i + 1}),
                                  kControlPort);
        ++sent;
        if (i % kSources == kSources - 1) std::this_thread::sleep_for(50ms);
    }
    return sent;
}

// What the log may grow by over `seconds`: the strangers' share, the
// launching client's address's share, and a report every report_every.
struct Budget {
    double lines = 0;
    double bytes = 0;
    double reports = 0;
};
Budget budget_over(double seconds) {
    const strevalix_host::PeerLog::Options o;
    const auto& s = o.budget.strangers;
    const auto& c = o.budget.client;
    Budget b;
    b.lines =
        s.lines.burst + s.lines.per_second * seconds + c.lines.burst + c.lines.per_second * seconds;
    // A line may take each share into debt once.
    b.bytes = s.bytes.burst + s.bytes.per_second * seconds + c.bytes.burst +
              c.bytes.per_second * seconds + 2 * 8192;
    b.reports = seconds / std::chrono::duration<double>(o.report_every).count() + 2;
    return b;
}

// The log's growth, sorted: the reports of what was left out (and their
// counts), the lines `proven` says proved themselves, and the rest.
struct Growth {
    std::size_t reports = 0;
    std::size_t report_bytes = 0;
    std::uint64_t suppressed = 0;
    std::uint64_t most_sources = 0;
    std::string most;
    std::size_t proven = 0;
    std::size_t lines = 0;
    std::size_t bytes = 0;
};
Growth growth_of(const std::string& grown, const std::function<bool(const std::string&)>& proven) {
    static const std::regex report(
        R"(log lines suppressed suppressed=(\d+) bytes=\d+ sources=(\d+) shared=\d+ most=(\S+))");
    Growth g;
    for (const auto& line : lines_of(grown)) {
        std::smatch m;
        if (std::regex_search(line, m, report)) {
            ++g.reports;
            g.report_bytes += line.size();
            g.suppressed += std::stoull(m[1]);
            g.most_sources = std::max<std::uint64_t>(g.most_sources, std::stoull(m[2]));
            g.most += m[3].str() + " ";
        } else if (proven(line)) {
            ++g.proven;
        } else {
            ++g.lines;
            g.bytes += line.size();
        }
    }
    return g;
}

std::string summary(const Growth& g, const Budget& b, double seconds) {
    return "over " + std::to_string(seconds) + " s: " + std::to_string(g.lines) + " lines (" +
           std::to_string(g.bytes) + " bytes), budget " + std::to_string(b.lines) + " lines (" +
           std::to_string(b.bytes) + " bytes); " + std::to_string(g.reports) + " reports of " +
           std::to_string(g.suppressed) + " suppressed, from up to " +
           std::to_string(g.most_sources) + " sources: " + g.most;
}

class ServeFlood : public ::testing::Test {
  protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        auto env = serve_env(tmp.path());
        host = std::make_unique<HostProcess>(
            std::vector<std::string>{host_program(STREVALIX_HOST_BIN), "serve", "--gamestream",
                                     "--mgmt-token", kFloodToken},
            env, tmp.path() / "host.log");
        const auto made = run({"/usr/bin/openssl", "req", "-x509", "-nodes", "-newkey", "rsa:2048",
                               "-days", "30", "-subj", "/CN=NVIDIA GameStream Client", "-keyout",
                               key.string(), "-out", cert.string()},
                              current_env());
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_TRUE(host->wait_for("RTSP listening")) << host->log();
        ASSERT_TRUE(host->wait_for("nvhttp listening")) << host->log();
        ASSERT_TRUE(wait_until([] { return mgmt("GET", "/pair").status == 200; }, 60s))
            << host->log();
    }
    void TearDown() override {
        if (host && host->running()) {
            host->signal(SIGTERM);
            EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->log();
        }
    }

    // The device pairs from its address.
    void pair(PairingClient& device) {
        auto exchanged =
            std::async(std::launch::async, [&] { return device.get_server_cert("4711"); });
        ASSERT_TRUE(
            wait_until([] { return mgmt("POST", "/pair/pin", R"({"pin":"4711"})").status == 204; },
                       30s, 100ms))
            << host->log();
        ASSERT_TRUE(exchanged.get()) << host->log();
        ASSERT_TRUE(device.send_challenge());
        ASSERT_TRUE(device.send_challenge_response());
        ASSERT_EQ(device.send_pairing_secret(), 1) << host->log();
    }
    // The device launches; with `sealed` it speaks sealed RTSP.
    void launch(PairingClient& device, bool sealed) {
        const auto launched =
            device.fetch(std::string("/launch?appid=1&rikey=") + kRikey +
                             "&rikeyid=7&mode=1280x720x60" + (sealed ? "&corever=1" : ""),
                         true);
        ASSERT_NE(launched.body.find("<gamesession>1</gamesession>"), std::string::npos)
            << launched.body;
        ASSERT_NE(launched.body.find(sealed ? "rtspenc://" : "rtsp://"), std::string::npos)
            << launched.body;
    }

    // Waits until the reports of what was left out account for at least
    // `attempts` lines beside those written; the log grown since `before`.
    std::string settled(std::size_t before, std::uint64_t attempts,
                        const std::function<bool(const std::string&)>& proven) {
        std::string grown;
        wait_until(
            [&] {
                grown = host->log().substr(before);
                const auto g = growth_of(grown, proven);
                return g.suppressed + g.lines + g.proven >= attempts;
            },
            30s, 200ms);
        return grown;
    }

    TempDir tmp;
    std::unique_ptr<HostProcess> host;
    fs::path cert = tmp.path() / "device.crt";
    fs::path key = tmp.path() / "device.key";
};

TEST_F(ServeFlood, TwoHundredStrangersOnEveryDoorGetNoMoreThanTheBudget) {
    PairingClient device(kDeviceId, cert, key);
    device.source_address = kDevice;
    ASSERT_NO_FATAL_FAILURE(pair(device));
    ASSERT_NO_FATAL_FAILURE(launch(device, false));
    const std::size_t before = host->log().size();

    // Ten seconds of the strangers' floods, each on threads of its own.
    const auto start = Clock::now();
    const auto until = start + 10s;
    std::vector<std::future<Flooded>> rtsp;
    for (std::size_t t = 0; t < 2; ++t) {
        rtsp.push_back(std::async(std::launch::async, [t, until] {
            return rtsp_flood([t](std::size_t i) { return stranger(2 * i + t); },
                              [until] { return Clock::now() < until; });
        }));
    }
    auto h1 = std::async(std::launch::async, [until] { return pair_flood_h1(until); });
    auto h2 = std::async(std::launch::async, [] { return pair_flood_h2c(10); });
    auto control = std::async(std::launch::async, [until] { return control_flood(until); });

    // Meanwhile the client's own requests, a few a second: plain RTSP, and
    // `/pair` over its paired certificate.
    int rounds = 0;
    int answered = 0;
    for (; rounds < 3 || (Clock::now() < until - 500ms && rounds < 20); ++rounds) {
        const std::string options =
            "OPTIONS rtsp://127.0.0.1:48010 RTSP/1.0\r\nCSeq: " + std::to_string(100 + rounds) +
            "\r\nX-Device-Round: " + std::to_string(rounds) + "\r\n\r\n";
        answered += rtsp_round_trip(kDevice, options).starts_with("RTSP/1.0 200");
        answered += device.request(device.query("phrase=pairchallenge"), true).paired == 1;
        std::this_thread::sleep_for(300ms);
    }
    std::size_t rtsp_answered = 0;
    for (auto& f : rtsp) rtsp_answered += f.get().answered;
    const std::size_t h1_answered = h1.get();
    const std::size_t h2_answered = h2.get();
    const std::size_t connects = control.get();

    // Every stranger's RTSP request and `/pair` request meant a line or
    // two; the reports account for all that was not written.
    const auto proven = [](const std::string& line) {
        return line.find(std::string("uniqueid=") + kDeviceId + " step=pairchallenge") !=
               std::string::npos;
    };
    const std::string grown =
        settled(before, rtsp_answered + 2 * (h1_answered + h2_answered), proven);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Growth g = growth_of(grown, proven);
    const Budget b = budget_over(seconds);
    const std::string counts = "RTSP " + std::to_string(rtsp_answered) + ", HTTP/1.1 " +
                               std::to_string(h1_answered) + ", h2c " +
                               std::to_string(h2_answered) + ", control " +
                               std::to_string(connects) + "; " + summary(g, b, seconds);
    // Every door was flooded, beyond what the budget lets through.
    EXPECT_GT(rtsp_answered, 0u) << counts;
    EXPECT_GT(h1_answered, 0u) << counts;
    EXPECT_GT(h2_answered, 0u) << counts;
    EXPECT_GT(connects, 1000u) << counts;
    EXPECT_GT(static_cast<double>(rtsp_answered + 2 * (h1_answered + h2_answered)), b.lines)
        << counts;

    EXPECT_LE(g.lines, b.lines) << counts;
    EXPECT_LE(g.bytes, b.bytes) << counts;
    EXPECT_LE(g.reports, b.reports) << counts;
    EXPECT_LE(g.report_bytes, g.reports * 512) << counts;
    EXPECT_GE(g.suppressed + g.lines, rtsp_answered + 2 * (h1_answered + h2_answered)) << counts;
    // The h2c flood, on one connection, is the source that loses most.
    EXPECT_NE(g.most.find("127.0.0.1("), std::string::npos) << counts;
    // A stranger's request line is cut, its length shown.
    EXPECT_EQ(occurrences_of(grown, std::string(300, 'p')), 0u) << counts;
    EXPECT_NE(grown.find("X-Tag: flood"), std::string::npos) << counts;

    // Every line of the client's.
    EXPECT_EQ(answered, 2 * rounds);
    EXPECT_GE(rounds, 3);
    for (int i = 0; i < rounds; ++i)
        EXPECT_EQ(occurrences_of(grown, "X-Device-Round: " + std::to_string(i) + " |"), 1u) << i;
    EXPECT_EQ(g.proven, static_cast<std::size_t>(rounds)) << counts;
}

// A paired client that has not launched, requesting over its paired
// certificate as fast as it can while strangers spend their whole share:
// every line of its requests is written.
TEST_F(ServeFlood, APairedClientsLinesAreAllWritten) {
    PairingClient device(kDeviceId, cert, key);
    device.source_address = kDevice;
    ASSERT_NO_FATAL_FAILURE(pair(device));
    const std::size_t before = host->log().size();
    const auto until = Clock::now() + 4s;
    auto flood = std::async(std::launch::async, [until] {
        return rtsp_flood(stranger, [until] { return Clock::now() < until; });
    });
    constexpr int kRequests = 100;
    int answered = 0;
    for (int i = 0; i < kRequests; ++i)
        answered += device.request(device.query("phrase=pairchallenge"), true).paired == 1;
    const Flooded flooded = flood.get();
    const std::string grown = host->log().substr(before);
    EXPECT_EQ(answered, kRequests);
    EXPECT_EQ(occurrences_of(grown, std::string("uniqueid=") + kDeviceId + " step=pairchallenge"),
              static_cast<std::size_t>(kRequests));
    EXPECT_GT(flooded.sent, 0u);
}

// A sealed request of the client's: request number `sequence` under the
// launch key, marked `mark`; true when its reply opened with 200.
bool sealed_request(const std::string& method, const std::string& uri, std::uint32_t sequence,
                    const std::string& mark, const std::string& body = "") {
    std::string text = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(sequence) +
                       "\r\nX-Client-Mark: " + mark + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    const auto reply = rtsp_round_trip(kDevice, seal_request(text, kKey, sequence));
    const auto opened = open_reply(reply, kKey);
    return opened && opened->starts_with("RTSP/1.0 200");
}

const char* const kAnnounce =
    "v=0\r\n"
    "a=x-nv-video[0].clientViewportWd:1280 \r\n"
    "a=x-nv-video[0].clientViewportHt:720 \r\n"
    "a=x-nv-video[0].packetSize:1024 \r\n"
    "a=x-nv-audio.surround.numChannels:2 \r\n";

// A device on the launching client's address, flooding plain RTSP until
// the host reports lines of that address left out, once during a sealed
// launch and once during a plain one: it writes no more than that
// address's share, while every request of the client's sealed set-up is
// written.
TEST_F(ServeFlood, ADeviceOnTheClientsAddressIsHeldToThatAddresssShare) {
    PairingClient client(kDeviceId, cert, key);
    client.source_address = kDevice;
    ASSERT_NO_FATAL_FAILURE(pair(client));
    const strevalix_host::PeerLog::Options o;
    for (const bool sealed : {true, false}) {
        SCOPED_TRACE(sealed ? "sealed launch" : "plain launch");
        ASSERT_NO_FATAL_FAILURE(launch(client, sealed));
        const std::size_t before = host->log().size();
        const auto start = Clock::now();
        std::atomic<bool> flooding{true};
        std::vector<std::future<Flooded>> flood;
        for (int t = 0; t < 2; ++t) {
            flood.push_back(std::async(std::launch::async, [&flooding] {
                return rtsp_flood([](std::size_t) { return std::string(kDevice); },
                                  [&flooding] { return flooding.load(); });
            }));
        }
        const auto reported = [&] {
            return host->log().substr(before).find(std::string("most=") + kDevice + "(") !=
                       std::string::npos ||
                   Clock::now() > start + 60s;
        };
        // The client's sealed set-up, over and over; each request tried
        // until it is answered, each try marked.
        std::vector<std::string> answered_marks;
        std::uint32_t sequence = 0;
        int rounds = 0;
        if (sealed) {
            const std::pair<const char*, const char*> steps[] = {
                {"OPTIONS", "rtspenc://127.0.0.1:48010"},
                {"DESCRIBE", "rtspenc://127.0.0.1:48010"},
                {"SETUP", "rtspenc://127.0.0.1:48010/streamid=video/0/0"},
                {"SETUP", "rtspenc://127.0.0.1:48010/streamid=audio/0/0"},
                {"SETUP", "rtspenc://127.0.0.1:48010/streamid=control/13/0"},
                {"ANNOUNCE", "rtspenc://127.0.0.1:48010/streamid=video"},
            };
            for (; rounds < 2 || !reported(); ++rounds) {
                for (const auto& [method, uri] : steps) {
                    for (int tries = 0; tries < 50; ++tries) {
                        const std::string mark = "sealed-" + std::to_string(++sequence);
                        const std::string body = std::string(method) == "ANNOUNCE" ? kAnnounce : "";
                        if (sealed_request(method, uri, sequence, mark, body)) {
                            answered_marks.push_back(mark);
                            break;
                        }
                    }
                }
                std::this_thread::sleep_for(200ms);
            }
        } else {
            while (!reported()) std::this_thread::sleep_for(200ms);
        }
        flooding = false;
        Flooded flooded;
        for (auto& f : flood) {
            const Flooded one = f.get();
            flooded.sent += one.sent;
            flooded.answered += one.answered;
        }
        const std::size_t flood_answered = flooded.answered;
        const auto proven = [](const std::string& line) {
            return line.find("X-Client-Mark: sealed-") != std::string::npos ||
                   line.find("RTSP ANNOUNCE — negotiated") != std::string::npos;
        };
        // Each of the device's requests meant a line.
        const std::string grown = settled(before, flooded.sent, proven);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const Growth g = growth_of(grown, proven);
        const auto& share = o.budget.client;
        const std::string counts = "device " + std::to_string(flood_answered) + " answered, " +
                                   std::to_string(answered_marks.size()) + " sealed; " +
                                   summary(g, budget_over(seconds), seconds);
        if (sealed) {
            // The device's plain requests were refused, not answered.
            EXPECT_EQ(flood_answered, 0u) << counts;
            // A device on the same address may take the client's
            // connection places; every request answered is written.
            EXPECT_GE(answered_marks.size(), 6u) << counts;
            for (const auto& mark : answered_marks)
                EXPECT_EQ(occurrences_of(grown, "X-Client-Mark: " + mark + " |"), 1u) << mark;
            EXPECT_GE(occurrences_of(grown, "not sealed under the launch key"), 1u) << counts;
        } else {
            EXPECT_GT(flood_answered, 0u) << counts;
            // The client's address keeps the present bounds: whole lines.
            EXPECT_GE(occurrences_of(grown, std::string(3900, 'p')), 1u) << counts;
        }
        EXPECT_LE(g.lines, share.lines.burst + share.lines.per_second * seconds) << counts;
        EXPECT_LE(g.bytes, share.bytes.burst + share.bytes.per_second * seconds + 8192) << counts;
        EXPECT_LE(g.reports, budget_over(seconds).reports) << counts;
        EXPECT_GE(g.suppressed, 1u) << counts;
        EXPECT_NE(g.most.find(std::string(kDevice) + "("), std::string::npos) << counts;
    }
}

// A device that starts pairing is listed for the operator whatever the log
// did, and the first line of its wait is written even when its own address
// has spent its share of the log, while the strangers' share lasts.
TEST_F(ServeFlood, APairingWaitIsListedAndItsFirstLineWritten) {
    // The handshake the operator sees waiting from `address`.
    const auto waiting_from = [](const std::string& address) -> std::optional<std::string> {
        const auto r = mgmt("GET", "/pair");
        if (r.status != 200) return std::nullopt;
        for (const auto& h : nlohmann::json::parse(r.body)["handshakes"])
            if (h["address"] == address) return h["id"].get<std::string>();
        return std::nullopt;
    };
    // Waits until `device` is listed, then (`listed` told) hands it its
    // PIN.
    const auto listed_then_paired = [&](PairingClient& device, const std::string& address,
                                        const std::function<void()>& listed) {
        auto waited =
            std::async(std::launch::async, [&] { return device.get_server_cert("1234"); });
        std::optional<std::string> id;
        EXPECT_TRUE(wait_until([&] { return (id = waiting_from(address)).has_value(); }, 60s))
            << host->log();
        listed();
        const std::string pin = R"({"pin":"1234","handshake":")" + id.value_or("") + R"("})";
        EXPECT_TRUE(
            wait_until([&] { return mgmt("POST", "/pair/pin", pin).status == 204; }, 60s, 500ms));
        EXPECT_TRUE(waited.get()) << host->log();
    };

    // Junk from the device's address keeps its share of the log spent.
    std::atomic<bool> junk_on{true};
    auto junk = std::async(std::launch::async, [&] {
        PairingClient from("junk", cert, key);
        from.source_address = "127.0.0.9";
        while (junk_on) from.request("uniqueid=junk&clientchallenge=00");
    });
    ASSERT_TRUE(host->wait_for("most=127.0.0.9(", 60s)) << host->log();
    const std::size_t before = host->log().size();
    PairingClient device("DEVICE9", cert, key);
    device.source_address = "127.0.0.9";
    listed_then_paired(device, "127.0.0.9", [&] {
        junk_on = false;
        junk.get();
    });
    std::size_t wait_lines = 0;
    for (const auto& line : lines_of(host->log().substr(before)))
        wait_lines += line.find("awaiting PIN") != std::string::npos &&
                      line.find("uniqueid=DEVICE9") != std::string::npos;
    EXPECT_EQ(wait_lines, 1u) << host->log().substr(before);

    // While strangers flood, another device starts pairing: the operator
    // sees it whatever the log did.
    std::atomic<bool> flooding{true};
    auto flood = std::async(std::launch::async, [&flooding] {
        return rtsp_flood(stranger, [&flooding] { return flooding.load(); });
    });
    std::this_thread::sleep_for(1s);
    PairingClient late("DEVICE10", cert, key);
    late.source_address = "127.0.0.10";
    std::size_t sent = 0;
    listed_then_paired(late, "127.0.0.10", [&] {
        flooding = false;
        sent = flood.get().sent;
    });
    EXPECT_GT(sent, 0u);
}

}  // namespace
}  // namespace flood_test
}  // namespace sxtest
