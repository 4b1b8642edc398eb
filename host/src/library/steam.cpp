/*
 * Finds installed Steam apps by reading Steam's own text files. The roots under HOME lead to
 * library directories, whose app manifests supply ids and names; these are merged by app id,
 * filtered, and turned into entries with image URLs and a launch value. The files are scanned line
 * by line for quoted pairs rather than parsed as a tree, and whatever cannot be read is skipped.
 */
#include "library/steam.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "util/env_var.hpp"
#include "util/parse_unsigned.hpp"
#include "util/read_utf8_file.hpp"
#include "util/text.hpp"

namespace strevalix_host::library {

namespace fs = std::filesystem;

namespace {

// Returns views into `text`, which must outlive them. A final newline yields a last empty line:
// "a\r\nb\n" gives "a", "b" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == text.size()) break;
        pos = nl + 1;
    }
    return lines;
}

std::optional<std::string> first_value(const std::vector<std::string_view>& lines,
                                       std::string_view key) {
    // Nesting is ignored: the first line that carries the key wins, at whatever depth it stands.
    for (auto line : lines) {
        if (auto v = vdf_value(text::trim(line), key)) return v;
    }
    return std::nullopt;
}

// Appends the canonical form of `candidate` when it is a directory not yet listed.
void add_candidate(std::vector<fs::path>& dirs, const fs::path& candidate) {
    std::error_code ec;
    // Resolving symbolic links first makes two routes to one directory compare equal. A path that
    // does not exist fails here and is left out.
    fs::path canon = fs::canonical(candidate, ec);
    if (ec || !fs::is_directory(canon, ec)) return;
    if (std::find(dirs.begin(), dirs.end(), canon) != dirs.end()) return;
    dirs.push_back(std::move(canon));
}

}  // namespace

std::optional<std::string> vdf_value(std::string_view line, std::string_view key) {
    // Including the closing quote keeps the key "name" from matching a line that starts with
    // "names". For the key "path", the line "path" "/mnt/games" (both quoted) yields /mnt/games,
    // the raw text between the next two quotes.
    const std::string prefix = fmt::format("\"{}\"", key);
    if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::size_t open = line.find('"', prefix.size());
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(open + 1, close - open - 1));
}

std::vector<fs::path> steam_library_dirs() {
    std::vector<fs::path> dirs;
    const auto home = env_var("HOME");
    if (!home) return dirs;
    static const char* const kRoots[] = {
        ".local/share/Steam",
        ".steam/steam",
        ".steam/root",
        ".var/app/com.valvesoftware.Steam/.local/share/Steam",
    };
    std::vector<fs::path> roots;
    for (const char* rel : kRoots) {
        std::error_code ec;
        // Several of these paths may be links to the same installation; in canonical form the
        // duplicates are caught below.
        fs::path root = fs::canonical(fs::path(*home) / rel, ec);
        if (ec) continue;
        if (!fs::is_directory(root / "steamapps", ec)) continue;
        if (std::find(roots.begin(), roots.end(), root) != roots.end()) continue;
        roots.push_back(std::move(root));
    }
    for (const auto& root : roots) {
        if (auto text = read_utf8_file(root / "steamapps" / "libraryfolders.vdf")) {
            for (auto line : split_lines(*text)) {
                if (auto path = vdf_value(text::trim(line), "path")) {
                    add_candidate(dirs, fs::path(*path) / "steamapps");
                }
            }
        }
        // Added after the listed folders, so a root still counts when its libraryfolders.vdf is
        // unreadable or does not name it. If the file did name it, add_candidate drops the
        // repetition.
        add_candidate(dirs, root / "steamapps");
    }
    return dirs;
}

bool steam_app_excluded(std::uint32_t appid, std::string_view name) {
    static constexpr std::uint32_t kIds[] = {228980, 1070560, 1391110, 1493710, 1628350};
    if (std::find(std::begin(kIds), std::end(kIds), appid) != std::end(kIds)) return true;
    // The name tests catch tools whose ids are not in the table. Case is folded for ASCII only;
    // "steam linux runtime" must open the name, while the other texts may stand anywhere in it.
    const std::string lower = text::ascii_lower(name);
    return lower.find("proton") != std::string::npos ||
           lower.find("steamworks common") != std::string::npos ||
           lower.find("steamvr") != std::string::npos || lower.starts_with("steam linux runtime");
}

std::vector<GameEntry> SteamProvider::list() const {
    // Keyed by app id, which gives both the ascending order of the result and one entry per app.
    std::map<std::uint32_t, std::string> table;
    for (const auto& dir : steam_library_dirs()) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        std::vector<std::pair<std::uint32_t, std::string>> found;
        // The error_code form of increment does not throw when a scan fails midway; titles found
        // until then are still merged.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().string();
            if (!name.starts_with("appmanifest_") || !name.ends_with(".acf")) continue;
            auto text = read_utf8_file(it->path());
            if (!text) continue;
            const auto lines = split_lines(*text);
            auto appid_text = first_value(lines, "appid");
            auto app_name = first_value(lines, "name");
            if (!appid_text || !app_name) continue;
            // The id comes from the manifest's content, not from its file name; text that does not
            // parse as a 32-bit number drops the manifest.
            auto appid = parse_unsigned<std::uint32_t>(*appid_text);
            if (!appid) continue;
            found.emplace_back(*appid, std::move(*app_name));
        }
        // emplace does not overwrite, so for an app present in two libraries the name from the
        // earlier directory stays.
        for (auto& [id, name] : found) table.emplace(id, std::move(name));
    }
    std::vector<GameEntry> out;
    for (const auto& [appid, name] : table) {
        if (steam_app_excluded(appid, name)) continue;
        GameEntry e;
        e.id = fmt::format("steam:{}", appid);
        e.store = "steam";
        e.title = name;
        // The URLs are composed from the id without asking whether the image exists: id 620 gives
        // art_base_ followed by "/620/library_600x900.jpg".
        e.art.portrait = fmt::format("{}/{}/library_600x900.jpg", art_base_, appid);
        e.art.hero = fmt::format("{}/{}/library_hero.jpg", art_base_, appid);
        e.art.logo = fmt::format("{}/{}/logo.png", art_base_, appid);
        e.art.header = fmt::format("{}/{}/header.jpg", art_base_, appid);
        e.launch = LaunchSpec{"steam_appid", std::to_string(appid)};
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace strevalix_host::library
