// The client's side of sealed RTSP, as the Moonlight client library builds
// it: a record is a 24-byte header (u32 big-endian 0x80000000 | plaintext
// length, u32 big-endian sequence number, 16-byte GCM tag) and the
// ciphertext; AES-128-GCM under the launch key with a 12-byte IV of the
// sequence number little-endian, six zero bytes and 'C' 'R' (request) or
// 'H' 'R' (reply). Written apart from the host's code, so that each checks
// the other.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sxtest {

using RtspKey = std::array<std::uint8_t, 16>;

inline std::array<std::uint8_t, 12> rtsp_iv(std::uint32_t sequence, char origin) {
    std::array<std::uint8_t, 12> iv{};
    iv[3] = static_cast<std::uint8_t>(sequence >> 24);
    iv[2] = static_cast<std::uint8_t>(sequence >> 16);
    iv[1] = static_cast<std::uint8_t>(sequence >> 8);
    iv[0] = static_cast<std::uint8_t>(sequence);
    iv[10] = static_cast<std::uint8_t>(origin);
    iv[11] = 'R';
    return iv;
}

inline void put_be32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

inline std::uint32_t get_be32(std::string_view b, std::size_t at) {
    const auto u = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i]));
    };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// `plaintext` sealed as the client's request number `sequence`.
inline std::string seal_request(std::string_view plaintext, const RtspKey& key,
                                std::uint32_t sequence) {
    const auto iv = rtsp_iv(sequence, 'C');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    std::string cipher(plaintext.size() + 16, '\0');
    std::array<std::uint8_t, 16> tag{};
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                      reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + len, &tail);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    cipher.resize(plaintext.size());
    std::string out;
    put_be32(out, 0x80000000u | static_cast<std::uint32_t>(plaintext.size()));
    put_be32(out, sequence);
    out.append(tag.begin(), tag.end());
    return out + cipher;
}

// A reply record opened as the client library opens it: the high bit set,
// the length equal to the bytes after the header (no more, no less), and
// the tag good under `key`. Nothing otherwise.
inline std::optional<std::string> open_reply(std::string_view record, const RtspKey& key,
                                             std::uint32_t* sequence = nullptr) {
    if (record.size() <= 24) return std::nullopt;
    const std::uint32_t type_and_length = get_be32(record, 0);
    if ((type_and_length & 0x80000000u) == 0) return std::nullopt;
    if ((type_and_length & 0x7FFFFFFFu) + 24 != record.size()) return std::nullopt;
    const std::uint32_t seq = get_be32(record, 4);
    const auto iv = rtsp_iv(seq, 'H');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    const std::string_view cipher = record.substr(24);
    std::string plain(cipher.size() + 16, '\0');
    std::array<std::uint8_t, 16> tag{};
    std::copy(record.begin() + 8, record.begin() + 24, tag.begin());
    int len = 0, tail = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                          reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                            &tail) != 1) {
        return std::nullopt;
    }
    plain.resize(cipher.size());
    if (sequence) *sequence = seq;
    return plain;
}

}  // namespace sxtest
