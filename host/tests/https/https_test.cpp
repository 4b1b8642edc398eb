// HTTPS serving against clients we did not write: curl, openssl s_client and
// socat (as a TLS bridge for curl's HTTP/2).
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "env_guard.hpp"
#include "gamestream/identity/cert.hpp"
#include "https_support.hpp"
#include "log_capture.hpp"
#include "strevalix/log.hpp"

namespace {

using namespace strevalix_host;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using sxtest::KeyKind;

std::string whoami(const http::Request& q) {
    return fmt::format("fp={} addr={} version={} method={}\n",
                       q.peer_cert ? q.peer_cert->hex : "none",
                       q.peer_addr ? q.peer_addr->to_string() : "none",
                       q.version == http::Version::Http2 ? "2" : "1.1", q.method_text);
}

http::Router test_router() {
    http::Router r;
    r.route(http::Method::Get, "/whoami", http::SyncHandler([](http::Request& q) {
                return http::Response::text(200, whoami(q));
            }));
    r.route(http::Method::Post, "/echo", http::SyncHandler([](http::Request& q) {
                return http::Response::text(200, q.body, "application/octet-stream");
            }));
    r.route(http::Method::Get, "/throw", http::SyncHandler([](http::Request&) -> http::Response {
                throw std::runtime_error("handler bug");
            }));
    // Answers after a pause, so that requests on one connection overlap.
    r.route(http::Method::Get, "/slow",
            http::Handler([](http::Request q) -> asio::awaitable<http::Response> {
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_after(300ms);
                co_await t.async_wait(asio::use_awaitable);
                co_return http::Response::text(200, whoami(q));
            }));
    return r;
}

// Shared material: the host identity and a few client certificates.
class HttpsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new sxtest::TempDir();
        host_ = new sxtest::TestCert(sxtest::make_cert(KeyKind::Rsa2048, "strevalix"));
        client_rsa_ = new sxtest::TestCert(sxtest::make_cert(KeyKind::Rsa2048, "client-rsa"));
        client_ec_ = new sxtest::TestCert(sxtest::make_cert(KeyKind::EcP256, "client-ec"));
        // Long expired, and self-signed like every Moonlight client's.
        client_expired_ = new sxtest::TestCert(
            sxtest::make_cert(KeyKind::EcP256, "client-expired", -86400 * 30, -86400 * 10));
        for (auto [name, c] : {std::pair{"rsa", client_rsa_}, std::pair{"ec", client_ec_},
                               std::pair{"expired", client_expired_}}) {
            sxtest::write_file(path(std::string(name) + ".crt"), c->cert_pem);
            sxtest::write_file(path(std::string(name) + ".key"), c->key_pem);
        }
    }
    static void TearDownTestSuite() {
        delete client_expired_;
        delete client_ec_;
        delete client_rsa_;
        delete host_;
        delete dir_;
    }
    static std::string path(const std::string& name) { return (dir_->path() / name).string(); }

    static SharedTlsServerConfig config(bool mandatory) {
        auto c = build_server_config(host_->cert_pem, host_->key_pem, mandatory);
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
        return *c;
    }

    struct Curl {
        int status;
        std::string body;
        std::string http_version;
    };
    // curl against the server; `cert` names a client certificate pair.
    static Curl curl(const std::string& url, std::optional<std::string> cert,
                     std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"/usr/bin/curl", "-sS", "-k", "--noproxy",        "*",
                                      "--max-time",    "20",  "-w", "\n%{http_version}"};
        if (cert) {
            argv.insert(argv.end(),
                        {"--cert", path(*cert + ".crt"), "--key", path(*cert + ".key")});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        auto r = sxtest::run(argv, sxtest::current_env());
        Curl c{r.status, r.out, {}};
        const auto nl = c.body.rfind('\n');
        if (nl != std::string::npos) {
            c.http_version = c.body.substr(nl + 1);
            c.body.resize(nl);
        }
        return c;
    }

    // The listener's defaults, with a first request deadline roomy enough
    // for a client program started on a loaded machine (the deadline has
    // tests of its own).
    static ServeHttpsOptions roomy() {
        ServeHttpsOptions o;
        o.limits.first_request_timeout = 60s;
        return o;
    }

    static sxtest::ProcessResult s_client(unsigned short port, std::vector<std::string> extra) {
        std::vector<std::string> argv{"/usr/bin/openssl", "s_client", "-connect",
                                      "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return sxtest::run(argv, sxtest::current_env(), 20s, "");
    }

    static inline sxtest::TempDir* dir_ = nullptr;
    static inline sxtest::TestCert* host_ = nullptr;
    static inline sxtest::TestCert* client_rsa_ = nullptr;
    static inline sxtest::TestCert* client_ec_ = nullptr;
    static inline sxtest::TestCert* client_expired_ = nullptr;
};

