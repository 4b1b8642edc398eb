#include "strevalix/crypto.hpp"

#include <gnutls/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace strevalix {

namespace {

void counter_bytes(std::uint64_t counter, std::uint8_t* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
}

void nonce_for(const std::uint8_t* prefix, std::uint64_t counter, std::uint8_t* nonce) {
    std::memcpy(nonce, prefix, 4);
    counter_bytes(counter, nonce + 4);
}

constexpr std::uint64_t kMaxPacket = std::uint64_t{1} << 36;

}  // namespace

SessionCrypto::SessionCrypto(const std::uint8_t (&key)[16], std::uint32_t salt, Role role)
    : open_ctx_(EVP_CIPHER_CTX_new()) {
    const std::uint8_t s0 = static_cast<std::uint8_t>(salt);
    const std::uint8_t r = role == Role::Host ? 0 : 1;
    seal_prefix_[0] = static_cast<std::uint8_t>((s0 & 0x7F) | (r * 0x80));
    open_prefix_[0] = static_cast<std::uint8_t>((s0 & 0x7F) | ((1 - r) * 0x80));
    for (int i = 1; i < 4; ++i) {
        seal_prefix_[i] = open_prefix_[i] = static_cast<std::uint8_t>(salt >> (8 * i));
    }
    // The key schedules are set up once; each datagram only sets a new nonce.
    // A failed set-up leaves a null handle, which every seal then refuses.
    gnutls_datum_t k{const_cast<std::uint8_t*>(key), sizeof key};
    if (gnutls_aead_cipher_init(&seal_, GNUTLS_CIPHER_AES_128_GCM, &k) != 0) seal_ = nullptr;
    EVP_DecryptInit_ex(open_ctx_, EVP_aes_128_gcm(), nullptr, key, nullptr);
}

SessionCrypto::~SessionCrypto() {
    // Both wipe their key schedules.
    if (seal_) gnutls_aead_cipher_deinit(seal_);
    EVP_CIPHER_CTX_free(open_ctx_);
}

Result<void> SessionCrypto::seal(std::uint64_t counter, std::span<const std::uint8_t> packet,
                                 std::vector<std::uint8_t>& out) {
    if (packet.size() > kMaxPacket || packet.size() > static_cast<std::size_t>(INT32_MAX) - 64 ||
        !seal_) {
        return fail(StrevalixError::crypto());
    }
    out.resize(SEAL_COUNTER_LEN + packet.size() + SEAL_TAG_LEN);
    std::uint8_t nonce[12];
    nonce_for(seal_prefix_, counter, nonce);
    counter_bytes(counter, out.data());
    // Ciphertext then tag, straight after the counter.
    std::size_t len = packet.size() + SEAL_TAG_LEN;
    if (gnutls_aead_cipher_encrypt(seal_, nonce, sizeof nonce, out.data(), SEAL_COUNTER_LEN,
                                   SEAL_TAG_LEN, packet.data(), packet.size(),
                                   out.data() + SEAL_COUNTER_LEN, &len) != 0 ||
        len != packet.size() + SEAL_TAG_LEN) {
        return fail(StrevalixError::crypto());
    }
    return {};
}

Result<void> SessionCrypto::open(std::uint64_t counter, std::span<const std::uint8_t> body,
                                 std::vector<std::uint8_t>& out) {
    if (body.size() < SEAL_TAG_LEN || body.size() > kMaxPacket + 32 ||
        body.size() > static_cast<std::size_t>(INT32_MAX) || !open_ctx_) {
        return fail(StrevalixError::crypto());
    }
    const std::size_t n = body.size() - SEAL_TAG_LEN;
    out.resize(n);
    std::uint8_t nonce[12], aad[8], tag[SEAL_TAG_LEN];
    nonce_for(open_prefix_, counter, nonce);
    counter_bytes(counter, aad);
    std::memcpy(tag, body.data() + n, SEAL_TAG_LEN);
    int len = 0;
    // OpenSSL compares the tag in constant time in the final step.
    if (EVP_DecryptInit_ex(open_ctx_, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(open_ctx_, nullptr, &len, aad, sizeof aad) != 1 ||
        EVP_DecryptUpdate(open_ctx_, out.data(), &len, body.data(), static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(open_ctx_, EVP_CTRL_GCM_SET_TAG, SEAL_TAG_LEN, tag) != 1 ||
        EVP_DecryptFinal_ex(open_ctx_, out.data() + len, &len) != 1) {
        out.clear();
        return fail(StrevalixError::crypto());
    }
    return {};
}

}  // namespace strevalix
