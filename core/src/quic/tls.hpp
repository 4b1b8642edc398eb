// Certificate and key handling of the QUIC endpoint (GnuTLS).
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "strevalix/quic.hpp"

namespace strevalix::quic::detail {

// TLS 1.3 suites, groups and signature schemes of the endpoint, in order of
// preference. The signature list also bounds what a client certificate may
// sign its handshake with.
inline constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EDDSA-ED25519:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256:"
    "%DISABLE_TLS13_COMPAT_MODE";

struct CredentialsDeleter {
    void operator()(gnutls_certificate_credentials_st* c) const {
        gnutls_certificate_free_credentials(c);
    }
};
using Credentials = std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter>;

struct PriorityDeleter {
    void operator()(gnutls_priority_st* p) const { gnutls_priority_deinit(p); }
};
using Priority = std::unique_ptr<gnutls_priority_st, PriorityDeleter>;

// DER bytes of the first CERTIFICATE block; error text without prefix.
Expected<std::vector<std::uint8_t>, std::string> first_cert_der(std::string_view pem);

// Credentials holding the first certificate of `cert_pem` with the first
// private key (PKCS#1, PKCS#8 or SEC1) of `key_pem`. Errors carry the
// "cert pem: ", "key pem: " or "server config: " prefix.
EndpointResult<Credentials> credentials_with_identity(std::string_view cert_pem,
                                                      std::string_view key_pem);

EndpointResult<Priority> endpoint_priority();

// A connection's session set-up: the priorities, the credentials and the
// offered protocols on a fresh GnuTLS session. `side` ("server", "client")
// starts the error text, which names the step that failed.
EndpointResult<void> configure_tls(gnutls_session_t tls, std::string_view side,
                                   gnutls_priority_t priority,
                                   gnutls_certificate_credentials_t cred,
                                   std::span<const gnutls_datum_t> alpn, unsigned alpn_flags);

}  // namespace strevalix::quic::detail