// Any client certificate passes and its fingerprint reaches the handler;
// no certificate passes on the optional listener with no fingerprint. curl's
// --http2 offers h2 by ALPN, which the server does not take: HTTP/1.1.
TEST_F(HttpsTest, OptionalListenerCarriesFingerprintOrNone) {
    sxtest::TestServer server(config(false), test_router(), roomy());
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--http2"}}) {
        for (const std::optional<std::string>& cert :
             {std::optional<std::string>{}, std::optional<std::string>{"rsa"},
              std::optional<std::string>{"ec"}, std::optional<std::string>{"expired"}}) {
            SCOPED_TRACE(cert.value_or("no cert") + (extra.empty() ? "" : " --http2"));
            auto r = curl(server.url("/whoami"), cert, extra);
            ASSERT_EQ(r.status, 0) << r.body;
            EXPECT_EQ(r.http_version, "1.1");
            const std::string fp =
                cert ? sxtest::openssl_fingerprint(path(*cert + ".crt")) : "none";
            ASSERT_EQ(fp.size(), cert ? 64u : 4u);
            EXPECT_NE(r.body.find("fp=" + fp + " "), std::string::npos) << r.body;
            EXPECT_TRUE(std::regex_search(r.body, std::regex(R"(addr=127\.0\.0\.1:\d+ )")))
                << r.body;
        }
    }
}

TEST_F(HttpsTest, MandatoryListenerRefusesClientWithoutCertificate) {
    sxtest::TestServer server(config(true), test_router(), roomy());
    ASSERT_TRUE(sxtest::wait_listening(server.port()));

    auto none = curl(server.url("/whoami"), std::nullopt);
    EXPECT_NE(none.status, 0) << none.body;
    EXPECT_EQ(none.body.find("fp="), std::string::npos);

    auto with = curl(server.url("/whoami"), "expired");
    ASSERT_EQ(with.status, 0) << with.body;
    EXPECT_NE(with.body.find("fp=" + sxtest::openssl_fingerprint(path("expired.crt"))),
              std::string::npos);

    // openssl s_client: without a certificate the request never reaches the
    // router (TLS 1.3 and 1.2); with one it does.
    const std::string request = "GET /whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (const std::string version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        auto refused = sxtest::run(
            {"/usr/bin/openssl", "s_client", "-connect",
             "127.0.0.1:" + std::to_string(server.port()), version, "-ign_eof", "-quiet"},
            sxtest::current_env(), 20s, request);
        EXPECT_EQ(refused.out.find("fp="), std::string::npos) << refused.out;
        EXPECT_NE(refused.err.find("alert"), std::string::npos) << refused.err;
        auto accepted =
            sxtest::run({"/usr/bin/openssl", "s_client", "-connect",
                         "127.0.0.1:" + std::to_string(server.port()), version, "-ign_eof",
                         "-quiet", "-cert", path("rsa.crt"), "-key", path("rsa.key")},
                        sxtest::current_env(), 20s, request);
        EXPECT_NE(accepted.out.find("fp=" + sxtest::openssl_fingerprint(path("rsa.crt"))),
                  std::string::npos)
            << accepted.out << accepted.err;
    }
}

