// Blocking HTTPS GETs of JSON documents from the cover-art catalogues.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "library/steam.hpp"

namespace strevalix_host::library {

// Where the cover-art catalogues live and how they are reached.
struct ArtSources {
    // Scheme and host (and port) of the GOG product API.
    std::string gog_base = "https://api.gog.com";
    // Scheme and host of the Microsoft Store display-catalog API.
    std::string xbox_base = "https://displaycatalog.mp.microsoft.com";
    // Base of the Steam titles' art URLs.
    std::string steam_art_base = DEFAULT_STEAM_ART_BASE;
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

// The most of an image body that is fetched; the rest is not read.
inline constexpr std::size_t MAX_IMAGE_BYTES = 8388608;

struct FetchedImage {
    std::string body;
    // The Content-Type header as sent, when there was one.
    std::optional<std::string> content_type;
};

// One GET of an http or https URL for its image, following at most 5
// redirects (http and https only), within `sources.timeout` overall, with
// no cookies and no content decoding; the body is cut at MAX_IMAGE_BYTES.
// With `public_only`, every connection (redirects included) to an address
// that public_address refuses fails, and no proxy is used. Nothing on a
// transport failure, the time-out, a final status of 400 or more, or an
// empty body; never logs.
std::optional<FetchedImage> fetch_image(const std::string& url, const ArtSources& sources,
                                        bool public_only);

// False for loopback, link-local, private (RFC 1918, 100.64.0.0/10,
// fc00::/7) and unspecified addresses, IPv4 ones also in their IPv4-mapped
// IPv6 form.
bool public_address(const boost::asio::ip::address& address);

// The host of an http or https URL when it lies on the local network, so
// that fetch_image with `public_only` never fetches it: an address that
// public_address refuses (in any form the resolver takes, "10.1" and
// "0x7f.1" included), or a name only a local network knows: "localhost"
// and names below it, a name without a dot, and names under "local",
// "lan", "home", "internal", "localdomain" and "home.arpa". Names are not
// looked up. Nothing for any other URL.
std::optional<std::string> local_network_host(std::string_view url);

// Percent-encodes every byte but the unreserved ones (letters, digits,
// "-._~"), so the text stays one path segment.
std::string percent_encode(std::string_view text);

}  // namespace strevalix_host::library
