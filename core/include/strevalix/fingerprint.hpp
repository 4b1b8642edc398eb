// Certificate fingerprints: the lower-case hex SHA-256 of a certificate's
// DER bytes, compared without regard to ASCII letter case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace strevalix::quic {

// Lower-case hex SHA-256 of a certificate's DER bytes (64 digits).
std::string fingerprint_of_der(std::span<const std::uint8_t> der);
// Compares two hex fingerprints, ignoring ASCII case, in constant time.
bool fingerprints_equal(std::string_view a, std::string_view b);

}  // namespace strevalix::quic
