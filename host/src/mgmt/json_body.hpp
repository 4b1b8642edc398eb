// Reading a request body's JSON into a body type, member by member, with
// the dotted path and the text position of the value that fails: the detail
// of a refused body reads "art.hero: invalid type: integer `5`, expected a
// string at line 1 column 31".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_util/strict_json.hpp"

namespace strevalix_host::mgmt {

struct BodyError {
    enum class Kind { Syntax, Data };
    Kind kind = Kind::Data;
    std::string path;  // dotted member path; empty at the top level
    std::string message;
    std::size_t offset = 0;  // where the failing value ends in the text
};

template <class T>
using BodyResult = std::expected<T, BodyError>;

// One value of the parsed body, where it sits and where it ends.
class JsonValue {
  public:
    JsonValue(const json_util::StrictDocument& doc, const nlohmann::json& value, std::string path,
              std::size_t end)
        : doc_(&doc), value_(&value), path_(std::move(path)), end_(end) {}

    const nlohmann::json& json() const { return *value_; }
    const std::string& path() const { return path_; }
    std::size_t end() const { return end_; }
    const json_util::StrictDocument& doc() const { return *doc_; }

    BodyError data_error(std::string message) const;

  private:
    const json_util::StrictDocument* doc_;
    const nlohmann::json* value_;
    std::string path_;
    std::size_t end_;
};

// The members of a structure, by declared name: an object (members of
// other names ignored, a repeated declared member refused) or an array of
// the members in declared order. Absent members are nothing.
class StructMembers {
  public:
    // `type` is the structure's name ("ArmNativePairing").
    static BodyResult<StructMembers> read(const JsonValue& v, std::string_view type,
                                          std::initializer_list<std::string_view> fields);
    const std::optional<JsonValue>& operator[](std::size_t i) const { return members_[i]; }
    // "missing field `{}`" for a required member that is absent.
    BodyResult<JsonValue> required(std::size_t i) const;

  private:
    StructMembers(const JsonValue& whole) : whole_(whole) {}
    JsonValue whole_;
    std::vector<std::string_view> names_;
    std::vector<std::optional<JsonValue>> members_;
};

// How a value is named in "invalid type" texts: "integer `5`", "string \"x\"",
// "floating point `2.5`", "boolean `true`", "null", "sequence", "map".
std::string unexpected_text(const nlohmann::json& v);

BodyResult<std::string> read_text(const JsonValue& v);
// Null and absent read as nothing.
BodyResult<std::optional<std::string>> read_optional_text(const std::optional<JsonValue>& v);
BodyResult<std::uint32_t> read_u32(const JsonValue& v);
BodyResult<std::optional<std::uint32_t>> read_optional_u32(const std::optional<JsonValue>& v);

// Parses a whole body: one JSON value, then only white space ("trailing
// characters" otherwise), and reads it with `read`. Positions are turned
// into the "at line L column C" of the detail by the caller.
template <class T, class Read>
BodyResult<T> read_body(std::string_view text, Read read);

// The detail text of a refusal: "path: message at line L column C" (no
// path part at the top level).
std::string body_error_detail(const BodyError& e, std::string_view text);

// Parsing alone: the document and where its value ends.
BodyResult<json_util::StrictDocument> parse_body(std::string_view text);

template <class T, class Read>
BodyResult<T> read_body(std::string_view text, Read read) {
    auto doc = parse_body(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const JsonValue root(*doc, doc->root(), std::string(),
                         doc->end_of_root().value_or(text.size()));
    return read(root);
}

}  // namespace strevalix_host::mgmt