// Versions, suites (server order decides), groups and the chain as seen by
// openssl s_client.
TEST_F(HttpsTest, TlsParametersSeenByOpensslClient) {
    // Leaf signed by a CA; the served chain must hold both.
    auto ca = sxtest::make_cert(KeyKind::Rsa2048, "test-ca");
    auto leaf = sxtest::make_cert(KeyKind::Rsa2048, "strevalix", -3600, 86400, &ca);
    auto cfg = build_server_config(leaf.cert_pem + ca.cert_pem, leaf.key_pem, false);
    ASSERT_TRUE(cfg) << cfg.error().message();
    sxtest::TestServer server(*cfg, test_router(), roomy());
    ASSERT_TRUE(sxtest::wait_listening(server.port()));

    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string expect;  // in the s_client report
    };
    const std::vector<Case> cases{
        {{"-tls1_1"}, false, ""},
        {{"-tls1"}, false, ""},
        {{"-tls1_2"}, true, "New, TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
        {{"-tls1_3"}, true, "New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
        // The client prefers the last configured TLS 1.3 suite; ours wins.
        {{"-tls1_3", "-ciphersuites",
          "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"},
         true,
         "Cipher is TLS_AES_256_GCM_SHA384"},
        {{"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"},
         true,
         "Cipher is TLS_AES_128_GCM_SHA256"},
        {{"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"}, false, ""},
        {{"-tls1_2", "-cipher",
          "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"},
         true,
         "Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256"},
         true,
         "Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
        // Suites outside the list: CBC, plain RSA key exchange.
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256:AES256-GCM-SHA384"}, false, ""},
        // Groups: our order decides in TLS 1.2; P-521 is not offered.
        {{"-tls1_2", "-groups", "P-384:P-256:X25519"}, true, "Server Temp Key: X25519"},
        {{"-tls1_2", "-groups", "P-384:P-256"}, true, "Server Temp Key: ECDH, prime256v1"},
        {{"-tls1_3", "-groups", "P-521"}, false, ""},
        // The whole chain is sent, leaf first.
        {{"-tls1_3", "-showcerts"}, true, " 1 s:CN = test-ca"},
        // A certificate is asked for with no CA names and the provider's
        // signature schemes, in order.
        {{"-tls1_3"}, true, "No client certificate CA names sent"},
        {{"-tls1_2"},
         true,
         "Requested Signature Algorithms: ECDSA+SHA384:ECDSA+SHA256:ECDSA+SHA512:ed25519:"
         "RSA-PSS+SHA512:RSA-PSS+SHA384:RSA-PSS+SHA256:RSA+SHA512:RSA+SHA384:RSA+SHA256\n"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        auto r = s_client(server.port(), c.args);
        const bool handshake_done = r.out.find("Verify return code") != std::string::npos &&
                                    r.out.find("Cipher is (NONE)") == std::string::npos &&
                                    r.status == 0;
        EXPECT_EQ(handshake_done, c.ok) << r.out << r.err;
        if (!c.expect.empty()) {
            EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
        }
    }
}

// curl's HTTP/2 by prior knowledge through socat as the TLS client (no ALPN,
// like every client of these listeners): the connection preface selects
// HTTP/2; requests multiplexed on one connection share the fingerprint and
// the peer address; bodies arrive whole.
TEST_F(HttpsTest, Http2ByConnectionPrefaceThroughTlsBridge) {
    sxtest::TestServer server(config(false), test_router(), roomy());
    ASSERT_TRUE(sxtest::wait_listening(server.port()));

    // A body larger than the initial flow-control window.
    std::string big(200000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    sxtest::write_file(path("big.bin"), big);

    for (const std::optional<std::string>& cert :
         {std::optional<std::string>{"ec"}, std::optional<std::string>{}}) {
        SCOPED_TRACE(cert.value_or("no cert"));
        const unsigned short bridge_port = sxtest::free_port();
        std::string target = "OPENSSL:127.0.0.1:" + std::to_string(server.port()) + ",verify=0";
        if (cert) target += ",cert=" + path(*cert + ".crt") + ",key=" + path(*cert + ".key");
        sxtest::Child bridge(
            {"/usr/bin/socat",
             "TCP-LISTEN:" + std::to_string(bridge_port) + ",bind=127.0.0.1,reuseaddr,fork",
             target});
        ASSERT_TRUE(sxtest::wait_listening(bridge_port));
        const std::string base = "http://127.0.0.1:" + std::to_string(bridge_port);
        const std::string fp = cert ? sxtest::openssl_fingerprint(path(*cert + ".crt")) : "none";

        const std::regex line(R"(fp=(\S+) addr=(\S+) version=(\S+) method=GET)");
        // curl: one request per connection (curl 7.88 cannot reuse a
        // prior-knowledge connection).
        auto single =
            sxtest::run({"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "20",
                         "--http2-prior-knowledge", "-w", "%{http_version}", base + "/whoami"},
                        sxtest::current_env());
        ASSERT_EQ(single.status, 0) << single.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(single.out, m, line)) << single.out;
        EXPECT_EQ(m[1], fp);
        EXPECT_EQ(m[3], "2");
        EXPECT_TRUE(single.out.ends_with("\n2")) << single.out;

        // nghttp: three overlapping requests on one connection.
        auto multi = sxtest::run(
            {"/usr/bin/nghttp", "-t", "20", base + "/slow?a", base + "/whoami", base + "/slow?b"},
            sxtest::current_env());
        ASSERT_EQ(multi.status, 0) << multi.err;
        std::vector<std::string> addrs;
        for (auto it = std::sregex_iterator(multi.out.begin(), multi.out.end(), line);
             it != std::sregex_iterator(); ++it) {
            EXPECT_EQ((*it)[1], fp);
            EXPECT_EQ((*it)[3], "2");
            addrs.push_back((*it)[2]);
        }
        ASSERT_EQ(addrs.size(), 3u) << multi.out;
        EXPECT_EQ(addrs[0], addrs[1]);
        EXPECT_EQ(addrs[1], addrs[2]);

        auto echo = sxtest::run(
            {"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "20",
             "--http2-prior-knowledge", "--data-binary", "@" + path("big.bin"), base + "/echo"},
            sxtest::current_env());
        ASSERT_EQ(echo.status, 0) << echo.err;
        EXPECT_TRUE(echo.out == big) << echo.out.size();
    }
}

// Request bodies over HTTP/1.1: whole when within the limit (curl asks for
// 100-continue on large ones), 413 beyond it on both protocols.
TEST_F(HttpsTest, BodiesAndBodyLimit) {
    ServeHttpsOptions options = roomy();
    options.limits.max_body = 300000;
    sxtest::TestServer server(config(false), test_router(), options);
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{250000}, std::size_t{400000}}) {
        SCOPED_TRACE(size);
        std::string body(size, 'q');
        sxtest::write_file(path("body.bin"), body);
        auto r = curl(
            server.url("/echo"), "rsa",
            {"--data-binary", "@" + path("body.bin"), "-o", path("out.bin"), "-w", "%{http_code}"});
        ASSERT_EQ(r.status, 0) << r.body;
        if (size <= options.limits.max_body) {
            EXPECT_EQ(r.body.substr(0, 3), "200") << r.body;
            std::ifstream in(path("out.bin"), std::ios::binary);
            std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(got == body) << got.size();
        } else {
            EXPECT_EQ(r.body.substr(0, 3), "413") << r.body;
        }
    }
}

