// Blocking HTTPS GETs of JSON documents from the cover-art catalogues.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace strevalix_host::library {

// Where the cover-art catalogues live and how they are reached.
struct ArtSources {
    // Scheme and host (and port) of the GOG product API.
    std::string gog_base = "https://api.gog.com";
    // Scheme and host of the Microsoft Store display-catalog API.
    std::string xbox_base = "https://displaycatalog.mp.microsoft.com";
    // A PEM bundle of trusted certificate authorities; the system's trust
    // store when absent.
    std::optional<std::filesystem::path> trust_store;
    // Whole-request limit.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// The sources the warmer uses (defaults until replaced).
ArtSources art_sources();
void set_art_sources(ArtSources sources);

// One GET with a fresh client. Nothing on a transport failure, an error
// status, a body that is not UTF-8 or not JSON; never logs, never retries.
std::optional<nlohmann::json> fetch_json(const std::string& url, const ArtSources& sources);

// Percent-encodes every byte but the unreserved ones (letters, digits,
// "-._~"), so the text stays one path segment.
std::string percent_encode(std::string_view text);

}  // namespace strevalix_host::library
