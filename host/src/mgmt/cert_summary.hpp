// What the management API shows of a stored client certificate: its
// subject as text and its validity period in Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace strevalix_host::mgmt {

struct CertSummary {
    // The relative distinguished names in stored order joined by ", ",
    // the attributes of one joined by " + ", each "SHORT=value" (CN, C, L,
    // ST, O, OU, DC, Email; other types by their OpenSSL short name or
    // dotted number).
    std::string subject;
    std::int64_t not_before_unix = 0;
    std::int64_t not_after_unix = 0;
};

// None when `der` does not start with an X.509 certificate; bytes after
// one are ignored.
std::optional<CertSummary> summarize_cert(std::span<const std::uint8_t> der);

}  // namespace strevalix_host::mgmt
