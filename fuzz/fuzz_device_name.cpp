// The label kept for a device name a client sends: never empty, at most 64
// bytes of valid UTF-8, no control characters, no white space at the ends
// or doubled, and cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "native_pairing/native_pairing.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using strevalix_host::native_pairing::sanitize_device_name;
    const std::string_view fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string label = sanitize_device_name(name, fp);
    if (label.empty() || label.size() > 64 || !strevalix_host::text::is_valid_utf8(label))
        __builtin_trap();
    if (label.front() == ' ' || label.back() == ' ' || label.find("  ") != std::string::npos)
        __builtin_trap();
    for (unsigned char c : label) {
        if (c < 0x20 || c == 0x7F) __builtin_trap();
    }
    if (sanitize_device_name(label, fp) != label) __builtin_trap();
    return 0;
}
