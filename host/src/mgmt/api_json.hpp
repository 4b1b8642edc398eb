// The JSON body reader of the management API's operations with a request
// body. Refusals, in this order, each an ApiError answer: 415 when the
// content type is not JSON, 413 past the body limit, 400 for JSON that
// does not parse (or is followed by more than white space), 422 for JSON
// that does not fit the body type.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "http/http.hpp"
#include "mgmt/api_error.hpp"
#include "mgmt/json_body.hpp"

namespace strevalix_host::mgmt {

// 2 MiB: the largest body the management API reads. The HTTP server's own
// larger limit stays in front of it, before authentication.
inline constexpr std::size_t BODY_LIMIT = 2 * 1024 * 1024;

inline constexpr std::string_view CONTENT_TYPE_TEXT =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view SYNTAX_TEXT = "Failed to parse the request body as JSON";
inline constexpr std::string_view DATA_TEXT =
    "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view BUFFER_TEXT = "Failed to buffer the request body";

// True for application/json and application/<anything>+json, with or without
// parameters (type, subtype and suffix compared ignoring ASCII case).
bool is_json_content_type(const http::Request& req);

// A body type T has `BodyReader<T>::read(const JsonValue&) -> BodyResult<T>`.
template <class T>
struct BodyReader;

// Answer of a refused body, or nothing when it passes the content-type and
// length checks.
std::expected<void, http::Response> check_body_frame(const http::Request& req);
http::Response body_refusal(const BodyError& e, std::string_view text);

// A request without a body: no bytes and no Content-Type.
bool has_no_body(const http::Request& req);

template <class T>
struct ApiJson {
    static std::expected<T, http::Response> from_request(const http::Request& req) {
        if (auto frame = check_body_frame(req); !frame) return std::unexpected(frame.error());
        return read(req.body);
    }
    // For a body type whose members may all be left out: a request without
    // a body reads as the empty object.
    static std::expected<T, http::Response> from_optional_request(const http::Request& req) {
        if (has_no_body(req)) return read("{}");
        return from_request(req);
    }

  private:
    static std::expected<T, http::Response> read(std::string_view text) {
        auto value = read_body<T>(text, [](const JsonValue& v) { return BodyReader<T>::read(v); });
        if (!value) return std::unexpected(body_refusal(value.error(), text));
        return std::move(*value);
    }
};

}  // namespace strevalix_host::mgmt
