// Strict JSON reading for the host's state files: the whole input must be one
// JSON value (white space allowed around it), and members that appear twice
// in one object are remembered so readers can refuse them for the keys they
// know while still ignoring repeated keys they skip.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace strevalix_host::json_util {

class StrictDocument {
  public:
    const nlohmann::json& root() const { return root_; }

    // True when `key` appeared more than once in the object `object`
    // (which must be a node of this document).
    bool repeated(const nlohmann::json& object, std::string_view key) const;

    // The first member, in document order, that appeared twice in one
    // object anywhere in the document (for readers that refuse them all).
    const std::optional<std::string>& first_repeated() const { return first_repeated_; }

    // Where a value ends in the text: the byte offset just past its last
    // character (for a repeated member, the last occurrence). Kept only by
    // parse_strict_positions; nothing otherwise.
    std::optional<std::size_t> end_of_root() const { return end_of_slot(nullptr, {}); }
    std::optional<std::size_t> end_of_member(const nlohmann::json& object,
                                             std::string_view key) const;
    std::optional<std::size_t> end_of_element(const nlohmann::json& array, std::size_t index) const;

  private:
    friend class StrictBuilder;
    std::optional<std::size_t> end_of_slot(const void* parent, std::string_view key) const;
    nlohmann::json root_;
    std::optional<std::string> first_repeated_;
    std::set<std::pair<const void*, std::string>, std::less<>> repeated_;
    std::map<std::pair<const void*, std::string>, std::size_t, std::less<>> ends_;
};

// Parses `text` as one JSON document. The error text is the parser's own
// description (with line and column for syntax errors). With `keep_only`,
// the root object's other members are checked for syntax only and left out
// of the document.
Result<StrictDocument> parse_strict(std::string_view text,
                                    std::optional<std::string_view> keep_only = std::nullopt);

// A syntax error of the JSON text: the parser's message without its
// position prefix, and the byte offset where it was found.
struct [[nodiscard]] SyntaxError {
    std::string message;
    std::size_t offset = 0;
};

// Parses the first JSON value of `text` and keeps where every value ends
// (see StrictDocument::end_of_member). Whatever follows the value is left
// to the caller (end_of_root tells where it starts).
strevalix::Expected<StrictDocument, SyntaxError> parse_strict_positions(std::string_view text);

// 1-based line and column of the character before `offset` (of the first
// character when `offset` is 0), counting lines by "\n".
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// Member access for strict readers: the member must exist exactly once.
// Errors read "missing field `name`" and "duplicate field `name`".
Result<const nlohmann::json*> required_member(const StrictDocument& doc,
                                              const nlohmann::json& object, std::string_view key);

// Typed readers; `what` names the value in error texts.
Result<std::string> read_string(const nlohmann::json& v, std::string_view what);
Result<std::uint64_t> read_u64(const nlohmann::json& v, std::string_view what);
Result<std::uint32_t> read_u32(const nlohmann::json& v, std::string_view what);
// Any JSON number (integer or fraction), narrowed to float; null is refused.
Result<float> read_f32(const nlohmann::json& v, std::string_view what);

// Appends `s` as a JSON string literal (standard escapes; invalid UTF-8 is
// replaced by U+FFFD so the output is always valid JSON).
void append_json_string(std::string& out, std::string_view s);

// The shortest decimal text that reads back as the same 32-bit float, in the
// plain/exponent layout of the Ryu printer: "60.0", "0.5", "1e-7", "1.5e20".
// Non-finite values give "null".
std::string format_f32(float v);

}  // namespace strevalix_host::json_util

namespace strevalix_host::json_util {

// Reads a whole regular file without a size limit (read_file with
// NO_READ_LIMIT); the error is its error number.
strevalix::Expected<std::string, std::error_code> read_whole_file(
    const std::filesystem::path& path);

}  // namespace strevalix_host::json_util
