#include "gamestream/identity/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/accept_loop.hpp"
#include "http/body_budget.hpp"
#include "http/connection.hpp"
#include "http/connection_gate.hpp"
#include "http/graceful_stop.hpp"
#include "strevalix/log.hpp"
#include "util/free_with.hpp"

namespace strevalix_host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "strevalix_host::gamestream::tls";

// The OpenSSL error queue as one line (and emptied), or `fallback`.
std::string openssl_error(std::string_view fallback) {
    std::string out;
    while (const unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? std::string(fallback) : out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

using MemBioPtr = std::unique_ptr<BIO, FreeWith<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;

MemBioPtr memory_bio(std::string_view text) {
    return MemBioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Never prompt for a pass phrase: an encrypted key is an error.
int no_password(char*, int, int, void*) {
    return 0;
}

// Every CERTIFICATE block, in order (other blocks are passed over).
Result<std::vector<X509Ptr>> read_cert_chain(std::string_view pem) {
    ERR_clear_error();
    auto bio = memory_bio(pem);
    if (!bio) return err(openssl_error("out of memory"));
    std::vector<X509Ptr> chain;
    for (;;) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, &no_password, nullptr);
        if (!cert) break;
        chain.emplace_back(cert);
    }
    // The reader stops with "no start line" at the end of the text; anything
    // else is a broken block.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
    } else if (last != 0) {
        return err(openssl_error("unreadable certificate"));
    }
    return chain;
}

Result<PkeyPtr> read_private_key(std::string_view pem) {
    ERR_clear_error();
    auto bio = memory_bio(pem);
    if (!bio) return err(openssl_error("out of memory"));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, &no_password, nullptr);
    if (!key) {
        const unsigned long last = ERR_peek_last_error();
        if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            return err("no private key found");
        }
        return err(openssl_error("unreadable private key"));
    }
    return PkeyPtr(key);
}

// Accepts any certificate and chain: no chain building, name or date check.
// The handshake signature is verified by the TLS layer regardless.
int accept_any_chain(X509_STORE_CTX*, void*) {
    return 1;
}

constexpr unsigned char kSessionIdContext[] = "strevalix-https";

// The largest certificate list a client may present. Real client chains
// are a few kilobytes.
constexpr long kMaxClientCertList = 16 * 1024;

}  // namespace

std::shared_ptr<const TlsProvider> TlsProvider::https() {
    static const std::shared_ptr<const TlsProvider> provider = [] {
        auto p = std::make_shared<TlsProvider>();
        p->tls13_suites = {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                           "TLS_CHACHA20_POLY1305_SHA256"};
        p->tls12_suites = {
            "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
            "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
            "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
            "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
            "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
            "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
        };
        p->tls12_openssl_names = {
            "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256",
            "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-AES256-GCM-SHA384",
            "ECDHE-RSA-AES128-GCM-SHA256",   "ECDHE-RSA-CHACHA20-POLY1305",
        };
        // Offer the hybrid group only where this OpenSSL knows it.
        p->groups = {"X25519", "P-256", "P-384"};
        if (SSL_CTX* probe = SSL_CTX_new(TLS_server_method())) {
            if (SSL_CTX_set1_groups_list(probe, "X25519MLKEM768:X25519:P-256:P-384") == 1)
                p->groups.insert(p->groups.begin(), "X25519MLKEM768");
            SSL_CTX_free(probe);
            ERR_clear_error();
        }
        p->signature_schemes = {
            "ecdsa_secp384r1_sha384", "ecdsa_secp256r1_sha256",
            "ecdsa_secp521r1_sha512", "ed25519",
            "rsa_pss_rsae_sha512",    "rsa_pss_rsae_sha384",
            "rsa_pss_rsae_sha256",    "rsa_pkcs1_sha512",
            "rsa_pkcs1_sha384",       "rsa_pkcs1_sha256",
        };
        return p;
    }();
    return provider;
}

TlsServerConfig::TlsServerConfig(AcceptAnyClientCert verifier)
    : ctx_(asio::ssl::context::tls_server), verifier_(std::move(verifier)) {}

