// Reading a whole text file that must be UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace strevalix_host {

// Reads a whole file; nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace strevalix_host
