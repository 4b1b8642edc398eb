// The program's GameStream and management fronts (`serve --gamestream`,
// 47989, 47984 and 47990) in a private network namespace, against
// strangers from many loopback addresses: crowds whose connections only
// look busy, a pool of kept-alive connections with a trickle of newcomers,
// every way of leaving a request head unfinished, forty addresses of one
// IPv6 /64. A paired client (by libcurl and curl, over a relay that adds a
// round trip) and the operator are answered throughout, and two PINs posted
// at once for two waiting devices both arrive.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "hostile_support.hpp"
#include "https/https_support.hpp"
#include "pairing_client.hpp"
#include "peer_wire.hpp"
#include "process.hpp"
#include "serve_env.hpp"

namespace sxtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kFrontsToken = "gs-fronts-test-token";
constexpr unsigned short kHttp = 47989;
constexpr unsigned short kHttps = 47984;
constexpr unsigned short kMgmt = 47990;
constexpr unsigned short kPorts[] = {kHttp, kHttps, kMgmt};
constexpr const char* kFrontsDevice = "127.0.0.3";
constexpr const char* kLaunch =
    "/launch?appid=1&rikey=000102030405060708090a0b0c0d0e0f&rikeyid=7&mode=1280x720x60";

// A certificate and key made by openssl, loaded for TlsClient.
struct Identity {
    fs::path cert_file, key_file;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

void make_identity(Identity& id, const fs::path& dir, const std::string& name) {
    id.cert_file = dir / (name + ".crt");
    id.key_file = dir / (name + ".key");
    const auto made = run({"/usr/bin/openssl", "req", "-x509", "-nodes", "-newkey", "rsa:2048",
                           "-days", "30", "-subj", "/CN=NVIDIA GameStream Client", "-keyout",
                           id.key_file.string(), "-out", id.cert_file.string()},
                          current_env());
    ASSERT_EQ(made.status, 0) << made.err;
    FILE* f = std::fopen(id.cert_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    id.cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(id.key_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    id.key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_TRUE(id.cert && id.key);
}

// A TLS client from `source` to `port`, presenting `id`.
std::unique_ptr<TlsClient> tls_from(const std::string& source, unsigned short port,
                                    const Identity& id,
                                    std::chrono::milliseconds io_limit = 5000ms) {
    TlsClient::Options o;
    o.source = source.c_str();
    o.cert = id.cert;
    o.key = id.key;
    o.io_limit = io_limit;
    return std::make_unique<TlsClient>(port, o);
}

// A client that sent `request` and read an answer holding `want`; tried
// again (three times at most) on a machine too loaded for a handshake and
// a first request to fit the first request's deadline. Null when none was
// answered.
std::unique_ptr<TlsClient> answered_client(const std::string& source, unsigned short port,
                                           const Identity& id, std::string_view request,
                                           std::string_view want) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto c = tls_from(source, port, id);
        if (!c->ok() || !c->send(request)) continue;
        const std::string got = c->read_some();
        if (!got.empty() && got.find(want) != std::string::npos) return c;
    }
    return nullptr;
}

// The status code of one request by the curl program (0 when none came);
// `relay` reaches the host through a relay's port.
long curl_status(unsigned short port, const std::string& path, const Identity* client,
                 unsigned short relay = 0) {
    const bool tls = port != kHttp;
    std::vector<std::string> argv = {
        "/usr/bin/curl", "-ksS", "--noproxy",   "*", "--max-time", "60", "-o",
        "/dev/null",     "-w",   "%{http_code}"};
    if (client) {
        argv.insert(argv.end(),
                    {"--cert", client->cert_file.string(), "--key", client->key_file.string()});
    }
    if (port == kMgmt)
        argv.insert(argv.end(), {"-H", std::string("Authorization: Bearer ") + kFrontsToken});
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    if (relay)
        argv.insert(argv.end(),
                    {"--connect-to", authority + ":127.0.0.1:" + std::to_string(relay)});
    argv.push_back((tls ? "https://" : "http://") + authority + path);
    const auto r = run(argv, current_env(), 90s);
    try {
        return r.out.empty() ? 0 : std::stol(r.out);
    } catch (...) {
        return 0;
    }
}

std::string fmt_codes(const std::vector<long>& codes) {
    std::string out;
    for (const long c : codes) out += std::to_string(c) + " ";
    return out;
}

long operator_pair_status() {
    return curl_status(kMgmt, "/api/v1/pair", nullptr);
}

// True while nothing shows that the host has closed `fd`; what came is
// read and dropped.
bool still_open(int fd) {
    return !closed_now(fd);
}

// Relays TCP connections from a port of its own on 127.0.0.1 to the host's
// `target` port, connecting from `source`, and holds every chunk `one_way`
// in each direction: a client a round trip of twice that away.
class Relay {
  public:
    Relay(std::string source, unsigned short target, std::chrono::milliseconds one_way)
        : source_(std::move(source)), target_(target), one_way_(one_way) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 64);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accepting_ = std::thread([this] { accept_loop(); });
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay() {
        stop_ = true;
        accepting_.join();
        std::lock_guard lock(mu_);
        for (auto& t : pipes_) t.join();
        ::close(listener_);
    }
    unsigned short port() const { return port_; }

