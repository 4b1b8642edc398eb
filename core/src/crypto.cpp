#include "strevalix/crypto.hpp"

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
    : seal_ctx_(EVP_CIPHER_CTX_new()), open_ctx_(EVP_CIPHER_CTX_new()) {
    const std::uint8_t s0 = static_cast<std::uint8_t>(salt);
    const std::uint8_t r = role == Role::Host ? 0 : 1;
    seal_prefix_[0] = static_cast<std::uint8_t>((s0 & 0x7F) | (r * 0x80));
    open_prefix_[0] = static_cast<std::uint8_t>((s0 & 0x7F) | ((1 - r) * 0x80));
    for (int i = 1; i < 4; ++i) {
        seal_prefix_[i] = open_prefix_[i] = static_cast<std::uint8_t>(salt >> (8 * i));
    }
    // The key schedule is set up once; each datagram only sets a new nonce.
    EVP_EncryptInit_ex(seal_ctx_, EVP_aes_128_gcm(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(open_ctx_, EVP_aes_128_gcm(), nullptr, key, nullptr);
}

SessionCrypto::~SessionCrypto() {
    EVP_CIPHER_CTX_free(seal_ctx_);  // wipes the key schedule
    EVP_CIPHER_CTX_free(open_ctx_);
}

Result<void> SessionCrypto::seal(std::uint64_t counter, std::span<const std::uint8_t> packet,
                                 std::vector<std::uint8_t>& out) {
    if (packet.size() > kMaxPacket || packet.size() > static_cast<std::size_t>(INT32_MAX) - 64 ||
        !seal_ctx_) {
        return fail(StrevalixError::crypto());
    }
    out.resize(SEAL_COUNTER_LEN + packet.size() + SEAL_TAG_LEN);
    std::uint8_t nonce[12];
    nonce_for(seal_prefix_, counter, nonce);
    counter_bytes(counter, out.data());
    int len = 0;
    if (EVP_EncryptInit_ex(seal_ctx_, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(seal_ctx_, nullptr, &len, out.data(), SEAL_COUNTER_LEN) != 1 ||
        EVP_EncryptUpdate(seal_ctx_, out.data() + SEAL_COUNTER_LEN, &len, packet.data(),
                          static_cast<int>(packet.size())) != 1 ||
        EVP_EncryptFinal_ex(seal_ctx_, out.data() + SEAL_COUNTER_LEN + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(seal_ctx_, EVP_CTRL_GCM_GET_TAG, SEAL_TAG_LEN,
                            out.data() + SEAL_COUNTER_LEN + packet.size()) != 1) {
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
