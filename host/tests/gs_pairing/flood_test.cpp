// A stranger floods the program's RTSP server and its `/pair` route over
// HTTP/1.1 (libcurl) and h2c (nghttp2's h2load) for ten seconds while the
// paired client that launched goes on: the log grows by a bounded amount,
// and every line of the client's own requests is written.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host_process.hpp"
#include "pairing_client.hpp"
#include "process.hpp"

namespace sxtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kFloodToken = "gs-flood-test-token";
// h2load cannot choose its source address: the stranger has the one the
// system picks, and the device comes from another.
constexpr const char* kStranger = "127.0.0.1";
constexpr const char* kDevice = "127.0.0.3";
constexpr unsigned short kRtspPort = 48010;

std::size_t occurrences_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

long post_pin(const std::string& pin) {
    const auto r =
        run({"/usr/bin/curl", "-ksS", "--noproxy", "*", "--max-time", "20", "-X", "POST", "-H",
             std::string("Authorization: Bearer ") + kFloodToken, "-H",
             "Content-Type: application/json", "--data", R"({"pin":")" + pin + R"("})", "-o",
             "/dev/null", "-w", "%{http_code}", "https://127.0.0.1:47990/api/v1/pair/pin"},
            current_env());
    return r.out.empty() ? 0 : std::stol(r.out);
}

// One RTSP request from `source` on a connection of its own; the reply.
std::string rtsp_round_trip(const char* source, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kRtspPort);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

std::size_t drop(char*, std::size_t size, std::size_t n, void*) {
    return size * n;
}

const std::string kPairFlood =
    "http://127.0.0.1:47989/pair?uniqueid=" + std::string(1200, 'x') + "&clientchallenge=00";

// `/pair` requests from the stranger on one kept-alive HTTP/1.1 connection
// until `until`; the number answered.
std::size_t pair_flood_h1(Clock::time_point until) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    const std::string& url = kPairFlood;
    const std::string local = std::string("host!") + kStranger;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(h.get(), CURLOPT_INTERFACE, local.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &drop);
    curl_easy_setopt(h.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    std::size_t answered = 0;
    while (Clock::now() < until) {
        long status = 0;
        if (curl_easy_perform(h.get()) == CURLE_OK &&
            curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status == 200)
            ++answered;
    }
    return answered;
}

// `/pair` requests over h2c on one connection for 10 s, ten at a time (the
// repeated path goes as an HPACK index); the number answered.
std::size_t pair_flood_h2c() {
    const auto r =
        run({"/usr/bin/h2load", "-c", "1", "-m", "10", "-D", "10", kPairFlood}, current_env());
    const auto at = r.out.find(" done, ");
    if (at == std::string::npos) return 0;
    return std::stoul(r.out.substr(at + 7));
}

class ServeFlood : public ::testing::Test {
  protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        auto env = current_env();
        env["STREVALIX_CONFIG_DIR"] = (tmp.path() / "cfg").string();
        env["HOME"] = (tmp.path() / "home").string();
        env["XDG_CONFIG_HOME"] = (tmp.path() / "xdg").string();
        env["NO_COLOR"] = "1";
        env.erase("STREVALIX_LOG");
        env.erase("STREVALIX_MGMT_TOKEN");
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
    }
    void TearDown() override {
        if (host && host->running()) {
            host->signal(SIGTERM);
            EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->log();
        }
    }

    TempDir tmp;
    std::unique_ptr<HostProcess> host;
    fs::path cert = tmp.path() / "device.crt";
    fs::path key = tmp.path() / "device.key";
};