// A silent client is dropped once the handshake bound passes; one that
// hangs up mid-handshake leaves no log line; the listener serves on.
TEST_F(HttpsTest, SlowAndVanishingHandshakes) {
    sxtest::LogCapture logs;
    ServeHttpsOptions options = roomy();
    options.handshake_timeout = 500ms;
    sxtest::TestServer server(config(true), test_router(), options);
    ASSERT_TRUE(sxtest::wait_listening(server.port()));

    const int silent = sxtest::connect_loopback(server.port());
    ASSERT_GE(silent, 0);
    timeval tv{5, 0};
    setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const auto start = std::chrono::steady_clock::now();
    const ssize_t n = ::recv(silent, &c, 1, 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(silent);
    EXPECT_EQ(n, 0) << "the server should have closed the connection";
    EXPECT_LT(waited, 4s);

    // Half a ClientHello, then gone.
    const int quitter = sxtest::connect_loopback(server.port());
    ASSERT_GE(quitter, 0);
    const unsigned char partial[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00};
    ASSERT_EQ(::send(quitter, partial, sizeof partial, 0), static_cast<ssize_t>(sizeof partial));
    ::close(quitter);

    auto r = curl(server.url("/whoami"), "rsa");
    ASSERT_EQ(r.status, 0) << r.body;
    EXPECT_NE(r.body.find("fp=" + sxtest::openssl_fingerprint(path("rsa.crt"))), std::string::npos);
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

// A client that speaks plain HTTP to a TLS listener is told, in a short
// 400, to use https; then the connection ends. A TLS client after it is
// served as ever.
TEST_F(HttpsTest, PlainHttpIsToldToUseHttps) {
    for (const bool mandatory : {false, true}) {
        SCOPED_TRACE(mandatory);
        sxtest::TestServer server(config(mandatory), test_router(), roomy());
        ASSERT_TRUE(sxtest::wait_listening(server.port()));
        const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/whoami";
        auto r = curl(plain, std::nullopt, {"-i"});
        EXPECT_EQ(r.status, 0) << r.body;
        EXPECT_TRUE(r.body.starts_with("HTTP/1.1 400 ")) << r.body;
        EXPECT_NE(r.body.find("use an https:// address"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("Connection: close"), std::string::npos) << r.body;
        r = curl(server.url("/whoami"), "rsa");
        EXPECT_EQ(r.status, 0) << r.body;
        EXPECT_NE(r.body.find("fp="), std::string::npos) << r.body;
    }
}

// A throwing handler answers 500 and the connection serves on.
TEST_F(HttpsTest, HandlerFailureAnswers500) {
    sxtest::LogCapture logs;
    sxtest::TestServer server(config(false), test_router(), roomy());
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    auto r = sxtest::run({"/usr/bin/curl", "-sS", "-k", "--noproxy", "*", "--max-time", "20", "-w",
                          " code=%{http_code} connects=%{num_connects}\n", server.url("/throw"),
                          server.url("/whoami")},
                         sxtest::current_env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("code=500 connects=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("code=200 connects=0"), std::string::npos) << r.out;
    EXPECT_EQ(logs.count("request handler failed"), 1u);
}

// The host identity as load_or_create makes it serves directly.
TEST_F(HttpsTest, ServesTheHostIdentity) {
    sxtest::TempDir cfg;
    sxtest::EnvGuard env;
    env.set("STREVALIX_CONFIG_DIR", cfg.path().string());
    auto identity = ServerIdentity::load_or_create();
    ASSERT_TRUE(identity) << identity.error().message();
    auto tls = build_server_config(*identity, false);
    ASSERT_TRUE(tls) << tls.error().message();
    sxtest::TestServer server(*tls, test_router(), roomy());
    ASSERT_TRUE(sxtest::wait_listening(server.port()));

    auto sc = s_client(server.port(), {"-tls1_3"});
    EXPECT_NE(sc.out.find("s:CN = strevalix"), std::string::npos) << sc.out;
    const std::string served = sxtest::openssl_fingerprint(cfg.path() / "cert.pem");
    sxtest::write_file(path("served.crt"), sc.out);  // the PEM block s_client printed
    EXPECT_EQ(sxtest::openssl_fingerprint(path("served.crt")), served);
    auto r = curl(server.url("/whoami"), "ec");
    ASSERT_EQ(r.status, 0) << r.body;
}

// A client whose handshake signature does not match its certificate's key
// is refused, though the certificate itself is never checked. The bad key
// has the certificate's modulus and exponent but a wrong private exponent,
// so OpenSSL lets the client present it and the signature comes out wrong.
TEST_F(HttpsTest, BadHandshakeSignatureIsRefused) {
    sxtest::TestServer server(config(false), test_router(), roomy());
    ASSERT_TRUE(sxtest::wait_listening(server.port()));

    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(client_rsa_->key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(client_rsa_->key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    BIGNUM* d = BN_new();
    BN_rand_range(d, n);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* bad = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(kctx), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(kctx, &bad, EVP_PKEY_KEYPAIR, params), 1);
    EVP_PKEY_CTX_free(kctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    BN_free(d);

    // One request over TLS with the given key; the response text, if any.
    const auto request_with = [&](EVP_PKEY* key, int version) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, version);
        SSL_CTX_set_max_proto_version(ctx, version);
        EXPECT_EQ(SSL_CTX_use_certificate(ctx, client_rsa_->cert), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
        SSL* ssl = SSL_new(ctx);
        const int fd = sxtest::connect_loopback(server.port());
        SSL_set_fd(ssl, fd);
        std::string response;
        if (SSL_connect(ssl) == 1) {
            const std::string req = "GET /whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
            SSL_write(ssl, req.data(), static_cast<int>(req.size()));
            char buf[4096];
            int got;
            while ((got = SSL_read(ssl, buf, sizeof buf)) > 0) response.append(buf, got);
        }
        char err_text[256] = "";
        if (const unsigned long code = ERR_peek_last_error())
            ERR_error_string_n(code, err_text, sizeof err_text);
        response += std::string(" error: ") + err_text;
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        SSL_CTX_free(ctx);
        return response;
    };
    const std::string fp = "fp=" + sxtest::openssl_fingerprint(path("rsa.crt"));
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        EXPECT_NE(request_with(client_rsa_->key, version).find(fp), std::string::npos);
        const std::string refused = request_with(bad, version);
        EXPECT_EQ(refused.find("fp="), std::string::npos) << refused;
        // The server's verdict: the signature does not verify.
        EXPECT_NE(refused.find("decrypt error"), std::string::npos) << refused;
    }
    EVP_PKEY_free(bad);
}

// Cancelling the listener's task (as the orchestrator does to the other
// planes when one fails) returns success and frees the port.
TEST_F(HttpsTest, CancelledListenerReturnsAndFreesThePort) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ioc;
    const unsigned short port = sxtest::free_port();
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    auto run = [&]() -> asio::awaitable<Result<void>> {
        asio::steady_timer stop(co_await asio::this_coro::executor);
        stop.expires_after(1s);
        auto r = co_await (serve_https(ep, config(false), test_router()) ||
                           stop.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::get<0>(r);
        co_return Result<void>{};
    };
    auto fut = asio::co_spawn(ioc, run(), asio::use_future);
    std::thread runner([&] { ioc.run(); });
    EXPECT_TRUE(sxtest::wait_listening(port));
    runner.join();
    ASSERT_TRUE(fut.get().has_value());
    EXPECT_EQ(sxtest::connect_loopback(port), -1);
}

// Garbage after the HTTP/2 preface: the server says GOAWAY and closes the
// connection instead of leaving it hanging.
TEST_F(HttpsTest, Http2ProtocolErrorEndsConnection) {
    sxtest::TestServer server(config(false), test_router(), roomy());
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    input +=
        std::string("\x00\x00\x04\x09\x00\x00\x00\x00\x07junk", 13);  // CONTINUATION on stream 7
    auto r = sxtest::run({"/usr/bin/openssl", "s_client", "-connect",
                          "127.0.0.1:" + std::to_string(server.port()), "-quiet", "-ign_eof"},
                         sxtest::current_env(), 15s, input);
    EXPECT_FALSE(r.timed_out);
    // Our SETTINGS, then a GOAWAY frame (type 7) with PROTOCOL_ERROR.
    const std::string goaway_header("\x07\x00\x00\x00\x00\x00", 6);
    EXPECT_NE(r.out.find(goaway_header), std::string::npos) << r.out.size();
}

// A resumed TLS session still carries the certificate of the full
// handshake, on the optional and the mandatory listener.
TEST_F(HttpsTest, ResumedSessionKeepsFingerprint) {
    const std::string request = "GET /whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string fp = "fp=" + sxtest::openssl_fingerprint(path("ec.crt"));
    for (bool mandatory : {false, true}) {
        for (const std::string version : {"-tls1_3", "-tls1_2"}) {
            SCOPED_TRACE(version + (mandatory ? " mandatory" : " optional"));
            sxtest::TestServer server(config(mandatory), test_router(), roomy());
            ASSERT_TRUE(sxtest::wait_listening(server.port()));
            const std::string addr = "127.0.0.1:" + std::to_string(server.port());
            const std::string sess = path("session.pem");
            std::filesystem::remove(sess);
            auto first =
                sxtest::run({"/usr/bin/openssl", "s_client", "-connect", addr, version, "-ign_eof",
                             "-cert", path("ec.crt"), "-key", path("ec.key"), "-sess_out", sess},
                            sxtest::current_env(), 20s, request);
            ASSERT_NE(first.out.find(fp), std::string::npos) << first.out;
            auto again = sxtest::run({"/usr/bin/openssl", "s_client", "-connect", addr, version,
                                      "-ign_eof", "-sess_in", sess},
                                     sxtest::current_env(), 20s, request);
            EXPECT_NE(again.out.find("Reused, TLSv1."), std::string::npos) << again.out;
            EXPECT_NE(again.out.find(fp), std::string::npos) << again.out;
        }
    }
}

TEST_F(HttpsTest, BindFailureIsTheOnlyError) {
    sxtest::TestServer first(config(false), test_router(), roomy());
    ASSERT_TRUE(sxtest::wait_listening(first.port()));
    sxtest::TestServer second(config(false), test_router(), {}, first.port());
    for (int i = 0; i < 200 && !second.result(); ++i) std::this_thread::sleep_for(10ms);
    auto r = second.result();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().chain().front(), "bind HTTPS 127.0.0.1:" + std::to_string(first.port()));
    EXPECT_FALSE(first.result().has_value()) << "the first listener still runs";
}

// The listening socket of this process bound to `port`.
int find_listener(unsigned short port) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(e.path().filename().string());
        } catch (...) {
            continue;
        }
        int listening = 0;
        socklen_t len = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
            continue;
        sockaddr_in a{};
        len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == port)
            return fd;
    }
    return -1;
}

