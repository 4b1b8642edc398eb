/*
 * Checks UTF-8 and trims or lower-cases text byte by byte, without the locale. trim_ws strips
 * Unicode white space from both ends with two helpers that measure one character at a time.
 */
#include "text_util.hpp"

namespace strevalix_host {

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a
            // character.
            return false;
        }
        // Must come before the loop below, which would otherwise read past the end of a cut-off
        // character.
        if (static_cast<std::size_t>(end - p) < len) return false;
        for (std::size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static constexpr std::uint32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, values past U+10FFFF and surrogates. C0 AF decodes to 0x2F,
        // below the 0x80 a two-byte form needs.
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        p += len;
    }
    return true;
}

namespace {

// Length of the white-space character at the start of `s`, or 0.
std::size_t leading_space_len(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (s.size() >= 2 && c == 0xC2 &&
        (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) {
        return 2;  // U+0085, U+00A0
    }
    if (s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        const auto b2 = static_cast<unsigned char>(s[2]);
        if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
        if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;                                         // U+2000..200A etc.
        if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Tries tails of one to three bytes and accepts one that is exactly one white-space character. For
// E3 80 80 the tails 80 and 80 80 give 0, and the full three bytes match.
std::size_t trailing_space_len(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const std::string_view tail = s.substr(s.size() - len);
        if (leading_space_len(tail) == len) return len;
    }
    return 0;
}

}  // namespace

// The result points into the caller's text, which must outlive it.
std::string_view trim_ws(std::string_view s) {
    while (const std::size_t n = leading_space_len(s)) s.remove_prefix(n);
    while (const std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Bytes from 0x80 up stay as they are, so UTF-8 text remains intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace strevalix_host
