/*
 * Turns bytes into lowercase hex text and back, and gives SHA-256 digests as such text. Both
 * directions put the high nibble first, so from_hex undoes to_hex; it takes uppercase digits as
 * well.
 */
#include "strevalix/hex.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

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

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::unexpected(fmt::format("odd number of hex digits ({})", hex.size()));
    }
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        const int v = hex_digit_value(hex[i]);
        if (v < 0) return std::unexpected(fmt::format("not a hex digit at position {}", i));
        // The first digit of a pair moves to the high nibble when the second arrives: "a7" makes
        // 0x0a, then 0xa7.
        out[i / 2] = static_cast<std::uint8_t>((out[i / 2] << 4) | v);
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failed digest gives an empty string, which a caller can tell from the 64 digits of a
    // success.
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
    return to_hex({md, len});
}

std::string sha256_hex(std::string_view data) {
    return sha256_hex({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

}  // namespace strevalix