  private:
    struct Link {
        int client = -1, host = -1;
        ~Link() {
            ::close(client);
            ::close(host);
        }
    };
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int host = connect_from(source_.c_str(), target_);
            if (host < 0) {
                ::close(client);
                continue;
            }
            auto link = std::make_shared<Link>();
            link->client = client;
            link->host = host;
            std::lock_guard lock(mu_);
            pipes_.emplace_back([this, link] { pipe(link->client, link->host); });
            pipes_.emplace_back([this, link] { pipe(link->host, link->client); });
        }
    }
    void pipe(int from, int to) {
        char buf[65536];
        while (!stop_) {
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::this_thread::sleep_for(one_way_);
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w =
                    ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0) {
                    ::shutdown(from, SHUT_RD);
                    return;
                }
                sent += w;
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    std::string source_;
    unsigned short target_;
    std::chrono::milliseconds one_way_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::thread> pipes_;
    std::thread accepting_;
};

// What each connection of a crowd does once open, so that it looks busy
// to a gate that counts a begun request as work.
enum class Busy {
    BodyNeverSent,    // HTTP/1.1 head announcing a body that never comes
    StreamsRenewed,   // HTTP/2 streams without END_STREAM, one more now and then
    HeaderBlockOpen,  // an HTTP/2 HEADERS frame without END_HEADERS
};

std::string busy_path(unsigned short port) {
    return port == kMgmt ? "/api/v1/pair" : "/serverinfo";
}

std::string busy_bytes(Busy shape, unsigned short port) {
    const std::string scheme = port == kHttp ? "http" : "https";
    const std::string block = h2wire::request_block("GET", busy_path(port), scheme);
    switch (shape) {
        case Busy::BodyNeverSent:
            return "GET " + busy_path(port) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n";
        case Busy::StreamsRenewed:
            return h2wire::opening(block, h2wire::kEndHeaders);
        case Busy::HeaderBlockOpen:
            return h2wire::opening(block, 0);
    }
    return {};
}

// Keeps `per_address` connections from each of `addresses` addresses
// (from 127.0.0.10 on) open on each of the three ports, every one of them
// in `shape`, and opens a new one for each the host closes, until stopped.
class BusyCrowd {
  public:
    BusyCrowd(Busy shape, const Identity& id, int addresses, int per_address)
        : shape_(shape), id_(id) {
        for (const unsigned short port : kPorts)
            for (int a = 0; a < addresses; ++a)
                for (int i = 0; i < per_address; ++i)
                    slots_.push_back(Slot{port, "127.0.0." + std::to_string(10 + a)});
        thread_ = std::thread([this] { run(); });
    }
    BusyCrowd(const BusyCrowd&) = delete;
    BusyCrowd& operator=(const BusyCrowd&) = delete;
    ~BusyCrowd() {
        stop_ = true;
        thread_.join();
    }
    // Every place has been filled once.
    bool filled() const { return filled_.load(); }
    std::size_t renewed() const { return renewed_.load(); }

