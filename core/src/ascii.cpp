/*
 * Case mapping and case-insensitive comparison for the ASCII letters alone: other bytes, such as
 * those of UTF-8 sequences, pass through unchanged, and the locale plays no part.
 */
#include "strevalix/ascii.hpp"

namespace strevalix {

namespace {

char ascii_lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Settles unequal lengths first, so that the loop can index both views by a.size().
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    return true;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace strevalix
