// Helpers for the HTTPS tests: certificates made on the spot, a server on a
// private runtime, and background child processes stopped by PID.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "gamestream/identity/tls.hpp"
#include "http/plain_server.hpp"
#include "process.hpp"

namespace sxtest {

enum class KeyKind { Rsa2048, EcP256 };

// Holds one certificate twice, as PEM text for files and command-line tools and as OpenSSL handles
// for signing and in-process TLS. It is move-only because the destructor frees both handles.
struct TestCert {
    std::string cert_pem;
    std::string key_pem;
    EVP_PKEY* key = nullptr;  // owned
    X509* cert = nullptr;     // owned

    TestCert() = default;
    TestCert(const TestCert&) = delete;
    TestCert& operator=(const TestCert&) = delete;
    TestCert(TestCert&& o) noexcept { *this = std::move(o); }
    // Swapping leaves no handle with two owners. In a move construction this object starts with
    // null handles, so the source ends up holding nulls, which the OpenSSL free functions accept.
    TestCert& operator=(TestCert&& o) noexcept {
        std::swap(cert_pem, o.cert_pem);
        std::swap(key_pem, o.key_pem);
        std::swap(key, o.key);
        std::swap(cert, o.cert);
        return *this;
    }
    ~TestCert() {
        EVP_PKEY_free(key);
        X509_free(cert);
    }
};

// Copies the contents of a memory BIO. The bytes belong to the BIO, so the call must come before
// BIO_free, and they are not NUL-terminated, so the length is passed explicitly.
inline std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// A certificate for `cn`, valid from now+not_before_s to now+not_after_s,
// signed by `issuer` (self-signed when null).
inline TestCert make_cert(KeyKind kind, const std::string& cn, long not_before_s = -3600,
                          long not_after_s = 86400, const TestCert* issuer = nullptr) {
    TestCert c;
    c.key = kind == KeyKind::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    c.cert = X509_new();
    // The X.509 version field counts from zero, so 2 means version 3.
    X509_set_version(c.cert, 2);
    // Shared by all calls, so certificates made one after another get different serial numbers.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(c.cert), serial++);
    // Both offsets are seconds relative to now, and negative ones lie in the past: -86400 * 30 and
    // -86400 * 10 give a certificate that ended ten days ago.
    X509_gmtime_adj(X509_getm_notBefore(c.cert), not_before_s);
    X509_gmtime_adj(X509_getm_notAfter(c.cert), not_after_s);
    X509_set_pubkey(c.cert, c.key);
    // This pointer belongs to the certificate, so adding the CN below edits the subject in place
    // and there is nothing to free.
    X509_NAME* name = X509_get_subject_name(c.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // When self-signed, the subject doubles as the issuer, so the CN must already have been added.
    X509_set_issuer_name(c.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    // Signing comes last because the signature covers the fields set above; changing one
    // afterwards would invalidate it.
    X509_sign(c.cert, issuer ? issuer->key : c.key, EVP_sha256());

    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c.cert);
    c.cert_pem = bio_text(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    // With no cipher given the key is written unencrypted, so client programs can load it without
    // a passphrase.
    PEM_write_bio_PrivateKey(b, c.key, nullptr, nullptr, 0, nullptr, nullptr);
    c.key_pem = bio_text(b);
    BIO_free(b);
    return c;
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so a program
    // started next reads the whole text. An existing file is replaced.
    std::ofstream(p, std::ios::binary) << text;
}

// The SHA-256 fingerprint as the openssl tool reports it, in lower-case hex
// without colons.
inline std::string openssl_fingerprint(const std::filesystem::path& cert_file) {
    auto r = run({"/usr/bin/openssl", "x509", "-in", cert_file.string(), "-noout", "-fingerprint",
                  "-sha256"},
                 current_env());
    // The label before '=' contains hex letters of its own, so collecting starts after it.
    // "Fingerprint=AB:3F" gives "ab3f"; a full SHA-256 gives 64 digits.
    auto eq = r.out.find('=');
    std::string hex;
    for (std::size_t i = eq + 1; i < r.out.size(); ++i) {
        const char ch = r.out[i];
        if (std::isxdigit(static_cast<unsigned char>(ch)))
            hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
    return hex;
}

// A free TCP port on 127.0.0.1 (closed again before returning).
inline unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves the port at 0, which asks the kernel to choose one; getsockname
    // then reads the choice back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Connects to 127.0.0.1:port; -1 when nobody listens.
inline int connect_loopback(unsigned short port) {
    // Close-on-exec keeps programs started meanwhile from inheriting the socket and holding the
    // connection open after it is closed here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // With no listener, a connect whose ephemeral source port happens to be
    // `port` meets itself (TCP simultaneous open) and succeeds: that is no
    // server.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_port == a.sin_port) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Tries up to 200 times with 25 ms pauses, so it gives up after roughly five seconds. Each
// successful probe is a real connection that the server sees close without a byte sent.
inline bool wait_listening(unsigned short port) {
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// A child process running in the background; killed and reaped by PID on
// destruction.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        // execv wants mutable pointers, hence the copy. It is built before the fork because other
        // threads may be running, and the child should then do no more than exec or _exit. There
        // is no PATH search, so argv[0] must be a full path.
        std::vector<std::string> copy = argv;
        std::vector<char*> args;
        for (auto& s : copy) args.push_back(s.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // A failed fork leaves -1 here, and kill(-1) would signal every process this user may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // Reaping avoids a zombie, but it blocks until the child has really exited after
            // SIGTERM.
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

// serve_https on a private multi-thread runtime, on `address` (127.0.0.1
// unless told).
class TestServer {
  public:
    TestServer(strevalix_host::SharedTlsServerConfig config, strevalix_host::http::Router router,
               strevalix_host::ServeHttpsOptions options = {}, unsigned short port = 0,
               const char* address = "127.0.0.1")
        : port_(port ? port : free_port()) {
        namespace asio = boost::asio;
        // Uses port_ rather than the parameter, which is 0 when a free port was picked.
        const asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port_);
        asio::co_spawn(
            ioc_, strevalix_host::serve_https(ep, std::move(config), std::move(router), options),
            [this](std::exception_ptr, strevalix_host::Result<void> r) {
                // This runs on a runtime thread while the test may be polling result(), so both
                // take the mutex.
                std::lock_guard lock(mu_);
                result_ = std::move(r);
            });
        // The threads start after co_spawn has queued work; run() on an idle context would return
        // at once.
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~TestServer() {
        // Stopping abandons pending work, so open connections do not delay the join. The threads
        // use ioc_ and must be joined before the members are destroyed.
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    unsigned short port() const { return port_; }
    // The listener's result once it has ended.
    std::optional<strevalix_host::Result<void>> result() {
        // Returns a copy, empty while the listener is still running; a test can poll it to wait
        // for a bind failure.
        std::lock_guard lock(mu_);
        return result_;
    }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    unsigned short port_;
    boost::asio::io_context ioc_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::optional<strevalix_host::Result<void>> result_;
};

// serve_http (plain HTTP) on 127.0.0.1 on a private multi-thread runtime.
class TestPlainServer {
  public:
    explicit TestPlainServer(strevalix_host::http::Router router,
                             strevalix_host::http::ServeHttpOptions options = {})
        : port_(free_port()) {
        namespace asio = boost::asio;
        const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
        // The outcome is discarded, so a test learns that the server is up by probing the port,
        // for instance with wait_listening.
        asio::co_spawn(ioc_, strevalix_host::http::serve_http(ep, std::move(router), options),
                       [](std::exception_ptr, strevalix_host::Result<void>) {});
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~TestPlainServer() {
        // Same order as in TestServer: stop first, or the joins would wait for as long as the
        // listener runs.
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    unsigned short port() const { return port_; }

  private:
    unsigned short port_;
    boost::asio::io_context ioc_;
    std::vector<std::thread> threads_;
};

}  // namespace sxtest
