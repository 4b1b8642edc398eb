// Steam titles from the local Steam installations' files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/model.hpp"

namespace strevalix_host::library {

// Base of Steam's app-asset URLs on its CDN (path ends in "/steam/apps").
inline constexpr const char* DEFAULT_STEAM_ART_BASE =
    "https://shared.steamstatic.com/store_item_assets/steam/apps";

// The value of `key` on one trimmed VDF line: `"key"<ws>"value"`.
std::optional<std::string> vdf_value(std::string_view line, std::string_view key);

// Canonical library directories ("steamapps") of every Steam root under
// $HOME, in order, without repetitions.
std::vector<std::filesystem::path> steam_library_dirs();

class SteamProvider : public LibraryProvider {
  public:
    explicit SteamProvider(std::string art_base = DEFAULT_STEAM_ART_BASE)
        : art_base_(std::move(art_base)) {}
    // Installed apps in ascending app id order, tools and runtimes left out.
    std::vector<GameEntry> list() const override;

  private:
    std::string art_base_;
};

// Steam's own tools and runtimes.
bool steam_app_excluded(std::uint32_t appid, std::string_view name);

}  // namespace strevalix_host::library
