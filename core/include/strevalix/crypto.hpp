// AES-128-GCM sealing of media datagrams.
//
// Sealed datagram: 8-byte big-endian counter, ciphertext (as long as the
// packet), 16-byte tag. Nonce = 4-byte prefix of the sending end followed
// by the counter; the counter bytes are the additional authenticated data.
//
// Sealing goes through Intel's IPsec Multi-Buffer library, opening through
// OpenSSL. Sealing is the host's hot path: every byte of every frame goes
// through it. The library picks the widest code the processor runs (vector
// AES with AVX-512 where present, AES-NI otherwise) and takes one call per
// datagram with the key schedule and hash keys computed once; OpenSSL 3 and
// GnuTLS run 128-bit AES-NI code and OpenSSL also spends about a third of a
// 1,452-byte seal looking up parameters by name. Each end checking the
// other's output also keeps both honest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "strevalix/config.hpp"
#include "strevalix/error.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
struct gcm_key_data;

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
    struct KeyWipe {
        void operator()(gcm_key_data* k) const;
    };
    // The expanded key and hash keys; null when the cipher is unavailable.
    std::unique_ptr<gcm_key_data, KeyWipe> seal_key_;
    EVP_CIPHER_CTX* open_ctx_;
    std::uint8_t seal_prefix_[4];
    std::uint8_t open_prefix_[4];
};

}  // namespace strevalix
