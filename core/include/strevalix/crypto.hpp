// AES-128-GCM sealing of media datagrams.
//
// Sealed datagram: 8-byte big-endian counter, ciphertext (as long as the
// packet), 16-byte tag. Nonce = 4-byte prefix of the sending end followed
// by the counter; the counter bytes are the additional authenticated data.
//
// Sealing goes through GnuTLS's AEAD call, opening through OpenSSL. A media
// datagram is short, so what a seal costs beside the cipher itself counts:
// OpenSSL 3 spends about a third of a 1,452-byte seal looking up parameters
// by name (the nonce length at every nonce, the tag), where GnuTLS's single
// call with the nonce runs the same AES-NI and carry-less multiply code
// without that. Each end checking the other's output also keeps both honest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "strevalix/config.hpp"
#include "strevalix/error.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct api_aead_cipher_hd_st* gnutls_aead_cipher_hd_t;

namespace strevalix {

inline constexpr std::size_t SEAL_COUNTER_LEN = 8;
inline constexpr std::size_t SEAL_TAG_LEN = 16;
inline constexpr std::size_t SEAL_OVERHEAD = SEAL_COUNTER_LEN + SEAL_TAG_LEN;

class SessionCrypto {
  public:
    SessionCrypto(const std::uint8_t (&key)[16], std::uint32_t nonce_salt, Role role);
    ~SessionCrypto();
    SessionCrypto(const SessionCrypto&) = delete;
    SessionCrypto& operator=(const SessionCrypto&) = delete;

    // Writes counter || ciphertext || tag into `out` (resized to packet + 24).
    Result<void> seal(std::uint64_t counter, std::span<const std::uint8_t> packet,
                      std::vector<std::uint8_t>& out);
    // Opens a datagram body (everything after the counter) into `out`.
    Result<void> open(std::uint64_t counter, std::span<const std::uint8_t> body,
                      std::vector<std::uint8_t>& out);

    const std::uint8_t* seal_prefix() const { return seal_prefix_; }
    const std::uint8_t* open_prefix() const { return open_prefix_; }

  private:
    gnutls_aead_cipher_hd_t seal_ = nullptr;
    EVP_CIPHER_CTX* open_ctx_;
    std::uint8_t seal_prefix_[4];
    std::uint8_t open_prefix_[4];
};

}  // namespace strevalix