Result<SharedTlsServerConfig> build_server_config(std::string_view cert_pem,
                                                  std::string_view key_pem, bool mandatory) {
    // 1. The provider: suites and groups in order of preference.
    auto provider = TlsProvider::https();

    // 2. Every certificate of the chain, then 3. the key.
    auto chain = read_cert_chain(cert_pem);
    if (!chain) return err(std::move(chain.error()).context("parse host cert PEM"));
    auto key = read_private_key(key_pem);
    if (!key) return err(std::move(key.error()).context("parse host key PEM"));

    // 4. The configuration with the provider and TLS 1.3 + 1.2.
    auto config = std::make_shared<TlsServerConfig>(AcceptAnyClientCert{provider, mandatory});
    SSL_CTX* ctx = config->context().native_handle();
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return err(Error(openssl_error("cannot limit versions"))
                       .context("TLS protocol versions (1.3, 1.2)"));
    }
    if (SSL_CTX_set_ciphersuites(ctx, join(provider->tls13_suites, ":").c_str()) != 1 ||
        SSL_CTX_set_cipher_list(ctx, join(provider->tls12_openssl_names, ":").c_str()) != 1 ||
        SSL_CTX_set1_groups_list(ctx, join(provider->groups, ":").c_str()) != 1) {
        return err(Error(openssl_error("suites or groups refused"))
                       .context("TLS protocol versions (1.3, 1.2)"));
    }
    // Our order decides, not the client's; no renegotiation.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);

    // 5. AcceptAnyClientCert: ask for a certificate (require it when
    // mandatory), accept any chain, verify the handshake signature with the
    // provider's schemes. No CA names are sent.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (mandatory ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &accept_any_chain, nullptr);
    if (SSL_CTX_set1_client_sigalgs_list(ctx, join(provider->signature_schemes, ":").c_str()) !=
        1) {
        return err(Error(openssl_error("signature schemes refused"))
                       .context("client certificate verifier"));
    }
    SSL_CTX_set_max_cert_list(ctx, kMaxClientCertList);
    // Resumed sessions keep the client certificate; OpenSSL refuses to
    // resume a verified session without an id context.
    SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
    // No server-side session cache: it would keep every client's
    // certificate for hours. Resumption goes through session tickets,
    // which carry the certificate themselves.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    // 6. The chain (leaf first) and its key.
    const auto cert_error = [](std::string cause) {
        return err(Error(std::move(cause)).context("server certificate chain and key"));
    };
    if (chain->empty()) return cert_error("no certificate in the host certificate PEM");
    if (SSL_CTX_use_certificate(ctx, chain->front().get()) != 1)
        return cert_error(openssl_error("certificate refused"));
    for (std::size_t i = 1; i < chain->size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1)
            return cert_error(openssl_error("chain certificate refused"));
    }
    if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1)
        return cert_error(openssl_error("private key refused"));
    if (SSL_CTX_check_private_key(ctx) != 1)
        return cert_error(openssl_error("private key does not match the certificate"));

    SX_DEBUG(kTarget, "HTTPS server TLS configuration built",
             strevalix::log::kv("verifier", config->verifier()),
             strevalix::log::kv("chain_len", chain->size()));
    // 7.
    return config;
}

Result<SharedTlsServerConfig> build_server_config(const ServerIdentity& identity, bool mandatory) {
    return build_server_config(identity.cert_pem, identity.key_pem, mandatory);
}

std::optional<http::PeerCertFingerprint> peer_cert_fingerprint(ssl_st* ssl) {
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) return std::nullopt;
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len <= 0) return std::nullopt;
    std::string hex =
        sha256_hex({reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)});
    OPENSSL_free(der);
    if (hex.empty()) return std::nullopt;
    return http::PeerCertFingerprint{std::move(hex)};
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The first byte of every TLS connection: a handshake record.
constexpr char kTlsHandshakeRecord = 0x16;

