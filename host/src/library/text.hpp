// Small text helpers of the game library (UTF-8 checks and trimming are in
// util/text.hpp).
#pragma once

#include <string>
#include <string_view>

namespace strevalix_host::library {

// True when every code point is Unicode white space (or the text is empty).
bool is_blank(std::string_view s);
// The full Unicode lower-case mapping (final sigma included), UTF-8.
std::string unicode_lower(std::string_view s);

}  // namespace strevalix_host::library
