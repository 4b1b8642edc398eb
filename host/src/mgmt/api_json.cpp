/*
 * Checks a request's content type and body length before JSON is parsed, and turns failures into
 * error answers. The content type is split into type and subtype, each checked as an HTTP token
 * before comparison.
 */
#include "mgmt/api_json.hpp"

#include <fmt/format.h>

namespace strevalix_host::mgmt {

namespace {

bool is_token_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return false;
    // Separators end a token in HTTP headers, so "js(on" is no valid subtype.
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// For "Application/Problem+JSON; charset=utf-8" the parameters are cut at the semicolon, the type
// matches ignoring case, and the text after the last plus is json, so it passes. A missing header,
// a missing slash or a byte outside tab and printable ASCII gives false.
bool is_json_content_type(const http::Request& req) {
    const auto value = req.headers.get("content-type");
    if (!value) return false;
    for (const char c : *value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
    }
    // Without a semicolon, find gives npos and substr keeps the whole value.
    const std::string_view essence = trim_blanks(value->substr(0, value->find(';')));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
    if (iequals(subtype, "json")) return true;
    const auto plus = subtype.rfind('+');
    return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

bool has_no_body(const http::Request& req) {
    return req.body.empty() && !req.headers.contains("content-type");
}

std::expected<void, http::Response> check_body_frame(const http::Request& req) {
    if (!is_json_content_type(req)) return std::unexpected(api_error(415, CONTENT_TYPE_TEXT));
    // A body of exactly BODY_LIMIT bytes still passes.
    if (req.body.size() > BODY_LIMIT) {
        return std::unexpected(
            api_error(413, fmt::format("{}: length limit exceeded", BUFFER_TEXT)));
    }
    return {};
}

http::Response body_refusal(const BodyError& e, std::string_view text) {
    // Text that does not parse gives 400; parsed JSON of the wrong shape gives 422.
    const bool syntax = e.kind == BodyError::Kind::Syntax;
    return api_error(syntax ? 400 : 422, fmt::format("{}: {}", syntax ? SYNTAX_TEXT : DATA_TEXT,
                                                     body_error_detail(e, text)));
}

}  // namespace strevalix_host::mgmt
