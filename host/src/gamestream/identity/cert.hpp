// The host's long-lived TLS identity: an RSA-2048 key and a self-signed
// certificate, kept as `cert.pem` and `key.pem` (owner-only) in the
// configuration directory. Shared by the native QUIC endpoint, the
// GameStream HTTPS server and pairing, and the management API listener.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "error.hpp"

namespace strevalix_host {

inline constexpr std::string_view CERT_FILE_NAME = "cert.pem";
inline constexpr std::string_view KEY_FILE_NAME = "key.pem";

// An RSA private key used for RSASSA-PKCS1-v1_5 signatures over SHA-256.
// Copies share the key. Signing is safe from several threads at once.
class RsaSigner {
  public:
    RsaSigner() = default;
    // Takes a reference to `pkey` (an RSA key).
    explicit RsaSigner(EVP_PKEY* pkey);

    // Signs SHA-256(message); the signature is as long as the modulus.
    Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;

    // The key, for TLS configurations; owned by the signer.
    EVP_PKEY* pkey() const { return key_.get(); }
    explicit operator bool() const { return key_ != nullptr; }

  private:
    std::shared_ptr<EVP_PKEY> key_;
};

struct ServerIdentity {
    std::string cert_pem;                      // exactly as in cert.pem
    std::string key_pem;                       // PKCS#8 "PRIVATE KEY" PEM, exactly as in key.pem
    std::vector<std::uint8_t> cert_signature;  // the certificate's signatureValue bytes
    RsaSigner signing_key;

    ServerIdentity() = default;
    ServerIdentity(const ServerIdentity&) = default;
    ServerIdentity(ServerIdentity&&) = default;
    ServerIdentity& operator=(const ServerIdentity&) = default;
    ServerIdentity& operator=(ServerIdentity&&) = default;
    ~ServerIdentity();  // wipes key_pem

    // Loads the identity from the configuration directory, or creates it
    // when neither file exists. A lone, unreadable, unparsable or
    // mismatched file is an error naming the file; an existing identity is
    // never replaced.
    static Result<ServerIdentity> load_or_create();
};

// The signature value bytes of the first PEM block of `cert_pem`, parsed as
// an X.509 certificate.
Result<std::vector<std::uint8_t>> cert_signature(std::string_view cert_pem);

// The oldest queued OpenSSL error as text, or `fallback` when none is
// queued; clears the queue.
std::string openssl_reason(std::string_view fallback);

// One PEM block as decoded by OpenSSL; the DER bytes are wiped on release.
struct PemBlock {
    std::string label;
    std::vector<unsigned char> der;
    PemBlock() = default;
    PemBlock(PemBlock&&) = default;
    PemBlock& operator=(PemBlock&&) = default;
    ~PemBlock();
};

// The first PEM block of `text`, whatever its label; the error is the PEM
// reader's message.
Result<PemBlock> first_pem_block(std::string_view text);

}  // namespace strevalix_host