// Whether the peer's first byte opens a TLS handshake; a peer that began
// with plain HTTP instead (an upper-case method) is answered 400 with a
// text that says what to use, and the connection ends. False also when the
// peer left or sent nothing before the watch shut the socket.
asio::awaitable<bool> tls_or_refusal(asio::ip::tcp::socket& socket, const http::Limits& limits) {
    char first = 0;
    auto [ec, n] = co_await socket.async_receive(asio::buffer(&first, 1),
                                                 asio::socket_base::message_peek, kTuple);
    if (ec || n == 0) co_return false;
    if (first == kTlsHandshakeRecord) co_return true;
    if (first >= 'A' && first <= 'Z') {
        co_await http::detail::refuse(socket, 11, boost::beast::http::status::bad_request,
                                      "This port speaks HTTPS only: use an https:// address.\n",
                                      limits);
    }
    co_return false;
}

// One connection: handshake within the bound, then HTTP until it ends.
// Failures end only this connection and are not logged.
asio::awaitable<void> run_connection(asio::ip::tcp::socket socket, SharedTlsServerConfig config,
                                     std::shared_ptr<const http::Router> router,
                                     ServeHttpsOptions options, http::ConnectionGate::Ticket ticket,
                                     std::shared_ptr<http::BodyBudget> budget,
                                     std::shared_ptr<http::GracefulStop::Handle> stop) {
    using namespace asio::experimental::awaitable_operators;
    const auto accepted = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) co_return;
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), config->context());
    // The handshake counts against the time the first request has.
    const auto watch =
        ticket.watch(stream.next_layer(), accepted + options.limits.first_request_timeout);
    asio::steady_timer deadline(stream.get_executor());
    deadline.expires_after(options.handshake_timeout);
    auto opened = co_await (tls_or_refusal(stream.next_layer(), options.limits) ||
                            deadline.async_wait(kTuple));
    if (opened.index() != 0 || !std::get<0>(opened)) co_return;
    auto outcome = co_await (stream.async_handshake(asio::ssl::stream_base::server, kTuple) ||
                             deadline.async_wait(kTuple));
    if (outcome.index() != 0) co_return;  // too slow
    if (std::get<0>(std::get<0>(outcome))) co_return;

    http::ConnectionInfo info{peer_cert_fingerprint(stream.native_handle()), http::PeerAddr{peer},
                              peer.address()};
    co_await http::serve_connection(stream, std::move(info), std::move(router), options.limits,
                                    std::move(budget), std::move(stop));

    // Say close_notify and give the peer a moment to answer, so that it sees
    // a clean end rather than a reset.
    deadline.expires_after(std::chrono::seconds(1));
    co_await (stream.async_shutdown(kTuple) || deadline.async_wait(kTuple));
}

}  // namespace

asio::awaitable<Result<void>> serve_https(asio::ip::tcp::endpoint addr,
                                          SharedTlsServerConfig config, http::Router router,
                                          ServeHttpsOptions options) {
    auto shared_router = std::make_shared<const http::Router>(std::move(router));
    // The listener's connections share one budget of buffered request bodies.
    auto budget = http::BodyBudget::create(options.limits);
    const http::AcceptOptions accept{
        options.accept_backoff_min,          options.accept_backoff_max, options.max_connections,
        options.max_connections_per_address, options.stop_grace,         options.on_listening};
    // Built before the co_await: g++ 12 destroys a capturing lambda
    // written inside a co_await expression twice.
    http::StartConnection start = [config, shared_router, options, budget](
                                      asio::ip::tcp::socket socket,
                                      http::ConnectionGate::Ticket ticket,
                                      std::shared_ptr<http::GracefulStop::Handle> stop) {
        const auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       run_connection(std::move(socket), config, shared_router, options,
                                      std::move(ticket), budget, std::move(stop)),
                       [](std::exception_ptr) {});
    };
    auto loop = http::accept_loop(addr, http::ListenerNames{"HTTPS", kTarget, options.bind_option},
                                  accept, std::move(start));
    co_return co_await std::move(loop);
}

}  // namespace strevalix_host
