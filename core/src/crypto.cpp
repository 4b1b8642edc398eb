#include "strevalix/crypto.hpp"

#include <intel-ipsec-mb.h>
#include <openssl/crypto.h>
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

// The library's function table for this processor, set up once per process.
// Its AES-GCM calls keep no state in the table, so every thread shares it.
const IMB_MGR* gcm_table() {
    static const IMB_MGR* const table = []() -> const IMB_MGR* {
        IMB_MGR* m = alloc_mb_mgr(0);
        if (m == nullptr) return nullptr;
        IMB_ARCH arch = IMB_ARCH_NONE;
        init_mb_mgr_auto(m, &arch);
        if (imb_get_errno(m) != 0) {
            free_mb_mgr(m);
            return nullptr;
        }
        return m;
    }();
    return table;
}

}  // namespace

void SessionCrypto::KeyWipe::operator()(gcm_key_data* k) const {
    OPENSSL_cleanse(k, sizeof *k);
    delete k;
}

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
    // A failed set-up leaves no sealing key, which every seal then refuses.
    if (const IMB_MGR* t = gcm_table()) {
        seal_key_.reset(new gcm_key_data);
        IMB_AES128_GCM_PRE(t, key, seal_key_.get());
    }
    EVP_DecryptInit_ex(open_ctx_, EVP_aes_128_gcm(), nullptr, key, nullptr);
}

SessionCrypto::~SessionCrypto() {
    // Both wipe their key schedules (the sealing key through its deleter).
    EVP_CIPHER_CTX_free(open_ctx_);
}

Result<void> SessionCrypto::seal(std::uint64_t counter, std::span<const std::uint8_t> packet,
                                 std::vector<std::uint8_t>& out) {
    if (packet.size() > kMaxPacket || packet.size() > static_cast<std::size_t>(INT32_MAX) - 64 ||
        !seal_key_) {
        return fail(StrevalixError::crypto());
    }
    out.resize(SEAL_COUNTER_LEN + packet.size() + SEAL_TAG_LEN);
    std::uint8_t nonce[12];
    nonce_for(seal_prefix_, counter, nonce);
    counter_bytes(counter, out.data());
    // Ciphertext then tag, straight after the counter; the counter bytes are
    // the additional data. The table's calls check no arguments of ours
    // beyond what is checked above, and return nothing.
    std::uint8_t* body = out.data() + SEAL_COUNTER_LEN;
    gcm_context_data ctx;
    IMB_AES128_GCM_ENC(gcm_table(), seal_key_.get(), &ctx, body, packet.data(), packet.size(),
                       nonce, out.data(), SEAL_COUNTER_LEN, body + packet.size(), SEAL_TAG_LEN);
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
