// The label kept for a device name a client sends: never empty, at most 64
// bytes of valid UTF-8, no control characters, no white space at the ends
// or doubled, and cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "native_pairing/native_pairing.hpp"

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80         ? 1
                              : (c >> 5) == 6  ? 2
                              : (c >> 4) == 14 ? 3
                              : (c >> 3) == 30 ? 4
                                               : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using strevalix_host::native_pairing::sanitize_device_name;
    const std::string_view fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string label = sanitize_device_name(name, fp);
    if (label.empty() || label.size() > 64 || !valid_utf8(label)) __builtin_trap();
    if (label.front() == ' ' || label.back() == ' ' || label.find("  ") != std::string::npos)
        __builtin_trap();
    for (unsigned char c : label) {
        if (c < 0x20 || c == 0x7F) __builtin_trap();
    }
    if (sanitize_device_name(label, fp) != label) __builtin_trap();
    return 0;
}
