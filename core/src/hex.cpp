#include "strevalix/hex.hpp"

#include <openssl/evp.h>

namespace strevalix {

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
    return to_hex({md, len});
}

std::string sha256_hex(std::string_view data) {
    return sha256_hex({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

}  // namespace strevalix
