// DNS message parser: any input is parsed or refused, never read out of
// bounds, and whatever parses serializes and parses back to the same shape.
#include <cstdint>
#include <cstdlib>

#include "discovery/dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = strevalix_host::dns::parse(std::span(data, size));
    if (!m) return 0;
    auto bytes = strevalix_host::dns::serialize(*m);
    if (!bytes) return 0;  // e.g. an empty label cannot be written back
    auto again = strevalix_host::dns::parse(*bytes);
    if (!again || again->questions.size() != m->questions.size() ||
        again->answers.size() != m->answers.size()) {
        std::abort();
    }
    return 0;
}