  private:
    struct Slot {
        unsigned short port;
        std::string source;
        std::unique_ptr<TlsClient> tls;
        int fd = -1;
        std::uint32_t next_stream = 3;
        Clock::time_point renew_at{};
        int socket() const { return tls ? tls->fd() : fd; }
        bool send(std::string_view bytes) const {
            return tls ? tls->send(bytes) : raw_send(fd)(bytes);
        }
        ~Slot() {
            if (fd >= 0) ::close(fd);
        }
        Slot(unsigned short p, std::string s) : port(p), source(std::move(s)) {}
        Slot(Slot&& o) noexcept
            : port(o.port),
              source(std::move(o.source)),
              tls(std::move(o.tls)),
              fd(std::exchange(o.fd, -1)),
              next_stream(o.next_stream),
              renew_at(o.renew_at) {}
        Slot& operator=(Slot&&) = delete;
    };
    void run() {
        while (!stop_) {
            for (auto& s : slots_) {
                if (stop_) return;
                if (s.socket() >= 0 && still_open(s.socket())) {
                    renew(s);
                    continue;
                }
                if (s.socket() >= 0) ++renewed_;
                open(s);
            }
            filled_ = true;
            std::this_thread::sleep_for(20ms);
        }
    }
    void open(Slot& s) {
        s.tls.reset();
        if (s.fd >= 0) ::close(s.fd);
        s.fd = -1;
        if (s.port == kHttp) {
            s.fd = connect_from(s.source.c_str(), s.port);
            if (s.fd < 0) return;
        } else {
            s.tls = tls_from(s.source, s.port, id_, 2000ms);
            if (!s.tls->ok()) return;
        }
        s.send(busy_bytes(shape_, s.port));
        s.next_stream = 3;
        s.renew_at = Clock::now() + 5s;
    }
    // One more stream on each HTTP/2 connection now and then.
    void renew(Slot& s) {
        if (shape_ != Busy::StreamsRenewed || Clock::now() < s.renew_at) return;
        const std::string scheme = s.port == kHttp ? "http" : "https";
        s.send(h2wire::frame(h2wire::kHeaders, h2wire::kEndHeaders, s.next_stream,
                             h2wire::request_block("GET", busy_path(s.port), scheme)));
        s.next_stream += 2;
        s.renew_at = Clock::now() + 5s;
    }

    Busy shape_;
    const Identity& id_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> filled_{false};
    std::atomic<std::size_t> renewed_{0};
    std::thread thread_;
};

// A stranger's pool of kept-alive connections on the three ports (15
// addresses x 17 from 127.0.0.20 on, one request each every 10 s, renewed
// when closed), and a trickle of newcomers from 16 addresses from
// 127.0.0.40 on: on plain HTTP each sends one request, takes its answer
// and stays; beside each, a silent one comes to each TLS port. The
// newcomers come as fast as the host answers the plain ones (a few at a
// time), so that they press the listeners without queueing up in the
// kernel's accept queue of a slow machine.
class PoolAndTrickle {
  public:
    explicit PoolAndTrickle(const Identity& id) : id_(id) {
        for (const unsigned short port : kPorts) {
            for (int a = 0; a < 15; ++a)
                for (int i = 0; i < 17; ++i)
                    pool_.push_back(Member{port, "127.0.0." + std::to_string(20 + a)});
        }
        threads_.emplace_back([this] { keep_pool(); });
        for (int w = 0; w < kTricklers; ++w) threads_.emplace_back([this, w] { trickle(w); });
    }
    PoolAndTrickle(const PoolAndTrickle&) = delete;
    PoolAndTrickle& operator=(const PoolAndTrickle&) = delete;
    ~PoolAndTrickle() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    bool filled() const { return filled_.load(); }
    // Newcomers answered so far.
    std::size_t newcomers() const { return newcomers_.load(); }

