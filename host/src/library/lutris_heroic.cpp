/*
 * Turns the local data of two launchers into GameEntry records. For Lutris, the database is
 * located first, its installed rows are read through SQLite, and cover images found on disk by
 * slug are embedded as data URLs. For Heroic, the first existing configuration directory is chosen
 * and its store caches are parsed as JSON, with artwork kept as remote URLs. A source that is
 * absent or unreadable only leaves its own titles out, so one failing store does not hide the
 * others.
 */
#include "library/lutris_heroic.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_util/strict_json.hpp"
#include "strevalix/log.hpp"
#include "util/env_var.hpp"
#include "util/text.hpp"

namespace strevalix_host::library {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLauncherTarget = "strevalix_host::library";

// The error_code overload keeps a missing or inaccessible path from throwing; it just counts as no
// file.
bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool directory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A slug names a file: only a plain file-name component is accepted.
bool safe_slug(std::string_view slug) {
    // A '/' could lead the joined path out of the image directory, and a NUL would end the path
    // early, dropping the ".jpg" suffix, once it reaches the system as a C string.
    return !slug.empty() && slug != "." && slug != ".." &&
           slug.find('/') == std::string_view::npos && slug.find('\0') == std::string_view::npos;
}

std::string base64(const std::string& bytes) {
    // Four characters for every started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 4 input bytes need 4 * ((4 + 2) / 3) + 1 = 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    // The length fits an int because lutris_image, the only caller, caps its input at
    // MAX_LUTRIS_IMAGE_BYTES.
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL, so this trims the spare character (9 becomes 8 in the
    // case above).
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// sqlite3_close refuses to close a connection that still has unfinalized statements, so a
// statement's owner must be declared after the connection's owner and thus be destroyed before it.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtCloser {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

std::string column_text(sqlite3_stmt* st, int col) {
    // The text is fetched before its byte count so that the count refers to the UTF-8 form. It is
    // copied because SQLite's pointer does not outlive the next step; a null pointer becomes an
    // empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
             : std::string();
}

// A usable image reference is a web URL string.
std::optional<std::string> web_url(const nlohmann::json& game, const char* key) {
    auto it = game.find(key);
    if (it == game.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    // The prefix test is case-sensitive; a local path or an empty string yields no image.
    if (s.starts_with("http://") || s.starts_with("https://")) return s;
    return std::nullopt;
}

std::optional<std::string> optional_string_member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    // The type is tested before get, which would throw on a number or null; such a member counts
    // as absent.
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<fs::path> lutris_db_path() {
    std::vector<fs::path> candidates;
    if (auto data = env_var("XDG_DATA_HOME"))
        candidates.push_back(fs::path(*data) / "lutris/pga.db");
    if (auto home = env_var("HOME")) {
        candidates.push_back(fs::path(*home) / ".local/share/lutris/pga.db");
        candidates.push_back(fs::path(*home) / ".var/app/net.lutris.Lutris/data/lutris/pga.db");
    }
    // Order decides: XDG_DATA_HOME, then the default under HOME, then the Flatpak location. Only
    // the first existing file is used, so two installations are not merged.
    for (auto& c : candidates) {
        if (regular_file(c)) return c;
    }
    return std::nullopt;
}

std::optional<std::string> lutris_image(std::string_view kind, std::string_view slug) {
    const auto home = env_var("HOME");
    if (!home || !safe_slug(slug)) return std::nullopt;
    static const char* const kDirs[] = {
        ".local/share/lutris",
        ".cache/lutris",
        ".var/app/net.lutris.Lutris/data/lutris",
        ".var/app/net.lutris.Lutris/cache/lutris",
    };
    const std::string file = std::string(slug) + ".jpg";
    for (const char* dir : kDirs) {
        const fs::path p = fs::path(*home) / dir / kind / file;
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        // Checking the size before reading avoids loading a huge file. A missing file sets ec, and
        // the search moves on to the next directory.
        if (ec || size < 1 || size > MAX_LUTRIS_IMAGE_BYTES) continue;
        auto bytes = json_util::read_whole_file(p);
        // The bounds are tested again on the bytes actually read, since the file may have changed
        // after its size was taken.
        if (!bytes || bytes->empty() || bytes->size() > MAX_LUTRIS_IMAGE_BYTES) continue;
        return "data:image/jpeg;base64," + base64(*bytes);
    }
    return std::nullopt;
}

std::vector<GameEntry> LutrisProvider::list() const {
    std::vector<GameEntry> out;
    const auto db_path = lutris_db_path();
    if (!db_path) return out;
    const std::string path_text = db_path->string();
    sqlite3* raw = nullptr;
    int rc;
    // In a URI, '?' starts the query and '#' the fragment, so a path holding either is opened by
    // its plain name instead, without the immutable option.
    if (path_text.find('?') == std::string::npos && path_text.find('#') == std::string::npos) {
        // In a URI '%' starts an escape: keep the path's own '%' as "%25".
        std::string uri = "file:";
        for (char c : path_text) {
            if (c == '%') {
                uri += "%25";
            } else {
                uri += c;
            }
        }
        // With immutable=1 SQLite takes no locks and does no change detection on the file. For
        // example, "/home/a%b/pga.db" is opened as "file:/home/a%25b/pga.db?immutable=1".
        uri += "?immutable=1";
        rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    } else {
        rc = sqlite3_open_v2(path_text.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    }
    // Ownership is taken before rc is checked: a failed open usually still returns a handle, which
    // holds the error message and must be closed.
    std::unique_ptr<sqlite3, DbCloser> db(raw);
    auto warn = [&](const std::string& error) {
        SX_WARN(kLauncherTarget, "lutris pga.db read failed — skipping",
                strevalix::log::kv("error", error), strevalix::log::kv("db", path_text));
    };
    if (rc != SQLITE_OK) {
        // Without a handle there is no connection to ask, so the message comes from the result
        // code alone.
        warn(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
        return out;
    }
    sqlite3_stmt* raw_st = nullptr;
    rc = sqlite3_prepare_v2(db.get(),
                            "SELECT id, slug, name FROM games WHERE installed = 1 AND name IS NOT "
                            "NULL AND name <> '' ORDER BY name COLLATE NOCASE",
                            -1, &raw_st, nullptr);
    std::unique_ptr<sqlite3_stmt, StmtCloser> st(raw_st);
    if (rc != SQLITE_OK) {
        warn(sqlite3_errmsg(db.get()));
        return out;
    }
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
        // SQLite columns may hold values of differing types, so each one is checked before it is
        // read; a column_text call could convert the value and make a later type check
        // meaningless.
        if (sqlite3_column_type(st.get(), 0) != SQLITE_INTEGER) continue;
        const int slug_type = sqlite3_column_type(st.get(), 1);
        // A NULL slug is accepted: the title is still listed, only without images.
        if (slug_type != SQLITE_TEXT && slug_type != SQLITE_NULL) continue;
        if (sqlite3_column_type(st.get(), 2) != SQLITE_TEXT) continue;
        const sqlite3_int64 id = sqlite3_column_int64(st.get(), 0);
        GameEntry e;
        e.id = fmt::format("lutris:{}", id);
        e.store = "lutris";
        e.title = column_text(st.get(), 2);
        if (slug_type == SQLITE_TEXT) {
            const std::string slug = column_text(st.get(), 1);
            e.art.portrait = lutris_image("coverart", slug);
            e.art.header = lutris_image("banners", slug);
        }
        // Row id 42 gives the entry id "lutris:42" and the launch value "42".
        e.launch = LaunchSpec{"lutris_id", std::to_string(id)};
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<GameEntry>> heroic_games(const fs::path& file, std::string_view runner,
                                            std::string_view array_key) {
    auto read = json_util::read_whole_file(file);
    // Problems with the file as a whole are returned as errors, while a malformed entry further
    // down is skipped without a message.
    if (!read) return err(read.error().message());
    const std::string& text = *read;
    if (!text::is_valid_utf8(text)) return err("stream did not contain valid UTF-8");
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return err(e.what());
    }
    const std::string key(array_key);
    // The order of the tests matters: operator[] on a non-const object would insert a missing key,
    // and on most non-object values it would throw.
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_array()) {
        return errf("no '{}' array in {}", array_key, file.string());
    }
    std::vector<GameEntry> out;
    for (const auto& game : doc[key]) {
        if (!game.is_object()) continue;
        auto installed = game.find("is_installed");
        // A missing or non-boolean flag counts as not installed.
        if (installed == game.end() || !installed->is_boolean() || !installed->get<bool>())
            continue;
        auto install = game.find("install");
        if (install == game.end() || !install->is_object()) continue;
        auto install_path = optional_string_member(*install, "install_path");
        // The directory must exist now, so a cached record whose files were removed or are on an
        // unmounted disk is dropped.
        if (!install_path || !directory(*install_path)) continue;
        auto app_name = optional_string_member(game, "app_name");
        // The name is part of both the entry id and the launch value, so an entry without one
        // cannot be used.
        if (!app_name || app_name->empty()) continue;
        GameEntry e;
        // Runner "gog" with app name "123" gives the id "heroic:gog:123" and the launch value
        // "gog:123".
        e.id = fmt::format("heroic:{}:{}", runner, *app_name);
        e.store = "heroic";
        // The app name stands in only when the title is missing or not a string; an empty title is
        // kept.
        e.title = optional_string_member(game, "title").value_or(*app_name);
        e.art.portrait = web_url(game, "art_square");
        e.art.hero = web_url(game, "art_background");
        // The cover then serves twice, as hero and as header.
        if (!e.art.hero) e.art.hero = web_url(game, "art_cover");
        e.art.logo = web_url(game, "art_logo");
        e.art.header = web_url(game, "art_cover");
        e.launch = LaunchSpec{"heroic", fmt::format("{}:{}", runner, *app_name)};
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<GameEntry> HeroicProvider::list() const {
    std::vector<GameEntry> out;
    std::vector<fs::path> candidates;
    if (auto xdg = env_var("XDG_CONFIG_HOME")) candidates.push_back(fs::path(*xdg) / "heroic");
    if (auto home = env_var("HOME")) {
        candidates.push_back(fs::path(*home) / ".config/heroic");
        candidates.push_back(fs::path(*home) /
                             ".var/app/com.heroicgameslauncher.hgl/config/heroic");
    }
    std::optional<fs::path> config;
    for (auto& c : candidates) {
        // The first existing directory wins even if it has no store caches; later candidates are
        // not tried.
        if (directory(c)) {
            config = c;
            break;
        }
    }
    if (!config) return out;
    struct Store {
        const char* file;
        const char* runner;
        const char* key;
    };
    // The name of the array differs by store, and the table's order is the order of the merged
    // entries.
    static constexpr Store kStores[] = {
        {"legendary_library.json", "legendary", "library"},
        {"gog_library.json", "gog", "games"},
        {"nile_library.json", "nile", "library"},
    };
    for (const auto& s : kStores) {
        const fs::path file = *config / "store_cache" / s.file;
        auto games = heroic_games(file, s.runner, s.key);
        if (!games) {
            SX_DEBUG(kLauncherTarget, "heroic store_cache not read (store unused?)",
                     strevalix::log::kv("error", games.error().message()),
                     strevalix::log::kv("file", file.string()));
            continue;
        }
        for (auto& g : *games) out.push_back(std::move(g));
    }
    return out;
}

}  // namespace strevalix_host::library
