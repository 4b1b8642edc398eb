// /appasset: the cover image of a library title, from its artwork
// references: `data:` URLs decoded here, http and https ones fetched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gamestream/state/app_state.hpp"
#include "http/http.hpp"
#include "library/model.hpp"

namespace strevalix_host::nvhttp {

struct AppImage {
    std::string media_type;
    std::string bytes;
    bool operator==(const AppImage&) const = default;
};

// A `data:` URL's bytes and media type ("image/jpeg" when it names none);
// nothing when it is malformed or holds no byte.
std::optional<AppImage> data_url_image(std::string_view url);

// The first of portrait, header, hero and logo that yields bytes. Remote
// references of entries the operator typed in are fetched from public
// addresses only.
std::optional<AppImage> artwork_image(const library::GameEntry& game);

// The image of catalogue app `appid`; nothing for apps that are no
// library title or whose references yield nothing. Blocks.
std::optional<AppImage> app_image(std::uint32_t appid);

// Whether `value` may stand as an HTTP header value: no control byte
// other than tab.
bool valid_header_value(std::string_view value);

boost::asio::awaitable<http::Response> h_appasset(std::shared_ptr<AppState> app, http::Request req);

}  // namespace strevalix_host::nvhttp