  private:
    static constexpr int kTricklers = 4;
    struct Member {
        unsigned short port;
        std::string source;
        std::unique_ptr<TlsClient> tls;
        int fd = -1;
        Clock::time_point next{};
        Member(unsigned short p, std::string s) : port(p), source(std::move(s)) {}
        Member(Member&& o) noexcept
            : port(o.port),
              source(std::move(o.source)),
              tls(std::move(o.tls)),
              fd(std::exchange(o.fd, -1)),
              next(o.next) {}
        Member& operator=(Member&&) = delete;
        ~Member() {
            if (fd >= 0) ::close(fd);
        }
        int socket() const { return tls ? tls->fd() : fd; }
    };
    std::string request(unsigned short port) const {
        return "GET " + std::string(port == kMgmt ? "/api/v1/health" : "/serverinfo") +
               " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    // Opens `m` and sends its first request; false when refused.
    bool open(Member& m) {
        m.tls.reset();
        if (m.fd >= 0) ::close(m.fd);
        m.fd = -1;
        if (m.port == kHttp) {
            m.fd = connect_from(m.source.c_str(), m.port);
            return m.fd >= 0 && raw_send(m.fd)(request(m.port));
        }
        m.tls = tls_from(m.source, m.port, id_, 2000ms);
        return m.tls->ok() && m.tls->send(request(m.port));
    }
    // Whether the answer to the first request came.
    static bool answered(Member& m) {
        if (m.tls) return !m.tls->read_some().empty();
        pollfd p{m.fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return false;
        char buf[4096];
        return ::recv(m.fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
    }
    void keep_pool() {
        while (!stop_) {
            for (auto& m : pool_) {
                if (stop_) return;
                if (m.socket() < 0 || !still_open(m.socket())) {
                    open(m);
                    m.next = Clock::now() + 10s;
                } else if (Clock::now() >= m.next) {
                    if (m.tls) {
                        m.tls->send(request(m.port));
                    } else {
                        raw_send(m.fd)(request(m.port));
                    }
                    m.next = Clock::now() + 10s;
                }
            }
            filled_ = true;
            std::this_thread::sleep_for(50ms);
        }
    }
    void trickle(int worker) {
        std::deque<Member> held;
        for (int n = worker; !stop_; n += kTricklers) {
            const std::string source = "127.0.0." + std::to_string(40 + n % 16);
            for (const unsigned short port : {kHttps, kMgmt}) {
                Member silent{port, source};
                silent.fd = connect_from(source.c_str(), port);
                held.push_back(std::move(silent));
            }
            Member m{kHttp, source};
            if (open(m) && answered(m)) ++newcomers_;
            held.push_back(std::move(m));
            // The host closes them anyway (taken, or at a deadline); keep
            // descriptors in bounds.
            while (held.size() > 450) held.pop_front();
        }
    }

    const Identity& id_;
    std::vector<Member> pool_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> filled_{false};
    std::atomic<std::size_t> newcomers_{0};
    std::vector<std::thread> threads_;
};

class ServeFronts : public ::testing::Test {
  protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        make_identity(device, tmp.path(), "device");
        make_identity(stranger, tmp.path(), "stranger");
    }
    void TearDown() override { stop(); }

    void start(const std::vector<std::string>& extra = {}) {
        auto env = serve_env(tmp.path());
        std::vector<std::string> argv{host_program(STREVALIX_HOST_BIN), "serve", "--gamestream",
                                      "--mgmt-token", kFrontsToken};
        argv.insert(argv.end(), extra.begin(), extra.end());
        host = std::make_unique<HostProcess>(argv, env, tmp.path() / "host.log");
        ASSERT_TRUE(host->wait_for("nvhttp listening")) << host->log();
        for (const unsigned short port : kPorts) ASSERT_TRUE(wait_listening(port)) << port;
    }
    void stop() {
        if (host && host->running()) {
            host->signal(SIGTERM);
            EXPECT_EQ(host->wait_exit(60s), std::optional<int>(0)) << host->log();
        }
        host.reset();
    }

    // Pairs `id` as a device on `address` through every phase, the PIN
    // posted by the operator.
    void pair(const Identity& id, const std::string& address) {
        PairingClient c("0123456789ABCDEF", id.cert_file, id.key_file);
        c.source_address = address;
        auto exchanged = std::async(std::launch::async, [&] { return c.get_server_cert("4711"); });
        ASSERT_TRUE(wait_until([] { return post_pin("4711") == 204; }, 60s, 100ms)) << host->log();
        ASSERT_TRUE(exchanged.get()) << host->log();
        ASSERT_TRUE(c.send_challenge());
        ASSERT_TRUE(c.send_challenge_response());
        ASSERT_EQ(c.send_pairing_secret(), 1) << host->log();
    }
    static long post_pin(const std::string& pin, const std::string& handshake = "") {
        std::string body = R"({"pin":")" + pin + "\"";
        if (!handshake.empty()) body += R"(,"handshake":")" + handshake + "\"";
        body += "}";
        const auto r =
            run({"/usr/bin/curl", "-ksS", "--noproxy", "*", "--max-time", "20", "-X", "POST", "-H",
                 std::string("Authorization: Bearer ") + kFrontsToken, "-H",
                 "Content-Type: application/json", "--data", body, "-o", "/dev/null", "-w",
                 "%{http_code}", "https://127.0.0.1:47990/api/v1/pair/pin"},
                current_env());
        return r.out.empty() ? 0 : std::stol(r.out);
    }
    // The paired device's launch over HTTPS (libcurl, a connection of its
    // own), from its address.
    bool device_launches() {
        PairingClient c("0123456789ABCDEF", device.cert_file, device.key_file);
        c.source_address = kFrontsDevice;
        const auto r = c.fetch(kLaunch, true);
        return r.http_status == 200 &&
               r.body.find("<gamesession>1</gamesession>") != std::string::npos;
    }

