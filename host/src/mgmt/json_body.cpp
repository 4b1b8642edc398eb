/*
 * Turns the text of a request body into typed values or, when something does not fit, into an
 * error with a member path and a text offset. parse_body yields the document, StructMembers::read
 * splits a value into its declared members, the read functions convert single members, and
 * body_error_detail turns the offset into a line and column. JsonValue and StructMembers hold
 * pointers into the parsed document, so it has to outlive them. Reading stops at the first
 * failure; errors are not collected.
 */
#include "mgmt/json_body.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace strevalix_host::mgmt {

using nlohmann::json;

namespace {

// At the top level the name stands alone, without a leading dot: an empty parent and "art" give
// "art", and "art" and "hero" give "art.hero".
std::string member_path(const std::string& parent, std::string_view name) {
    return parent.empty() ? std::string(name) : parent + "." + std::string(name);
}

// The index follows without a dot: "art" and 1 give "art[1]", and at the top level the path is
// just "[1]".
std::string element_path(const std::string& parent, std::size_t index) {
    return fmt::format("{}[{}]", parent, index);
}

// Keeps a float recognizable as one in error texts: a value that formats as "5" becomes "5.0",
// while "2.5" and "1e+30" stay as they are. Infinity and NaN return early, as they would otherwise
// end up as "inf.0" or "nan.0".
std::string float_text(double d) {
    if (!std::isfinite(d)) return fmt::format("{}", d);
    std::string t = fmt::format("{}", d);
    if (t.find_first_of(".eE") == std::string::npos) t += ".0";
    return t;
}

std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

std::string element_count(std::size_t n) {
    return n == 1 ? std::string("1 element") : fmt::format("{} elements", n);
}

}  // namespace

std::string unexpected_text(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case json::value_t::string:
            // dump adds the quotes and escapes. The replace handler substitutes invalid UTF-8,
            // where the default handler would throw while the error text is being made.
            return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

BodyError JsonValue::data_error(std::string message) const {
    return BodyError{BodyError::Kind::Data, path_, std::move(message), end_};
}

BodyResult<StructMembers> StructMembers::read(const JsonValue& v, std::string_view type,
                                              std::initializer_list<std::string_view> fields) {
    StructMembers m(v);
    // Only views are stored, so the characters of the field names must outlive this object; string
    // literals do.
    m.names_.assign(fields.begin(), fields.end());
    const std::string expected = fmt::format("struct {}", type);
    const json& j = v.json();
    if (j.is_object()) {
        for (const auto name : fields) {
            const auto it = j.find(std::string(name));
            // An absent member still takes a slot, so that index i keeps meaning the i-th declared
            // field.
            if (it == j.end()) {
                m.members_.emplace_back();
                continue;
            }
            const auto end = v.doc().end_of_member(j, name).value_or(v.end());
            // The parsed object holds one value per key, so a repetition can only be learned from
            // the document. The error carries the path of the structure, not of the member, since
            // the message names the field.
            if (v.doc().repeated(j, name)) {
                return std::unexpected(BodyError{BodyError::Kind::Data, v.path(),
                                                 fmt::format("duplicate field `{}`", name), end});
            }
            m.members_.emplace_back(JsonValue(v.doc(), *it, member_path(v.path(), name), end));
        }
        return m;
    }
    if (j.is_array()) {
        // Two elements for a type T with three fields give "invalid length 2, expected struct T
        // with 3 elements".
        if (j.size() < fields.size()) {
            return std::unexpected(
                v.data_error(fmt::format("invalid length {}, expected {} with {}", j.size(),
                                         expected, element_count(fields.size()))));
        }
        // The offset is that of the first surplus element: with three fields, the one at index 3.
        // The path is left empty, so the detail shows no member.
        if (j.size() > fields.size()) {
            const auto end = v.doc().end_of_element(j, fields.size()).value_or(v.end());
            return std::unexpected(
                BodyError{BodyError::Kind::Syntax, std::string(), "trailing characters", end});
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto end = v.doc().end_of_element(j, i).value_or(v.end());
            m.members_.emplace_back(JsonValue(v.doc(), j[i], element_path(v.path(), i), end));
        }
        return m;
    }
    return std::unexpected(v.data_error(invalid_type(j, expected)));
}

// The index is not checked and must be below the number of fields given to read. An absent member
// has no position of its own, so the error points to the end of the whole structure.
BodyResult<JsonValue> StructMembers::required(std::size_t i) const {
    if (members_[i]) return *members_[i];
    return std::unexpected(whole_.data_error(fmt::format("missing field `{}`", names_[i])));
}

BodyResult<std::string> read_text(const JsonValue& v) {
    if (!v.json().is_string())
        return std::unexpected(v.data_error(invalid_type(v.json(), "a string")));
    return v.json().get<std::string>();
}

BodyResult<std::optional<std::string>> read_optional_text(const std::optional<JsonValue>& v) {
    if (!v || v->json().is_null()) return std::optional<std::string>();
    auto t = read_text(*v);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
}

// 4294967295 is accepted and 4294967296 is refused as an invalid value, as is -1. A float is
// refused as an invalid type even when it is whole, so 5.0 does not pass as 5.
BodyResult<std::uint32_t> read_u32(const JsonValue& v) {
    const json& j = v.json();
    if (j.is_number_unsigned()) {
        const auto x = j.get<std::uint64_t>();
        if (x <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(x);
        return std::unexpected(
            v.data_error(fmt::format("invalid value: {}, expected u32", unexpected_text(j))));
    }
    // is_number_integer is true for unsigned numbers as well, so this test has to come after the
    // unsigned branch, which returns in both of its cases.
    if (j.is_number_integer()) {
        return std::unexpected(
            v.data_error(fmt::format("invalid value: {}, expected u32", unexpected_text(j))));
    }
    return std::unexpected(v.data_error(invalid_type(j, "u32")));
}

BodyResult<std::optional<std::uint32_t>> read_optional_u32(const std::optional<JsonValue>& v) {
    if (!v || v->json().is_null()) return std::optional<std::uint32_t>();
    auto x = read_u32(*v);
    if (!x) return std::unexpected(x.error());
    return std::optional<std::uint32_t>(*x);
}

BodyResult<json_util::StrictDocument> parse_body(std::string_view text) {
    auto doc = json_util::parse_strict_positions(text);
    if (!doc) {
        return std::unexpected(BodyError{BodyError::Kind::Syntax, std::string(),
                                         doc.error().message, doc.error().offset});
    }
    // Scans what follows the value and lets through only the four white space characters of JSON.
    // The offset is one past the offending character: for "{} x" the value ends at 2, the x is at
    // index 3 and the error carries 4.
    const std::size_t end = doc->end_of_root().value_or(text.size());
    for (std::size_t i = end; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return std::unexpected(
            BodyError{BodyError::Kind::Syntax, std::string(), "trailing characters", i + 1});
    }
    return std::move(*doc);
}

std::string body_error_detail(const BodyError& e, std::string_view text) {
    // Readers pass plain offsets around, so this must be given the same text that was parsed; with
    // another one the line and column would be wrong.
    const auto [line, column] = json_util::line_column(text, e.offset);
    std::string out;
    if (!e.path.empty()) out = e.path + ": ";
    out += fmt::format("{} at line {} column {}", e.message, line, column);
    return out;
}

}  // namespace strevalix_host::mgmt
