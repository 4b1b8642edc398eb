// The user's own titles, kept in library.json.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "library/model.hpp"

namespace strevalix_host::library {

struct CustomEntry {
    std::string id;
    std::string title;
    Artwork art;
    std::optional<LaunchSpec> launch;
    bool operator==(const CustomEntry&) const = default;
};

// The management API's body for a new or replaced entry (no id).
struct CustomInput {
    std::string title;
    Artwork art;
    std::optional<LaunchSpec> launch;
    bool operator==(const CustomInput&) const = default;
};

// The largest library.json the host reads (and so writes).
inline constexpr std::size_t kMaxCustomFileBytes = 64 * 1024 * 1024;
// kMaxCustomFileBytes, or the limit a test has set.
std::size_t max_custom_file_bytes();

// A test seam: while set, library.json's limit is `bytes`, so that a test
// can reach it without writing and parsing tens of megabytes.
namespace custom_limit {
void set(std::size_t bytes);
void clear();
}  // namespace custom_limit

// library.json in the host's configuration directory.
std::filesystem::path custom_file_path();

// Strict readers: a repeated member, a missing required member or a value of
// the wrong type is an error naming the fault; unknown members are ignored.
Result<std::vector<CustomEntry>> parse_custom_entries(std::string_view text);
Result<CustomInput> parse_custom_input(std::string_view text);

// {"id", "title", "art", ["launch"]}.
nlohmann::ordered_json custom_entry_json(const CustomEntry& entry);
std::string serialize_custom(const std::vector<CustomEntry>& entries);

// The entries of library.json; nothing (and a warning for a malformed file
// or one too large to read) when it cannot be used. Never fails.
std::vector<CustomEntry> load_custom();

// Why the entries of an existing library.json cannot be listed, when the
// file is too large to read; nothing otherwise.
std::optional<std::string> custom_file_problem();

// Replaces library.json atomically through a unique temporary sibling, in
// the configuration directory (created owner-only when missing). Entries
// whose file would pass max_custom_file_bytes() are refused (ErrorKind::Conflict)
// and nothing is written.
Result<void> save_custom(const std::vector<CustomEntry>& entries);

// Load, change and save under one process-wide lock, so concurrent editors
// never lose each other's changes. The file is written only when `change`
// succeeds. An existing library.json that cannot be read or parsed refuses
// the edit with an error naming it, and is left untouched.
Result<void> modify_custom(const std::function<Result<void>(std::vector<CustomEntry>&)>& change);

}  // namespace strevalix_host::library
