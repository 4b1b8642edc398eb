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

// `strevalix` under XDG_CONFIG_HOME (set, even empty), else under
// $HOME/.config, else under the working directory. STREVALIX_CONFIG_DIR has
// no effect here.
std::filesystem::path config_dir();
std::filesystem::path custom_file_path();

// Strict readers: a repeated member, a missing required member or a value of
// the wrong type is an error naming the fault; unknown members are ignored.
Result<std::vector<CustomEntry>> parse_custom_entries(std::string_view text);
Result<CustomInput> parse_custom_input(std::string_view text);

// {"id", "title", "art", ["launch"]}.
nlohmann::ordered_json custom_entry_json(const CustomEntry& entry);
std::string serialize_custom(const std::vector<CustomEntry>& entries);

// The entries of library.json; nothing (and a warning for a malformed file)
// when it cannot be used. Never fails.
std::vector<CustomEntry> load_custom();

// Replaces library.json atomically through a unique temporary sibling.
Result<void> save_custom(const std::vector<CustomEntry>& entries);

// Load, change and save under one process-wide lock, so concurrent editors
// never lose each other's changes. The file is written only when `change`
// succeeds. An existing library.json that cannot be read or parsed refuses
// the edit with an error naming it, and is left untouched.
Result<void> modify_custom(const std::function<Result<void>(std::vector<CustomEntry>&)>& change);

}  // namespace strevalix_host::library
