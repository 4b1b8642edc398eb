/*
 * Keeps cover art by game id in memory and in one JSON file, and fills it from the GOG and Xbox
 * catalogues. A background thread goes through the known games, fetches art for the ids the cache
 * lacks and inserts it, and an insert rewrites the file. An empty Artwork is stored like any
 * other, so its id counts as cached from then on. One mutex guards the map and the writing of the
 * file, while network requests run outside it.
 */
#include "library/art_cache.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "library/library.hpp"
#include "util/atomic_file.hpp"
#include "util/config_files.hpp"
#include "util/read_utf8_file.hpp"

namespace strevalix_host::library {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using ArtMap = std::map<std::string, Artwork, std::less<>>;

// Counted from the end of one rescan to the start of the next, so a slow rescan delays the next
// one and never overlaps it.
constexpr auto kRescanPeriod = std::chrono::seconds(300);

// "//host/x" becomes "https://host/x"; anything else stays as it is.
std::string absolute_url(const std::string& s) {
    if (s.starts_with("//")) return "https://" + s.substr(2);
    return s;
}

void take_string(const json& obj, const char* key, std::optional<std::string>& slot) {
    auto it = obj.find(key);
    // A missing or non-string member leaves the slot as it was.
    if (it != obj.end() && it->is_string()) slot = absolute_url(it->get<std::string>());
}

// An art object of the cache file: absent or null members are absent, any
// other non-string value makes the file unusable.
std::optional<Artwork> read_artwork(const json& v) {
    if (!v.is_object()) return std::nullopt;
    Artwork art;
    // Pairs each member name with the address of its field, so one loop applies the same rules to
    // all of them. Other members are ignored.
    for (auto [key, slot] :
         {std::pair<const char*, std::optional<std::string>*>{"portrait", &art.portrait},
          {"hero", &art.hero},
          {"logo", &art.logo},
          {"header", &art.header}}) {
        auto it = v.find(key);
        if (it == v.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *slot = it->get<std::string>();
    }
    return art;
}

}  // namespace

std::string serialize_art_cache(const ArtMap& map) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    // The map iterates in sorted order and ordered_json keeps the order of insertion, so the ids
    // are written sorted.
    for (const auto& [id, art] : map) o[id] = artwork_json(art);
    return dump_compact(o);
}

std::optional<ArtMap> parse_art_cache(std::string_view text) {
    // Later duplicates of a member replace earlier ones while parsing.
    const json doc = json::parse(text, nullptr, false);
    // The parser was told not to throw; bad syntax gives a discarded value instead.
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    ArtMap map;
    for (const auto& [id, value] : doc.items()) {
        auto art = read_artwork(value);
        // One unusable entry rejects the whole file, not just that entry.
        if (!art) return std::nullopt;
        map[id] = std::move(*art);
    }
    return map;
}

// A failed read or parse leaves map_ empty. No lock is needed, since no other thread can know the
// object yet.
ArtCache::ArtCache(fs::path file) : file_(std::move(file)) {
    if (auto text = read_utf8_file(file_)) {
        if (auto map = parse_art_cache(*text)) map_ = std::move(*map);
    }
}

bool ArtCache::contains(std::string_view id) const {
    std::lock_guard lock(mu_);
    return map_.find(id) != map_.end();
}

std::optional<Artwork> ArtCache::find(std::string_view id) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    // Returns a copy, so the caller's result stays valid when another thread replaces the entry
    // after the lock is gone.
    return it->second;
}

void ArtCache::insert(const std::string& id, Artwork art) {
    // Held until the file is written, so two inserts cannot write in the wrong order and leave the
    // older map on disk.
    std::lock_guard lock(mu_);
    map_[id] = std::move(art);
    const std::string bytes = serialize_art_cache(map_);
    // A cache that cannot be written is only slower next time.
    if (create_private_dir(file_.parent_path())) return;
    (void)replace_file(file_, bytes, AtomicWrite{FileMode::OwnerOnly, true});
}

fs::path art_cache_path() {
    return config_dir() / "library-art-cache.json";
}

// Never destroyed: the art warmer thread uses it until the process ends.
ArtCache& art_cache() {
    // A local static is initialised once even when several threads make the first call together;
    // that call reads the file.
    static auto* cache = new ArtCache(art_cache_path());
    return *cache;
}

Artwork gog_art(const json& answer) {
    Artwork art;
    if (!answer.is_object()) return art;
    auto images = answer.find("images");
    if (images == answer.end() || !images->is_object()) return art;
    take_string(*images, "verticalCover", art.portrait);
    take_string(*images, "background", art.hero);
    take_string(*images, "logo2x", art.logo);
    take_string(*images, "logo", art.header);
    return art;
}

Artwork xbox_art(const json& answer) {
    Artwork art;
    // Gives the first element of an array member, or null when the value is no object or the
    // member is missing, no array or empty.
    const auto first_of = [](const json& v, const char* key) -> const json* {
        if (!v.is_object()) return nullptr;
        auto it = v.find(key);
        if (it == v.end() || !it->is_array() || it->empty()) return nullptr;
        return &it->front();
    };
    const json* product = first_of(answer, "Products");
    if (product == nullptr || !product->is_object()) return art;
    const json* props = first_of(*product, "LocalizedProperties");
    if (props == nullptr || !props->is_object()) return art;
    auto images = props->find("Images");
    if (images == props->end() || !images->is_array()) return art;
    // A later image of the same purpose replaces an earlier one. "Hero" and "SuperHeroArt" share a
    // slot, so the last of either wins.
    for (const json& image : *images) {
        if (!image.is_object()) continue;
        auto purpose = image.find("ImagePurpose");
        auto uri = image.find("Uri");
        if (purpose == image.end() || !purpose->is_string() || uri == image.end() ||
            !uri->is_string())
            continue;
        const auto& p = purpose->get_ref<const std::string&>();
        std::optional<std::string>* slot = nullptr;
        if (p == "Poster") slot = &art.portrait;
        if (p == "Hero" || p == "SuperHeroArt") slot = &art.hero;
        if (p == "Logo") slot = &art.logo;
        if (p == "BoxArt") slot = &art.header;
        if (slot != nullptr) *slot = absolute_url(uri->get<std::string>());
    }
    return art;
}

std::optional<Artwork> fetch_art(std::string_view id, const ArtSources& sources) {
    // Splits at the first colon: "gog:123" gives the store "gog" and the product "123". Without a
    // colon the id belongs to no store here.
    const auto colon = id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view store = id.substr(0, colon);
    const std::string_view product = id.substr(colon + 1);
    if (store == "gog") {
        auto answer = fetch_json(
            sources.gog_base + "/products/" + percent_encode(product) + "?expand=images", sources);
        return answer ? gog_art(*answer) : Artwork{};
    }
    if (store == "xbox") {
        // A product containing an underscore gets empty art without any request.
        if (product.find('_') != std::string_view::npos) return Artwork{};
        auto answer = fetch_json(sources.xbox_base + "/v7.0/products/" + percent_encode(product) +
                                     "?market=US&languages=en-us&fieldsTemplate=Details",
                                 sources);
        return answer ? xbox_art(*answer) : Artwork{};
    }
    // Nothing, unlike an empty Artwork, makes warm_art store no entry for the id.
    return std::nullopt;
}

void warm_art(ArtCache& cache, const std::vector<GameEntry>& games, const ArtSources& sources) {
    for (const auto& game : games) {
        // The check and the insert lock separately. Should two callers fetch the same id, the
        // second insert just replaces the first.
        if (cache.contains(game.id)) continue;
        // The request runs without the cache's lock.
        if (auto art = fetch_art(game.id, sources)) cache.insert(game.id, std::move(*art));
    }
}

// Each call starts another endless thread, so one call per process is enough.
Result<void> start_art_warmer() {
    try {
        std::thread worker([] {
            for (;;) {
                // The sources are read again for each rescan, so a change made with
                // set_art_sources takes effect from the next one.
                warm_art(art_cache(), all_games(), art_sources());
                std::this_thread::sleep_for(kRescanPeriod);
            }
        });
        // Linux allows 15 characters for a thread name; this one has 13.
        pthread_setname_np(worker.native_handle(), "sx-art-warmer");
        // The loop has no end to join, and destroying a std::thread that is still joinable would
        // terminate the process.
        worker.detach();
    } catch (const std::system_error&) {
        return err("spawn art warmer thread");
    }
    return {};
}

}  // namespace strevalix_host::library
