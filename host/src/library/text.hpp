// Small text helpers of the game library (UTF-8 checks and trimming are in
// util/text.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace strevalix_host::library {

// Reads a whole file; nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);
// True when every code point is Unicode white space (or the text is empty).
bool is_blank(std::string_view s);
// The full Unicode lower-case mapping (final sigma included), UTF-8.
std::string unicode_lower(std::string_view s);
// Value of an environment variable, if set (even empty).
std::optional<std::string> env_var(const char* name);

}  // namespace strevalix_host::library
