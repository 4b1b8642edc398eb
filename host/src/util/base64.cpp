/*
 * Decodes base64 in groups of four characters: each character supplies six bits, and the resulting
 * 24-bit value is split into one to three bytes. A wrong length, character or padding gives
 * nothing at all, never a partial result.
 */
#include "util/base64.hpp"

namespace strevalix_host {

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // "=" may stand only at the end: one in the last place, or two.
        std::size_t pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        unsigned value = 0;
        // An "=" outside the counted padding reaches sextet, which answers -1, so the text is
        // refused.
        for (std::size_t k = 0; k < 4 - pad; ++k) {
            const int v = sextet(text[i + k]);
            if (v < 0) return std::nullopt;
            value = value << 6 | static_cast<unsigned>(v);
        }
        // Aligns a padded group to 24 bits: "QQ==" gives 0x410, shifted by 12 to 0x410000, hence
        // the byte 0x41.
        value <<= 6 * pad;
        // Bits the padding leaves unused must be zero.
        if (pad == 2 && (value & 0xFFFF) != 0) return std::nullopt;
        if (pad == 1 && (value & 0xFF) != 0) return std::nullopt;
        out.push_back(static_cast<char>(value >> 16));
        if (pad < 2) out.push_back(static_cast<char>(value >> 8 & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(value & 0xFF));
    }
    return out;
}

}  // namespace strevalix_host
