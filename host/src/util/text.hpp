// Small text helpers: UTF-8 checks, white-space trimming, ASCII case.
#pragma once

#include <string>
#include <string_view>

#include "strevalix/ascii.hpp"

namespace strevalix_host::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or code points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_lossy_utf8(std::string_view s);

// Without leading and trailing white space (ASCII white space and the
// Unicode White_Space characters).
std::string_view trim(std::string_view s);

// True when S holds an ASCII control character (U+0000 to U+001F or U+007F).
bool has_control_char(std::string_view s);

// Only the ASCII letters change; other bytes stay.
using strevalix::ascii_iequals;
using strevalix::ascii_lower;
using strevalix::ascii_upper;

}  // namespace strevalix_host::text
