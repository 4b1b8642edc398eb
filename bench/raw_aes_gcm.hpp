// The yardstick of the sealing and send-path benchmarks: plain OpenSSL
// AES-128-GCM over a frame in 1,452-byte pieces, each sealed the way a media
// datagram is (a fresh nonce, 8 bytes of additional data, the tag), with
// nothing else around it.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

class RawAesGcm {
  public:
    RawAesGcm() {
        const std::uint8_t key[16] = {1};
        EVP_EncryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key, nullptr);
    }
    ~RawAesGcm() { EVP_CIPHER_CTX_free(ctx_); }
    RawAesGcm(const RawAesGcm&) = delete;
    RawAesGcm& operator=(const RawAesGcm&) = delete;

    void seal(std::span<const std::uint8_t> frame) {
        for (std::size_t off = 0; off < frame.size(); off += kPiece) {
            const int n = static_cast<int>(std::min(kPiece, frame.size() - off));
            int len = 0;
            ++counter_;
            std::memcpy(iv_ + 4, &counter_, 8);
            EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv_);
            EVP_EncryptUpdate(ctx_, nullptr, &len, iv_ + 4, 8);
            EVP_EncryptUpdate(ctx_, out_.data(), &len, frame.data() + off, n);
            EVP_EncryptFinal_ex(ctx_, out_.data() + len, &len);
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, tag_);
        }
    }
    const std::uint8_t* out() const { return out_.data(); }

  private:
    static constexpr std::size_t kPiece = 1452;
    EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
    std::uint8_t iv_[12] = {};
    std::uint8_t tag_[16] = {};
    std::uint64_t counter_ = 0;
    std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(kPiece + 16);
};