    TempDir tmp;
    std::unique_ptr<HostProcess> host;
    Identity device, stranger;
};

// Eight addresses x 32 connections on each port, every one of them looking
// busy in one of three ways and renewed when the host closes it: the paired
// client's launch and the operator's pairing status are answered.
TEST_F(ServeFronts, ConnectionsThatLookBusyHoldNoListenerShut) {
    start();
    pair(device, kFrontsDevice);
    const struct {
        const char* what;
        Busy shape;
    } shapes[] = {
        {"HTTP/1.1 body never sent", Busy::BodyNeverSent},
        {"HTTP/2 streams renewed", Busy::StreamsRenewed},
        {"HTTP/2 header block never ended", Busy::HeaderBlockOpen},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.what);
        BusyCrowd crowd(s.shape, stranger, 8, 32);
        ASSERT_TRUE(wait_until([&] { return crowd.filled(); }, 180s));
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            EXPECT_TRUE(device_launches());
            EXPECT_EQ(operator_pair_status(), 200);
            EXPECT_EQ(curl_status(kHttp, "/serverinfo", nullptr), 200);
        }
        EXPECT_GT(crowd.renewed(), 0u) << "the host never closed a crowd connection";
    }
    ASSERT_EQ(host->wait_exit(0ms), std::nullopt) << host->log();
}

