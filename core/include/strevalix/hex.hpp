// Lower-case hexadecimal text of bytes, and of their SHA-256 digest.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace strevalix {

// Two lower-case hex digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Lower-case hex SHA-256 of DATA (64 digits); empty only when the digest
// cannot be computed.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

}  // namespace strevalix
