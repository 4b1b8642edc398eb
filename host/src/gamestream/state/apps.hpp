// The apps a GameStream client may start: the operator's apps.json (or
// the built-in entries), then every game-library title with a launch
// recipe. Rebuilt on every use; building it blocks on file reads and the
// library scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vdisplay/compositor.hpp"

namespace strevalix_host::gamestream {

inline constexpr std::string_view APPS_LOG_TARGET = "strevalix_host::gamestream::apps";

struct AppEntry {
    std::string title{};
    // Shell command line started in the graphical session with the stream.
    std::optional<std::string> cmd{};
    // Id of the game-library title started with the stream.
    std::optional<std::string> library_id{};
    std::uint32_t id = 0;
    std::optional<vdisplay::Compositor> compositor{};
    bool operator==(const AppEntry&) const = default;
};

// `Some(AppEntry { title: "Desktop", cmd: None, library_id: None, id: 1,
// compositor: None })`, or `None`: how log lines show an entry.
std::string debug_form(const std::optional<AppEntry>& entry);

// The base list followed by the library titles that have a launch recipe.
// Never empty.
std::vector<AppEntry> catalog();

// The first catalogue entry with `id`.
std::optional<AppEntry> by_id(std::uint32_t id);

// The entries of apps.json in the configuration directory, or the
// built-in ones when it gives none. A file that is there but cannot be
// used, and entries skipped, are logged at WARN with the file's path.
std::vector<AppEntry> base_catalog();

// The entries of one apps.json text; nothing when the text is not a JSON
// array (elements that are not valid apps are skipped, and counted in
// `skipped` when given).
std::optional<std::vector<AppEntry>> parse_apps_json(std::string_view text,
                                                     std::size_t* skipped = nullptr);

// "Desktop", then "Steam" and "vkcube (test)" when gamescope and they are
// on the PATH.
std::vector<AppEntry> builtin_apps();

// The catalogue id of a library title: FNV-1a of its id, folded into
// 1073741824..2147483647.
std::uint32_t library_app_id(std::string_view library_id);

// Whether a regular file `name` (links followed) is in a directory of
// PATH; an empty component is the working directory.
bool which(std::string_view name);

}  // namespace strevalix_host::gamestream
