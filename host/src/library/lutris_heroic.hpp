// Lutris titles from its database and Heroic titles from its store caches.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "library/model.hpp"

namespace strevalix_host::library {

// Largest cover image embedded as a data URL.
inline constexpr std::uintmax_t MAX_LUTRIS_IMAGE_BYTES = 1048576;

class LutrisProvider : public LibraryProvider {
  public:
    std::vector<GameEntry> list() const override;
};

// "data:image/jpeg;base64,..." of <dir>/<kind>/<slug>.jpg from the first
// Lutris image directory that has it within the size bounds.
std::optional<std::string> lutris_image(std::string_view kind, std::string_view slug);

// The Lutris database file, if any.
std::optional<std::filesystem::path> lutris_db_path();

class HeroicProvider : public LibraryProvider {
  public:
    std::vector<GameEntry> list() const override;
};

// Entries of one Heroic store file.
Result<std::vector<GameEntry>> heroic_games(const std::filesystem::path& file,
                                            std::string_view runner, std::string_view array_key);

}  // namespace strevalix_host::library
