// Parsing of unsigned decimal numbers from the command line and the
// environment.
#pragma once

#include <limits>
#include <optional>
#include <string_view>

namespace strevalix_host {

// Unsigned decimal: an optional leading "+", then at least one digit and
// nothing else. Nothing when the text does not match or the value does not
// fit in T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

}  // namespace strevalix_host
