// The game library's records, their JSON forms and the source interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace strevalix_host::library {

// Optional image references of a title.
struct Artwork {
    std::optional<std::string> portrait;
    std::optional<std::string> hero;
    std::optional<std::string> logo;
    std::optional<std::string> header;
    bool operator==(const Artwork&) const = default;
};

// How to start a title: kind "steam_appid", "lutris_id", "heroic" or "command".
struct LaunchSpec {
    std::string kind;
    std::string value;
    bool operator==(const LaunchSpec&) const = default;
};

// One title of the merged list.
struct GameEntry {
    std::string id;
    std::string store;
    std::string title;
    Artwork art;
    std::optional<LaunchSpec> launch;
    bool operator==(const GameEntry&) const = default;
};

// A source of titles. `list` never fails: what it cannot read it leaves out.
class LibraryProvider {
  public:
    virtual ~LibraryProvider() = default;
    virtual std::vector<GameEntry> list() const = 0;
};

// {"portrait", "hero", "logo", "header"} holding only the present images.
nlohmann::ordered_json artwork_json(const Artwork& art);
// {"kind", "value"}.
nlohmann::ordered_json launch_json(const LaunchSpec& launch);
// {"id", "store", "title", "art", ["launch"]}.
nlohmann::ordered_json entry_json(const GameEntry& entry);
nlohmann::ordered_json entries_json(const std::vector<GameEntry>& entries);

// Compact form (management API) and pretty form (two-space indentation,
// `library` command). Invalid UTF-8 in texts is replaced, never fatal.
std::string dump_compact(const nlohmann::ordered_json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

}  // namespace strevalix_host::library