// A stranger holds a pool of kept-alive connections on each port and opens
// newcomers from other addresses all the time; a client a 10 ms round trip
// away, one connection per request as Moonlight makes them, gets every
// answer: the paired device's app list, the operator's pairing status and
// the server information over plain HTTP.
TEST_F(ServeFronts, APoolAndATrickleOfStrangersLeaveEveryClientRequestAnswered) {
    start();
    pair(device, kFrontsDevice);
    PoolAndTrickle strangers(stranger);
    ASSERT_TRUE(wait_until([&] { return strangers.filled(); }, 180s));
    Relay to_http(kFrontsDevice, kHttp, 5ms), to_https(kFrontsDevice, kHttps, 5ms),
        to_mgmt(kFrontsDevice, kMgmt, 5ms);
    const std::size_t before = strangers.newcomers();
    auto run30 = [](const std::function<long()>& request) {
        std::vector<long> codes;
        for (int i = 0; i < 30; ++i) codes.push_back(request());
        return codes;
    };
    auto applist = std::async(std::launch::async, [&] {
        return run30([&] { return curl_status(kHttps, "/applist", &device, to_https.port()); });
    });
    auto pairing = std::async(std::launch::async, [&] {
        return run30([&] { return curl_status(kMgmt, "/api/v1/pair", nullptr, to_mgmt.port()); });
    });
    auto info = std::async(std::launch::async, [&] {
        return run30([&] { return curl_status(kHttp, "/serverinfo", nullptr, to_http.port()); });
    });
    const auto results = {std::pair{"/applist", applist.get()},
                          std::pair{"/api/v1/pair", pairing.get()},
                          std::pair{"/serverinfo", info.get()}};
    const std::size_t came = strangers.newcomers() - before;
    for (const auto& [what, codes] : results) {
        SCOPED_TRACE(what);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 200L), 30) << fmt_codes(codes);
    }
    EXPECT_GT(came, 300u) << "newcomers answered while the client asked";
    ASSERT_EQ(host->wait_exit(0ms), std::nullopt) << host->log();
}

// Every way of leaving a request head unfinished, on each of the three
// listeners as the program runs them: each connection is closed within
// seconds (a minute would be a fault), while a kept-alive client of each
// stays. Plain HTTP to the management port is told to use https.
TEST_F(ServeFronts, EveryUnfinishedRequestHeadEndsOnEveryListener) {
    start();
    const std::string from = "127.0.0.2";
    std::vector<std::string> names;
    std::vector<int> fds, plain_fds;
    std::vector<std::unique_ptr<TlsClient>> tls;
    auto trickler = std::make_unique<Trickler>(100ms);
    for (const unsigned short port : kPorts) {
        const std::string listener = std::to_string(port) + ": ";
        if (port != kHttp) {
            const int bare = connect_from(from.c_str(), port);
            ASSERT_GE(bare, 0);
            names.push_back(listener + "no byte at all");
            fds.push_back(bare);
            plain_fds.push_back(bare);
            const int hello = connect_from(from.c_str(), port);
            ASSERT_GE(hello, 0);
            trickler->add(raw_send(hello), client_hello());
            names.push_back(listener + "a ClientHello a byte at a time");
            fds.push_back(hello);
            plain_fds.push_back(hello);
        }
        for (const StallShape& shape : stalling_shapes()) {
            names.push_back(listener + shape.what);
            if (port == kHttp) {
                const int fd = connect_from(from.c_str(), port);
                ASSERT_GE(fd, 0);
                if (!shape.sent.empty()) ASSERT_TRUE(raw_send(fd)(shape.sent)) << names.back();
                if (!shape.trickled.empty())
                    trickler->add(raw_send(fd), shape.trickled, shape.chunk);
                fds.push_back(fd);
                plain_fds.push_back(fd);
                continue;
            }
            // Tried again where a loaded machine's handshake took the
            // first request's deadline and the server closed first.
            std::unique_ptr<TlsClient> c;
            for (int attempt = 0; attempt < 3 && !c; ++attempt) {
                c = tls_from(from, port, stranger);
                if (!c->ok() || (!shape.sent.empty() && !c->send(shape.sent))) c.reset();
            }
            ASSERT_TRUE(c) << names.back();
            if (!shape.trickled.empty()) {
                TlsClient* raw = c.get();
                trickler->add([raw](std::string_view bytes) { return raw->send(bytes); },
                              shape.trickled, shape.chunk);
            }
            fds.push_back(c->fd());
            tls.push_back(std::move(c));
        }
    }
    // Kept-alive clients.
    std::vector<std::unique_ptr<TlsClient>> kept;
    for (const unsigned short port : {kHttps, kMgmt}) {
        kept.push_back(answered_client("127.0.0.4", port, device,
                                       "GET /serverinfo HTTP/1.1\r\nHost: x\r\n\r\n", ""));
        ASSERT_TRUE(kept.back()) << port;
    }
    const int kept_plain = connect_from("127.0.0.4", kHttp);
    plain_fds.push_back(kept_plain);
    ASSERT_TRUE(raw_send(kept_plain)("GET /serverinfo HTTP/1.1\r\nHost: x\r\n\r\n"));

    const auto closed = closed_within(fds, 20s);
    for (std::size_t i = 0; i < fds.size(); ++i) EXPECT_TRUE(closed[i]) << names[i];
    for (const auto& k : kept) EXPECT_FALSE(closed_now(k->fd())) << "a kept-alive TLS client";
    EXPECT_FALSE(closed_now(kept_plain)) << "a kept-alive plain client";
    trickler.reset();
    for (const int fd : plain_fds) ::close(fd);

    const auto r = run({"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "20", "-w",
                        "\n%{http_code}", "http://127.0.0.1:47990/api/v1/health"},
                       current_env());
    EXPECT_TRUE(r.out.ends_with("\n400")) << r.out << r.err;
    EXPECT_NE(r.out.find("https://"), std::string::npos) << r.out;
    ASSERT_EQ(host->wait_exit(0ms), std::nullopt) << host->log();
}

