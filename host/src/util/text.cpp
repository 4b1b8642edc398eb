/*
 * Walks byte strings one UTF-8 sequence at a time. A single strict decoder gives the length of the
 * sequence at the front, with 0 meaning ill-formed, and validation, lossy conversion and trimming
 * all build on that answer. The control character test needs no decoding and looks at single
 * bytes.
 */
#include "util/text.hpp"

#include <cstdint>

namespace strevalix_host::text {
namespace {

// Length of the well-formed sequence at the start of S, or 0.
std::size_t utf8_sequence(std::string_view s, char32_t* cp = nullptr) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    if (s.empty()) return 0;
    const std::uint8_t c = b(0);
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    }
    std::size_t len;
    char32_t value;
    // Allowed range of the second byte, narrowed below for four lead bytes. After E0 a byte under
    // A0 would be an overlong form, and so would one under 90 after F0. After ED a byte above 9F
    // would be a surrogate (ED A0 80 would decode to U+D800), and after F4 one above 8F would pass
    // U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        value = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        value = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const std::uint8_t t = b(i);
        if (i == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return 0;
        value = (value << 6) | (t & 0x3F);
    }
    if (cp) *cp = value;
    return len;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = utf8_sequence(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

std::string to_lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const std::size_t n = utf8_sequence(s);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so decoding resumes at the very next one. A cut-off E2 82
            // at the end therefore gives two replacement characters, not one.
            s.remove_prefix(1);
        } else {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    // Leading.
    while (!s.empty()) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(s, &cp);
        if (n == 0 || !is_space(cp)) break;
        s.remove_prefix(n);
    }
    // Trailing: step back over continuation bytes to a sequence start.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80 &&
               s.size() - start < 4) {
            --start;
        }
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(s.substr(start), &cp);
        // The sequence found must reach exactly to the end of the text. For a space followed by a
        // stray 80 byte, the step back lands on the space, whose length 1 is not 2, so nothing is
        // cut.
        if (n != s.size() - start || !is_space(cp)) break;
        s.remove_suffix(n);
    }
    return s;
}

bool has_control_char(std::string_view s) {
    for (const char c : s) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
        // count as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

}  // namespace strevalix_host::text
