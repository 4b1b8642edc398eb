// The cover-art cache of GOG and Xbox titles and its background warmer.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "library/art_fetch.hpp"
#include "library/model.hpp"

namespace strevalix_host::library {

// Art per game id, persisted as one compact JSON object in `file`.
class ArtCache {
  public:
    // Loads `file`; a missing or unreadable file gives an empty cache.
    explicit ArtCache(std::filesystem::path file);

    bool contains(std::string_view id) const;
    std::optional<Artwork> find(std::string_view id) const;
    // Inserts (or replaces) and rewrites the whole file under the lock;
    // errors of the write are ignored.
    void insert(const std::string& id, Artwork art);

  private:
    mutable std::mutex mu_;
    std::filesystem::path file_;
    std::map<std::string, Artwork, std::less<>> map_;
};

// "library-art-cache.json" in the configuration directory.
std::filesystem::path art_cache_path();
// The process-wide cache, loaded on first use.
ArtCache& art_cache();

// The cache file's content: {"<id>":{"portrait":…,"hero":…,"logo":…,"header":…},…}
// without white space, each art object holding only its present members.
std::string serialize_art_cache(const std::map<std::string, Artwork, std::less<>>& map);
// Nothing when the text is not such an object.
std::optional<std::map<std::string, Artwork, std::less<>>> parse_art_cache(std::string_view text);

// Art from a GOG product answer or a display-catalog answer; empty when the
// answer has another shape.
Artwork gog_art(const nlohmann::json& answer);
Artwork xbox_art(const nlohmann::json& answer);

// The art of a `gog:` or `xbox:` id (empty when the catalogue gives none),
// or nothing for ids of other stores.
std::optional<Artwork> fetch_art(std::string_view id, const ArtSources& sources);

// One rescan: fetches and stores art for every game not cached yet.
void warm_art(ArtCache& cache, const std::vector<GameEntry>& games, const ArtSources& sources);

// Starts the "sx-art-warmer" thread, which rescans all_games() every 300 s
// for the rest of the process.
Result<void> start_art_warmer();

}  // namespace strevalix_host::library