// Forty addresses of one IPv6 /64 open kept-alive connections to the
// management API on [::]:47990: they count as one source, so no more than
// its share stays open, the oldest giving way.
TEST_F(ServeFronts, AnIpv6Slash64HoldsNoMoreThanItsShare) {
    std::string add = "set -e; ";
    for (int i = 1; i <= 40; ++i)
        add += "ip -6 addr add fd5a:0:0:7::" + std::to_string(i) + "/64 dev lo nodad; ";
    const auto made = run({"/bin/sh", "-c", add}, current_env());
    ASSERT_EQ(made.status, 0) << made.err;
    start({"--mgmt-bind", "[::]:47990"});
    constexpr std::size_t kShare = 32;
    std::vector<std::unique_ptr<TlsClient>> peers;
    for (int i = 1; i <= 40; ++i) {
        peers.push_back(answered_client("fd5a:0:0:7::" + std::to_string(i), kMgmt, stranger,
                                        "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n",
                                        "200 OK"));
        ASSERT_TRUE(peers.back()) << i;
    }
    std::vector<bool> closed(peers.size(), false);
    const auto count = [&] {
        for (std::size_t i = 0; i < peers.size(); ++i)
            if (!closed[i] && closed_now(peers[i]->fd())) closed[i] = true;
        return static_cast<std::size_t>(std::count(closed.begin(), closed.end(), true));
    };
    wait_until([&] { return count() >= peers.size() - kShare; }, 10s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(), peers.size() - kShare);
    for (std::size_t i = 0; i < peers.size(); ++i)
        EXPECT_EQ(closed[i], i < peers.size() - kShare) << "the oldest give way: " << i;
    ASSERT_EQ(host->wait_exit(0ms), std::nullopt) << host->log();
}

