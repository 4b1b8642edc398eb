// The GameStream front against a crowd of strangers that hold both ports
// shut with silent connections from eight addresses and renew each one the
// host closes: the paired client's launch and a new client's server
// information still get through.
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "hostile_support.hpp"
#include "session_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using sxtest::Session;

constexpr int kAddresses = 8;
constexpr int kPerAddress = 32;

// True while nothing shows that the peer has closed `fd`.
bool still_open(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// One silent connection of the crowd: a bare TCP connection, or a TLS one
// that completed its handshake with a certificate of its own.
struct Silent {
    std::unique_ptr<sxtest::TlsClient> tls;
    int fd = -1;
    ~Silent() {
        if (fd >= 0) ::close(fd);
    }
    int socket() const { return tls ? tls->fd() : fd; }
};

// Keeps kAddresses x kPerAddress silent connections open on each port from
// 127.0.0.10 on, opening a new one for each the host closes, until stopped.
class Crowd {
  public:
    Crowd(X509* cert, EVP_PKEY* key) : cert_(cert), key_(key) {
        thread_ = std::thread([this] { run(); });
    }
    ~Crowd() {
        stop_ = true;
        thread_.join();
    }
    // Every place has been filled once.
    bool filled() const { return filled_.load(); }
    std::size_t renewed() const { return renewed_.load(); }

  private:
    void run() {
        std::vector<Silent> plain(kAddresses * kPerAddress), secure(kAddresses * kPerAddress);
        while (!stop_) {
            for (std::size_t i = 0; i < plain.size() && !stop_; ++i) {
                const std::string source = "127.0.0." + std::to_string(10 + i / kPerAddress);
                refill(plain[i], source, 47989, false);
                // Half the addresses finish the TLS handshake, half never begin it.
                refill(secure[i], source, 47984, (i / kPerAddress) % 2 == 0);
            }
            filled_ = true;
            std::this_thread::sleep_for(20ms);
        }
    }
    void refill(Silent& s, const std::string& source, unsigned short port, bool handshake) {
        if (s.socket() >= 0 && still_open(s.socket())) return;
        if (s.socket() >= 0) ++renewed_;
        s.tls.reset();
        if (s.fd >= 0) ::close(s.fd);
        s.fd = -1;
        if (handshake) {
            sxtest::TlsClient::Options o;
            o.source = source.c_str();
            o.cert = cert_;
            o.key = key_;
            o.io_limit = 2000ms;
            s.tls = std::make_unique<sxtest::TlsClient>(port, o);
        } else {
            s.fd = sxtest::connect_from(source.c_str(), port);
        }
    }

    X509* cert_;
    EVP_PKEY* key_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> filled_{false};
    std::atomic<std::size_t> renewed_{0};
    std::thread thread_;
};

template <class T, T* (*Read)(FILE*, T**, pem_password_cb*, void*)>
T* read_pem(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    T* out = Read(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return out;
}

TEST_F(Session, ACrowdOfSilentStrangersHoldsNoFrontShut) {
    ::signal(SIGPIPE, SIG_IGN);
    X509* cert = read_pem<X509, &PEM_read_X509>(stranger.cert);
    EVP_PKEY* key = read_pem<EVP_PKEY, &PEM_read_PrivateKey>(stranger.key);
    ASSERT_TRUE(cert && key);
    {
        Crowd crowd(cert, key);
        ASSERT_TRUE(sxtest::wait_until([&] { return crowd.filled(); }, 120s));
        const std::string launch =
            "/launch?appid=1&rikey=000102030405060708090a0b0c0d0e0f&rikeyid=7&mode=1280x720x60";
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const auto launched = get(launch, &paired);
            EXPECT_EQ(launched.code, "200");
            EXPECT_NE(launched.body.find("<gamesession>1</gamesession>"), std::string::npos)
                << launched.body;
            const auto secure = get("/serverinfo", &second, "127.0.0.3");
            EXPECT_EQ(secure.code, "200");
            EXPECT_NE(secure.body.find("<PairStatus>"), std::string::npos) << secure.body;
            const auto plain = get_plain("/serverinfo");
            EXPECT_EQ(plain.code, "200");
            EXPECT_NE(plain.body.find("<PairStatus>0</PairStatus>"), std::string::npos)
                << plain.body;
        }
        // The crowd did hold the ports: the host closed its connections
        // (for the newcomers, or at their deadline) and it renewed them.
        EXPECT_GT(crowd.renewed(), 0u);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace
