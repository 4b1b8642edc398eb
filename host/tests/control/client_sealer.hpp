// A client's side of the sealed control wrapper, written straight on
// OpenSSL: seals and opens wrappers for any scheme, the way the clients do.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "gamestream/control/control_crypto.hpp"

namespace control_test {

using strevalix_host::control::Key;
using strevalix_host::control::Scheme;
using Bytes = std::vector<std::uint8_t>;

// The scheme most tests seal with: the key as given, "CC" nonces with a
// little-endian counter, the tag before the ciphertext.
inline const Scheme kCC{
    false, {strevalix_host::control::NonceKind::V2{false, {'C', 'C'}}}, true, false};

// The sum wraps within a byte, so the last one is 0xA0 + 105 = 0x109, kept as 0x09. All bytes
// differ, so the reversed key is a different key and a test can tell the two orders apart.
inline Key test_key() {
    Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + 7 * i);
    return k;
}

// Lets a unique_ptr own the context, so it is freed on every return, the early one after a failed
// tag check included.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Takes the key by value, so the reversal leaves the caller's key as it was.
inline Key client_key(Key key, bool reversed) {
    if (reversed) std::reverse(key.begin(), key.end());
    return key;
}

// The wrapper a client sends: type 1, length, LE sequence, tag and
// ciphertext in the scheme's order.
inline Bytes client_seal(std::span<const std::uint8_t> plain, const Key& key, const Scheme& s,
                         std::uint32_t seq) {
    // The length field counts what follows it: 4 bytes of sequence, 16 of tag and n of ciphertext.
    // A 4-byte message gives 24 there and a wrapper of 28 bytes.
    const std::size_t n = plain.size();
    Bytes out{0x01,
              0x00,
              static_cast<std::uint8_t>((20 + n) & 0xff),
              static_cast<std::uint8_t>((20 + n) >> 8),
              static_cast<std::uint8_t>(seq),
              static_cast<std::uint8_t>(seq >> 8),
              static_cast<std::uint8_t>(seq >> 16),
              static_cast<std::uint8_t>(seq >> 24)};
    const Bytes iv = s.nonce.nonce(seq);
    const Key k = client_key(key, s.key_rev);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    // GCM assumes a 12-byte IV unless told otherwise, and the legacy nonces have 16. The length
    // therefore has to be set after the cipher is chosen and before the key and IV go in.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k.data(), iv.data());
    int len = 0;
    // A null output marks the input as authenticated data only. It covers the type and length; the
    // sequence is bound through the IV instead.
    if (s.aad) EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), 4);
    // The spare 16 bytes keep the pointers valid for an empty message. GCM adds no padding, so the
    // final call writes nothing and the buffer is cut back to n.
    Bytes cipher(n + 16);
    if (n) EVP_EncryptUpdate(ctx.get(), cipher.data(), &len, plain.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx.get(), cipher.data() + n, &len);
    cipher.resize(n);
    std::array<std::uint8_t, 16> tag{};
    // The tag exists only after the final call. An empty message still gets one, which makes its
    // wrapper 24 bytes long.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    if (s.tag_first) out.insert(out.end(), tag.begin(), tag.end());
    out.insert(out.end(), cipher.begin(), cipher.end());
    if (!s.tag_first) out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

// Opens a host wrapper sealed under S (the host's own IV kind).
inline std::optional<Bytes> client_open(std::span<const std::uint8_t> w, const Key& key,
                                        const Scheme& s) {
    // Header and tag alone take 8 + 16 bytes; below that, n would wrap around.
    if (w.size() < 24) return std::nullopt;
    // The top byte is widened to unsigned first, since a value of 0x80 or more shifted by 24 would
    // not fit a signed int.
    const std::uint32_t seq =
        w[4] | w[5] << 8 | w[6] << 16 | static_cast<std::uint32_t>(w[7]) << 24;
    // The text length comes from the size of the wrapper, not from its length field.
    const std::size_t n = w.size() - 24;
    const auto body = w.subspan(8);
    auto tag = s.tag_first ? body.first(16) : body.last(16);
    auto text = s.tag_first ? body.subspan(16) : body.first(n);
    const Bytes iv = s.nonce.nonce(seq);
    const Key k = client_key(key, s.key_rev);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.data(), iv.data());
    int len = 0;
    if (s.aad) EVP_DecryptUpdate(ctx.get(), nullptr, &len, w.data(), 4);
    Bytes plain(n + 16);
    if (n) EVP_DecryptUpdate(ctx.get(), plain.data(), &len, text.data(), static_cast<int>(n));
    std::array<std::uint8_t, 16> t{};
    std::copy(tag.begin(), tag.end(), t.begin());
    // The expected tag must be in place before the final call, which does the comparison. Until
    // that returns 1 the bytes in plain are unverified, so a mismatch yields nullopt and none of
    // them.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, t.data());
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &len) != 1) return std::nullopt;
    plain.resize(n);
    return plain;
}

}  // namespace control_test