// Two devices wait for their PINs; the operator posts both PINs at once,
// each naming its handshake, over one HTTP/2 connection and then over two
// TLS connections: both answers are 204 and both devices pair.
TEST_F(ServeFronts, TwoNamedPinsPostedAtOnceBothArrive) {
    start();
    Identity second;
    make_identity(second, tmp.path(), "second");
    const auto post = [](const std::string& pin, const std::string& id) {
        return R"({"pin":")" + pin + R"(","handshake":")" + id + R"("})";
    };
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"authorization", std::string("Bearer ") + kFrontsToken},
        {"content-type", "application/json"}};
    for (const bool one_connection : {true, false}) {
        SCOPED_TRACE(one_connection ? "one HTTP/2 connection" : "two TLS connections");
        const std::string a = one_connection ? "127.0.0.5" : "127.0.0.7";
        const std::string b = one_connection ? "127.0.0.6" : "127.0.0.8";
        PairingClient first("0123456789ABCDEF", device.cert_file, device.key_file);
        PairingClient other("0123456789ABCDEF", second.cert_file, second.key_file);
        first.source_address = a;
        other.source_address = b;
        auto first_cert =
            std::async(std::launch::async, [&] { return first.get_server_cert("1111"); });
        auto other_cert =
            std::async(std::launch::async, [&] { return other.get_server_cert("2222"); });
        json waiting;
        ASSERT_TRUE(wait_until(
            [&] {
                const auto r = run({"/usr/bin/curl", "-ksS", "--noproxy", "*", "-H",
                                    std::string("Authorization: Bearer ") + kFrontsToken,
                                    "https://127.0.0.1:47990/api/v1/pair"},
                                   current_env());
                waiting = json::parse(r.out, nullptr, false);
                return waiting.is_object() && waiting["handshakes"].size() == 2;
            },
            60s, 50ms))
            << host->log();
        std::string id_a, id_b;
        for (const json& h : waiting["handshakes"])
            (h["address"] == a ? id_a : id_b) = h["id"].get<std::string>();
        ASSERT_FALSE(id_a.empty());
        ASSERT_FALSE(id_b.empty());

        std::vector<unsigned> statuses;
        if (one_connection) {
            auto tls = tls_from("127.0.0.1", kMgmt, stranger);
            ASSERT_TRUE(tls->ok());
            H2Client h2(*tls);
            const auto s1 = h2.request("POST", "/api/v1/pair/pin", fields, post("1111", id_a));
            const auto s2 = h2.request("POST", "/api/v1/pair/pin", fields, post("2222", id_b));
            ASSERT_TRUE(h2.pump_until_closed({s1, s2}, 30s));
            statuses = {h2.status[s1], h2.status[s2]};
        } else {
            std::vector<std::unique_ptr<TlsClient>> conns;
            for (int i = 0; i < 2; ++i) {
                conns.push_back(tls_from("127.0.0.1", kMgmt, stranger));
                ASSERT_TRUE(conns.back()->ok());
            }
            std::latch ready(2);
            std::vector<std::string> answers(2);
            std::vector<std::thread> posting;
            for (int i = 0; i < 2; ++i) {
                posting.emplace_back([&, i] {
                    const std::string body = i == 0 ? post("1111", id_a) : post("2222", id_b);
                    const std::string request =
                        "POST /api/v1/pair/pin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        std::string(kFrontsToken) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
                    ready.arrive_and_wait();
                    if (conns[i]->send(request)) answers[i] = conns[i]->read_some();
                });
            }
            for (auto& t : posting) t.join();
            for (const auto& answer : answers)
                statuses.push_back(answer.starts_with("HTTP/1.1 204 ") ? 204u : 0u);
        }
        EXPECT_EQ(statuses, (std::vector<unsigned>{204u, 204u}));
        ASSERT_TRUE(first_cert.get()) << host->log();
        ASSERT_TRUE(other_cert.get()) << host->log();
        for (PairingClient* c : {&first, &other}) {
            ASSERT_TRUE(c->send_challenge());
            ASSERT_TRUE(c->send_challenge_response());
            EXPECT_TRUE(c->host_checked());
            EXPECT_EQ(c->send_pairing_secret(), 1) << host->log();
        }
    }
}

}  // namespace
}  // namespace sxtest