// A listener that keeps failing (here: shut down under the server, so that
// every accept fails at once): each failure is logged, with a growing pause
// between tries instead of a busy loop; once it listens again, clients are
// served.
TEST_F(HttpsTest, AcceptFailureBacksOff) {
    sxtest::LogCapture logs;
    ServeHttpsOptions options = roomy();
    options.accept_backoff_min = 20ms;
    options.accept_backoff_max = 200ms;
    sxtest::TestServer server(config(false), test_router(), options);
    ASSERT_TRUE(sxtest::wait_listening(server.port()));
    const int listener = find_listener(server.port());
    ASSERT_GE(listener, 0);

    ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
    std::this_thread::sleep_for(1500ms);
    const std::size_t failures = logs.count("HTTPS accept failed");
    ASSERT_EQ(::listen(listener, 16), 0);

    EXPECT_GE(failures, 3u);
    // 20+40+80+160+200*n ms: well under twenty tries in 1.5 s, where a
    // loop without a pause makes thousands.
    EXPECT_LE(failures, 20u);
    for (const auto& l : logs.lines()) {
        if (l.find("HTTPS accept failed") != std::string::npos) {
            EXPECT_NE(l.find("WARN"), std::string::npos) << l;
            EXPECT_NE(l.find("error="), std::string::npos) << l;
        }
    }

    auto r = curl(server.url("/whoami"), "rsa");
    ASSERT_EQ(r.status, 0) << r.body;
    EXPECT_NE(r.body.find("fp=" + sxtest::openssl_fingerprint(path("rsa.crt"))), std::string::npos);
}

}  // namespace
