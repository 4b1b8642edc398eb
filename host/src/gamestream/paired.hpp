// The GameStream clients paired so far: "paired.json" in the configuration
// directory, a JSON array with each client certificate's DER bytes as an
// array of integers 0 to 255.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace strevalix_host {

inline constexpr std::string_view PAIRED_FILE_NAME = "paired.json";

using PairedCerts = std::vector<std::vector<std::uint8_t>>;

// Parses the file's text; the error is the parser's message.
Result<PairedCerts> parse_paired(std::string_view text);

// Reads "paired.json" in `dir`. A file that cannot be read (most often a
// missing one) gives an empty list silently; one that does not parse gives
// the WARN line "paired.json unreadable — starting unpaired" and an empty
// list, leaving the file as it is; otherwise the INFO line "loaded persisted
// pairings" with the count.
PairedCerts load_paired(const std::filesystem::path& dir);

}  // namespace strevalix_host
