/*
 * Builds the list of startable apps from an apps.json text or a built-in fallback, then adds the
 * game library's titles. The text is parsed with positions kept, so that ids can be read from
 * their own digits; elements that do not fit are dropped and counted. A file that yields no entry
 * gives way to the fallback. Library titles get ids hashed from their library ids and moved on
 * where one is taken. Nothing is cached here, so a lookup by id rebuilds the whole list, and an id
 * moved by a collision can change when the list does.
 */
#include "gamestream/state/apps.hpp"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "json_util/strict_json.hpp"
#include "library/library.hpp"
#include "strevalix/log.hpp"
#include "util/config_files.hpp"
#include "util/text.hpp"

namespace strevalix_host::gamestream {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vdisplay::Compositor;

// An unknown word or a value that is no string gives nothing, and the app is then kept without a
// compositor rather than skipped.
std::optional<Compositor> compositor_from(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string word = text::ascii_lower(value.get<std::string>());
    if (word == "kde" || word == "kwin") return Compositor::Kwin;
    if (word == "sway" || word == "wlroots") return Compositor::Wlroots;
    if (word == "gnome" || word == "mutter") return Compositor::Mutter;
    if (word == "gamescope") return Compositor::Gamescope;
    return std::nullopt;
}

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The low 32 bits of a non-negative integer written as plain digits, read
// from the text itself: the parser keeps numbers beyond 64 bits only as
// floating point.
std::optional<std::uint32_t> low_bits_of_id(std::string_view text,
                                            const json_util::StrictDocument& doc,
                                            const json& object) {
    const auto it = object.find("id");
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const auto end = doc.end_of_member(object, "id");
    if (!end || *end > text.size()) return std::nullopt;
    // Only the end of the value is known, so its start is found by walking back over number
    // characters. In `"id": 42}` the walk begins after the 2 and stops at the space, leaving "42".
    std::size_t begin = *end;
    while (begin > 0 && is_number_char(text[begin - 1])) --begin;
    const std::string_view token = text.substr(begin, *end - begin);
    if (token.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : token) {
        // Signs, points and exponents are refused, so -1, 1.0 and 1e3 each cost the entry its id
        // and get it skipped.
        if (c < '0' || c > '9') return std::nullopt;
        // Unsigned arithmetic wraps at 32 bits, which keeps exactly the low bits: 4294967297
        // becomes 1.
        value = value * 10u + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

std::optional<AppEntry> app_from(std::string_view text, const json_util::StrictDocument& doc,
                                 const json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto id = low_bits_of_id(text, doc, element);
    if (!id) return std::nullopt;
    const auto title = element.find("title");
    if (title == element.end() || !title->is_string()) return std::nullopt;
    AppEntry app;
    app.id = *id;
    app.title = title->get<std::string>();
    // Unlike id and title, a command of the wrong type does not drop the entry; it is treated as
    // absent.
    if (const auto cmd = element.find("cmd"); cmd != element.end() && cmd->is_string())
        app.cmd = cmd->get<std::string>();
    if (const auto c = element.find("compositor"); c != element.end())
        app.compositor = compositor_from(*c);
    return app;
}

bool only_white_space(std::string_view rest) {
    return rest.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::optional<std::vector<AppEntry>> parse_apps_json(std::string_view text, std::size_t* skipped) {
    auto doc = json_util::parse_strict_positions(text);
    if (!doc) return std::nullopt;
    const auto end = doc->end_of_root();
    // Anything but white space after the root value makes the whole text malformed, so `[] x` is
    // refused.
    if (!end || !only_white_space(text.substr(*end))) return std::nullopt;
    const json& root = doc->root();
    if (!root.is_array()) return std::nullopt;
    std::vector<AppEntry> apps;
    for (const json& element : root) {
        if (auto app = app_from(text, *doc, element)) apps.push_back(std::move(*app));
    }
    // Written only on success; when the text is refused, the caller's value stays as it was.
    if (skipped != nullptr) *skipped = root.size() - apps.size();
    return apps;
}

bool which(std::string_view name) {
    const char* path = std::getenv("PATH");
    // An unset PATH finds nothing, while one that is set but empty still has one empty component
    // and looks in the working directory.
    if (path == nullptr) return false;
    const std::string_view dirs(path);
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = dirs.find(':', start);
        // After the last colon the count is huge and substr cuts it at the end. "/usr/bin:/bin"
        // gives "/usr/bin" from 0 to 8, then "/bin" from 9 on.
        const std::string_view dir = dirs.substr(start, colon - start);
        const fs::path candidate = dir.empty() ? fs::path(name) : fs::path(dir) / name;
        // With an error code, a directory that cannot be read counts as a miss instead of
        // throwing.
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return true;
        if (colon == std::string_view::npos) return false;
        start = colon + 1;
    }
}

std::vector<AppEntry> builtin_apps() {
    std::vector<AppEntry> apps;
    apps.push_back({.title = "Desktop", .id = 1});
    if (which("gamescope")) {
        if (which("steam"))
            apps.push_back({.title = "Steam",
                            .cmd = "steam -gamepadui",
                            .id = 2,
                            .compositor = Compositor::Gamescope});
        if (which("vkcube"))
            apps.push_back({.title = "vkcube (test)",
                            .cmd = "vkcube",
                            .id = 3,
                            .compositor = Compositor::Gamescope});
    }
    return apps;
}

std::vector<AppEntry> base_catalog() {
    const fs::path path = config_dir() / "apps.json";
    const auto text = json_util::read_whole_file(path);
    if (!text) {
        // Having no apps.json is a normal setup, so it falls back without a warning.
        if (text.error() != std::errc::no_such_file_or_directory) {
            SX_WARN(APPS_LOG_TARGET, "apps.json unreadable — using defaults",
                    strevalix::log::kv("path", path.string()),
                    strevalix::log::kv("error", text.error().message()));
        }
        return builtin_apps();
    }
    if (!text::is_valid_utf8(*text)) {
        SX_WARN(APPS_LOG_TARGET, "apps.json is not UTF-8 text — using defaults",
                strevalix::log::kv("path", path.string()));
        return builtin_apps();
    }
    std::size_t skipped = 0;
    auto apps = parse_apps_json(*text, &skipped);
    // When every element was skipped, only the zero-entries warning below is logged, not both.
    if (apps && !apps->empty() && skipped > 0) {
        SX_WARN(APPS_LOG_TARGET,
                "apps.json entries skipped — each needs an object with a whole-number id and a "
                "title",
                strevalix::log::kv("path", path.string()), strevalix::log::kv("skipped", skipped));
    }
    if (!apps) {
        SX_WARN(APPS_LOG_TARGET, "apps.json malformed — using defaults",
                strevalix::log::kv("path", path.string()));
        return builtin_apps();
    }
    if (apps->empty()) {
        SX_WARN(APPS_LOG_TARGET, "apps.json parsed to zero entries — using defaults",
                strevalix::log::kv("path", path.string()));
        return builtin_apps();
    }
    return std::move(*apps);
}

std::uint32_t library_app_id(std::string_view library_id) {
    std::uint32_t hash = 0x811C9DC5u;
    for (const char c : library_id) {
        // Through unsigned char, bytes from 0x80 up change only the low 8 bits; a signed char
        // would be sign-extended and alter the hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x01000193u;
    }
    // Keeps the low 30 bits, sets bit 30 and clears bit 31: 0xC0000005 becomes 0x40000005. The id
    // stays positive as a signed 32-bit number and apart from operator ids below 1073741824.
    return (hash & 0x3FFFFFFFu) | 0x40000000u;
}

std::vector<AppEntry> catalog() {
    std::vector<AppEntry> apps = base_catalog();
    std::set<std::uint32_t> used;
    // The base entries claim their ids first, so in a collision the library title moves and the
    // operator's id stays.
    for (const auto& app : apps) used.insert(app.id);
    for (auto& game : library::all_games()) {
        if (!game.launch) continue;
        // A taken id moves to the next free one, wrapping from 0x7FFFFFFF to 0x40000000 so that it
        // stays in the library range. Which of two colliding titles keeps its hash depends on the
        // library's order.
        std::uint32_t id = library_app_id(game.id);
        while (used.contains(id)) id = ((id + 1u) & 0x3FFFFFFFu) | 0x40000000u;
        used.insert(id);
        apps.push_back(
            {.title = std::move(game.title), .library_id = std::move(game.id), .id = id});
    }
    return apps;
}

std::string debug_form(const std::optional<AppEntry>& entry) {
    if (!entry) return "None";
    const auto text = [](const std::optional<std::string>& v) {
        return v ? fmt::format("Some({:?})", *v) : std::string("None");
    };
    const std::string compositor =
        entry->compositor ? fmt::format("Some({})", vdisplay::compositor_name(*entry->compositor))
                          : std::string("None");
    // The debug format quotes and escapes the strings, so a line break in a title cannot split the
    // log line.
    return fmt::format(
        "Some(AppEntry {{ title: {:?}, cmd: {}, library_id: {}, id: {}, compositor: {} }})",
        entry->title, text(entry->cmd), text(entry->library_id), entry->id, compositor);
}

std::optional<AppEntry> by_id(std::uint32_t id) {
    for (auto& app : catalog()) {
        // The list is a temporary that lives as long as the loop, so the entry can be moved out of
        // it.
        if (app.id == id) return std::move(app);
    }
    return std::nullopt;
}

}  // namespace strevalix_host::gamestream
