/*
 * Turns an app id into an image reply. h_appasset decodes the query, checks the pairing and parses
 * the id, then runs lookup_or_nothing on the blocking pool. That call goes down through app_image
 * (id to library entry), artwork_image (entry to its references) and candidate_image (reference to
 * bytes). A missing image travels back up as an empty optional, and the handler alone turns it
 * into a status.
 */
#include "gamestream/http_front/app_art.hpp"

#include <exception>
#include <utility>

#include "gamestream/http_front/nvhttp.hpp"
#include "gamestream/state/apps.hpp"
#include "library/art_fetch.hpp"
#include "library/library.hpp"
#include "strevalix/log.hpp"
#include "util/base64.hpp"
#include "util/parse_unsigned.hpp"
#include "util/runtime.hpp"

namespace strevalix_host::nvhttp {

namespace {

constexpr std::string_view kDefaultType = "image/jpeg";

http::Response empty(unsigned status) {
    http::Response r;
    r.status = status;
    return r;
}

// The scheme picks the path and is matched in lower case: data: is decoded in place, http and
// https go to the fetcher, and any other reference yields nothing without being opened.
// public_only affects the fetch alone.
std::optional<AppImage> candidate_image(const std::string& url, bool public_only) {
    if (url.starts_with("data:")) return data_url_image(url);
    if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
    auto fetched = library::fetch_image(url, library::art_sources(), public_only);
    if (!fetched) return std::nullopt;
    return AppImage{fetched->content_type.value_or(std::string(kDefaultType)),
                    std::move(fetched->body)};
}

// A lookup that throws is answered like a title without art, as a 404.
std::optional<AppImage> lookup_or_nothing(std::uint32_t appid) {
    try {
        return app_image(appid);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<AppImage> data_url_image(std::string_view url) {
    if (!url.starts_with("data:")) return std::nullopt;
    url.remove_prefix(5);
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view meta = url.substr(0, comma);
    const std::string_view payload = url.substr(comma + 1);
    // Without a ';' find gives npos and the whole of meta is the type.
    // "data:image/png;base64,QUJD" gives "image/png" and the bytes "ABC"; "data:,hi" has an empty
    // meta and so gets the default type with the bytes "hi".
    const std::string_view type = meta.substr(0, meta.find(';'));
    AppImage image{std::string(type.empty() ? kDefaultType : type), {}};
    if (meta.find(";base64") != std::string_view::npos) {
        auto bytes = decode_base64_strict(payload);
        if (!bytes) return std::nullopt;
        image.bytes = std::move(*bytes);
    } else {
        image.bytes = payload;
    }
    if (image.bytes.empty()) return std::nullopt;
    return image;
}

std::optional<AppImage> artwork_image(const library::GameEntry& game) {
    const bool public_only = game.store == "custom";
    for (const auto* ref : {&game.art.portrait, &game.art.header, &game.art.hero, &game.art.logo}) {
        if (!*ref) continue;
        // A reference that yields nothing does not end the search; the next one is tried.
        if (auto image = candidate_image(**ref, public_only)) return image;
    }
    return std::nullopt;
}

std::optional<AppImage> app_image(std::uint32_t appid) {
    const auto app = gamestream::by_id(appid);
    if (!app || !app->library_id) return std::nullopt;
    for (const auto& game : library::all_games()) {
        if (game.id == *app->library_id) return artwork_image(game);
    }
    return std::nullopt;
}

bool valid_header_value(std::string_view value) {
    for (const char ch : value) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control bytes.
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

boost::asio::awaitable<http::Response> h_appasset(std::shared_ptr<AppState> app,
                                                  http::Request req) {
    auto query = decode_query(req.query());
    if (!query) co_return query_refusal(query.error());
    if (!peer_is_paired(req.peer_cert, *app)) {
        request_warning(*app, req, "appasset rejected — client is not paired");
        co_return empty(403);
    }
    const auto text = query->get("appid");
    const auto appid = text ? parse_unsigned<std::uint32_t>(*text) : std::nullopt;
    if (!appid) co_return empty(400);
    // Library scans and remote fetches stay off the runtime's workers.
    auto lookup = run_blocking([id = *appid] { return lookup_or_nothing(id); });
    auto image = co_await std::move(lookup);
    if (!image) co_return empty(404);
    // The type comes from a data: URL or a remote server's reply, so it is checked before it
    // becomes a header: a line break in it would end the header early.
    if (!valid_header_value(image->media_type)) co_return empty(500);
    http::Response r;
    r.headers.set("content-type", std::move(image->media_type));
    r.body = std::move(image->bytes);
    co_return r;
}

}  // namespace strevalix_host::nvhttp
