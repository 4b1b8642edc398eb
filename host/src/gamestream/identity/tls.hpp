// HTTPS serving with the host's own certificate. Any client certificate
// passes the handshake (its signature is still checked); its fingerprint and
// the peer address ride on every request, and the routers decide trust.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "error.hpp"
#include "gamestream/identity/cert.hpp"
#include "http/h2.hpp"
#include "http/http.hpp"
#include "http/limits.hpp"
#include "strevalix/hex.hpp"

struct ssl_st;

namespace strevalix_host {

// The TLS algorithms of the HTTPS listeners, in order of preference.
struct TlsProvider {
    std::vector<std::string> tls13_suites;  // IANA names
    std::vector<std::string> tls12_suites;  // IANA names
    std::vector<std::string> tls12_openssl_names;
    std::vector<std::string> groups;  // those this OpenSSL offers
    // Schemes accepted for the client's handshake signature.
    std::vector<std::string> signature_schemes;

    // The listeners' provider. The hybrid X25519MLKEM768 group leads the
    // group list when the OpenSSL in use knows it (3.5 and later); older
    // ones start at X25519.
    static std::shared_ptr<const TlsProvider> https();
};

// Client-certificate rule of the HTTPS listeners: a certificate is asked for
// (and required when `mandatory`), any certificate and chain is accepted
// with no chain, name or date check, and the handshake signature made with
// its key is verified with the provider's schemes.
struct AcceptAnyClientCert {
    std::shared_ptr<const TlsProvider> provider;
    bool mandatory = false;
};

// A built server configuration, shared read-only by every connection.
class TlsServerConfig {
  public:
    explicit TlsServerConfig(AcceptAnyClientCert verifier);
    boost::asio::ssl::context& context() { return ctx_; }
    const AcceptAnyClientCert& verifier() const { return verifier_; }

  private:
    boost::asio::ssl::context ctx_;
    AcceptAnyClientCert verifier_;
};

using SharedTlsServerConfig = std::shared_ptr<TlsServerConfig>;

// Builds the listeners' TLS configuration: TLS 1.3 and 1.2, the provider's
// suites and groups, the full chain of `cert_pem` (every CERTIFICATE block,
// leaf first) with `key_pem`, and AcceptAnyClientCert with `mandatory`.
Result<SharedTlsServerConfig> build_server_config(std::string_view cert_pem,
                                                  std::string_view key_pem, bool mandatory);
// The same from the host identity.
Result<SharedTlsServerConfig> build_server_config(const ServerIdentity& identity, bool mandatory);

// Lower-case hex SHA-256 of DER bytes.
using strevalix::sha256_hex;
// The fingerprint of the certificate the peer of a finished handshake
// presented first, or nothing.
std::optional<http::PeerCertFingerprint> peer_cert_fingerprint(ssl_st* ssl);

struct ServeHttpsOptions {
    // A connection whose TLS handshake has not finished by then (from its
    // first byte's wait on) is dropped; the first request's deadline
    // (limits.first_request_timeout) counts the handshake too.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
    // First and last wait after a failed accept; doubles in between and
    // starts over after a successful accept.
    std::chrono::milliseconds accept_backoff_min{std::chrono::milliseconds(50)};
    std::chrono::milliseconds accept_backoff_max{std::chrono::seconds(1)};
    // Connections open at once, in all and from one source (an IPv4
    // address, an IPv6 /64). One more takes the place of a connection on
    // whose request no handler works, or is closed as soon as it is
    // accepted when none may give way (http::AcceptOptions).
    std::size_t max_connections = 256;
    std::size_t max_connections_per_address = 32;
    // Once cancelled, the listener closes and waits at most this long for
    // its connections to answer the requests they serve and close.
    std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
    http::Limits limits;
    // Named by a bind error: the option that sets the address (may be empty).
    std::string_view bind_option;
    // Called once the socket listens.
    std::function<void()> on_listening;
};

// Listens on `addr` and serves `router` over TLS until cancelled. Each
// connection runs as its own detached task on a strand of the caller's
// executor; its requests carry `peer_cert` and `peer_addr`. A peer that
// speaks plain HTTP to it is answered 400 with a text that says to use
// https. Returns only
// with a bind error ("bind HTTPS {addr}"), or empty when cancelled: then
// after the listener has closed and its connections have answered what
// they were serving and closed (within `stop_grace`).
boost::asio::awaitable<Result<void>> serve_https(boost::asio::ip::tcp::endpoint addr,
                                                 SharedTlsServerConfig config, http::Router router,
                                                 ServeHttpsOptions options = {});

}  // namespace strevalix_host

template <>
struct fmt::formatter<strevalix_host::AcceptAnyClientCert> : fmt::formatter<std::string> {
    auto format(const strevalix_host::AcceptAnyClientCert& v, format_context& ctx) const {
        std::string provider = "none";
        if (v.provider) {
            provider = fmt::format("TlsProvider {{ cipher_suites: [{}, {}], kx_groups: [{}] }}",
                                   fmt::join(v.provider->tls13_suites, ", "),
                                   fmt::join(v.provider->tls12_suites, ", "),
                                   fmt::join(v.provider->groups, ", "));
        }
        return fmt::formatter<std::string>::format(
            fmt::format("AcceptAnyClientCert {{ provider: {}, mandatory: {} }}", provider,
                        v.mandatory),
            ctx);
    }
};
