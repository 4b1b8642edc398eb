// The cryptography of GameStream PIN pairing: SHA-256 over several parts,
// AES-128 in ECB mode on whole blocks, RSA PKCS#1 v1.5 verification with
// SHA-256, and the client certificate as pairing reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "error.hpp"

namespace strevalix_host::pairing {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Bytes (or text) that hold a secret: wiped when dropped or overwritten.
// Taking a value copies it and wipes the source: a moved-from short
// string would keep its characters.
template <class T>
class Wiped {
  public:
    Wiped() = default;
    explicit Wiped(T&& value) : value_(value) { wipe(value); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    Wiped(Wiped&& o) noexcept : value_(o.value_) { o.wipe(); }
    Wiped& operator=(Wiped&& o) noexcept {
        if (this != &o) {
            wipe();
            value_ = o.value_;
            o.wipe();
        }
        return *this;
    }
    ~Wiped() { wipe(); }

    const T& get() const { return value_; }
    T& get() { return value_; }

    void wipe() noexcept { wipe(value_); }
    static void wipe(T& value) noexcept;

  private:
    T value_{};
};

using SecretBytes = Wiped<Bytes>;
using SecretText = Wiped<std::string>;

// SHA-256 of the parts joined.
Bytes sha256(std::initializer_list<ByteView> parts);

// AES-128 in ECB mode without padding on each whole 16-byte block of
// `data`, in order; a trailing partial block is dropped. `key` must be 16
// bytes.
Bytes ecb_encrypt(ByteView key, ByteView data);
Bytes ecb_decrypt(ByteView key, ByteView data);

// `n` bytes from the operating system's secure generator.
Bytes random_bytes(std::size_t n);

// True when `signature` is an RSASSA-PKCS1-v1_5 SHA-256 signature of
// `message` under `key`; false for any failure, a wrong length included.
bool verify_signature(EVP_PKEY* key, ByteView message, ByteView signature);

// Equality of two byte strings in time that depends on their length only.
bool same_bytes(ByteView a, ByteView b);

// A client certificate sent in pairing.
struct ClientCertificate {
    Bytes der;                      // the PEM block's contents
    Bytes signature;                // the certificate's signature value bytes
    std::shared_ptr<EVP_PKEY> key;  // its RSA public key
};

// Reads the first PEM block of `pem` as an X.509 certificate with an RSA
// key; the block must hold the certificate and nothing after it.
// Errors: "client cert pem: <reason>", "parse client x509" and "client
// rsa pubkey", each with its cause.
Result<ClientCertificate> read_client_certificate(std::string_view pem);

}  // namespace strevalix_host::pairing
