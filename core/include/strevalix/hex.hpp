// Lower-case hexadecimal text of bytes, its strict reverse, and the text
// of a SHA-256 digest.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "strevalix/expected.hpp"

namespace strevalix {

// Two lower-case hex digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Value of one hex digit of either case, or -1 for any other character.
int hex_digit_value(char c);

// The bytes of hex text: an even number of digits of either case and
// nothing else (no prefix, sign or white space). The reason of a refusal
// names the fault and its position, never the text: callers decode keys.
Expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view hex);

// Exactly N bytes as 2N hex digits of either case; none for anything else.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex_exact(std::string_view hex) {
    if (hex.size() != 2 * N) return std::nullopt;
    const auto bytes = from_hex(hex);
    if (!bytes) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// Lower-case hex SHA-256 of DATA (64 digits); empty only when the digest
// cannot be computed.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

}  // namespace strevalix