TEST_F(ServeFlood, AStrangersFloodWritesABoundedLogAndTheClientsLinesStay) {
    // The device pairs and launches.
    PairingClient device("0123456789ABCDEF", cert, key);
    device.source_address = kDevice;
    auto exchanged = std::async(std::launch::async, [&] { return device.get_server_cert("4711"); });
    ASSERT_TRUE(wait_until([] { return post_pin("4711") == 204; }, 30s, 100ms)) << host->log();
    ASSERT_TRUE(exchanged.get()) << host->log();
    ASSERT_TRUE(device.send_challenge());
    ASSERT_TRUE(device.send_challenge_response());
    ASSERT_EQ(device.send_pairing_secret(), 1) << host->log();
    const auto launched = device.fetch(
        "/launch?appid=1&rikey=000102030405060708090a0b0c0d0e0f&rikeyid=7&mode=1280x720x60", true);
    ASSERT_NE(launched.body.find("<gamesession>1</gamesession>"), std::string::npos)
        << launched.body;
    const std::size_t before = host->log().size();

    // Ten seconds of the stranger's floods, each on a thread of its own.
    const auto until = Clock::now() + 10s;
    auto rtsp = std::async(std::launch::async, [until] {
        const std::string options =
            "OPTIONS rtsp://127.0.0.1:48010 RTSP/1.0\r\nCSeq: 1\r\nX-Pad: " +
            std::string(3500, 'p') + "\r\n\r\n";
        std::size_t answered = 0;
        while (Clock::now() < until)
            answered += rtsp_round_trip(kStranger, options).starts_with("RTSP/1.0 200");
        return answered;
    });
    auto h1 = std::async(std::launch::async, [until] { return pair_flood_h1(until); });
    auto h2 = std::async(std::launch::async, [] { return pair_flood_h2c(); });

    // Meanwhile the client's own requests, a few a second.
    int rounds = 0;
    int answered = 0;
    for (; Clock::now() < until - 500ms && rounds < 20; ++rounds) {
        const std::string options =
            "OPTIONS rtsp://127.0.0.1:48010 RTSP/1.0\r\nCSeq: " + std::to_string(100 + rounds) +
            "\r\nX-Device-Round: " + std::to_string(rounds) + "\r\n\r\n";
        answered += rtsp_round_trip(kDevice, options).starts_with("RTSP/1.0 200");
        answered += device.request(device.query("phrase=pairchallenge"), true).paired == 1;
        std::this_thread::sleep_for(300ms);
    }
    const std::size_t rtsp_flood = rtsp.get();
    const std::size_t h1_flood = h1.get();
    const std::size_t h2_flood = h2.get();
    std::this_thread::sleep_for(500ms);
    const std::string log = host->log();
    const std::string grown = log.substr(before);

    // Each flood was answered on and on. Logged in full, every RTSP request
    // would write its 3.5 kB head and every `/pair` request some 1 kB (the
    // uniqueid as far as a field goes, twice); the stranger's share is a
    // burst and a few lines a second, each at most some 4 kB, and its
    // suppression counts.
    const std::string counts = "RTSP " + std::to_string(rtsp_flood) + ", HTTP/1.1 " +
                               std::to_string(h1_flood) + ", h2c " + std::to_string(h2_flood) +
                               " requests; the log grew by " + std::to_string(grown.size());
    EXPECT_GT(rtsp_flood, 50u) << counts;
    EXPECT_GT(h1_flood, 20u) << counts;
    EXPECT_GT(h2_flood, 50u) << counts;
    const std::size_t in_full = rtsp_flood * 3500 + (h1_flood + h2_flood) * 1000;
    EXPECT_LT(grown.size(), 1u << 20) << counts;
    EXPECT_LT(grown.size() * 4, in_full) << counts;
    EXPECT_NE(grown.find(std::string("log lines suppressed peer=") + kStranger), std::string::npos);
    // Every line of the client's.
    EXPECT_EQ(answered, 2 * rounds);
    EXPECT_GE(rounds, 10);
    for (int i = 0; i < rounds; ++i)
        EXPECT_EQ(occurrences_of(grown, "X-Device-Round: " + std::to_string(i) + " |"), 1u) << i;
    EXPECT_EQ(occurrences_of(grown, "pair request uniqueid=0123456789ABCDEF step=pairchallenge"),
              static_cast<std::size_t>(rounds));
}

}  // namespace
}  // namespace sxtest
