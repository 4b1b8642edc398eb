/*
 * Splits a raw query string and decodes both halves of a pair before they enter the map. Cutting
 * comes first, so an escaped "%26" or "%3D" stays data and does not separate anything. The first
 * half that fails to decode ends the call with its error, so no partial result gets out.
 */
#include "gamestream/http_front/query_params.hpp"

#include "util/text.hpp"

namespace strevalix_host::nvhttp {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<std::string> form_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c != '%') {
            out.push_back(c);
        } else {
            // With fewer than two characters left both digits become -1, so a cut-off "%4" takes
            // the same error path as "%zz"; "%21" gives 2 * 16 + 1 = 33, which is "!".
            const int hi = i + 2 < in.size() ? hex_digit(in[i + 1]) : -1;
            const int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) return err("invalid percent escape", ErrorKind::InvalidInput);
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        }
    }
    if (!text::is_valid_utf8(out)) return err("invalid UTF-8", ErrorKind::InvalidInput);
    return out;
}

}  // namespace

std::optional<std::string_view> QueryParams::get(std::string_view name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    // The view points into the map's own string, so it must not outlive this object or a later
    // set() of the same name.
    return std::string_view(it->second);
}

Result<QueryParams> decode_query(std::string_view query) {
    QueryParams out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto name = form_decode(pair.substr(0, eq));
        if (!name) return err(std::move(name.error()));
        auto value =
            form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!value) return err(std::move(value.error()));
        out.set(std::move(*name), std::move(*value));
    }
    return out;
}

}  // namespace strevalix_host::nvhttp
