/*
 * Writes and reads recordings as JSON by walking the record_layout tables instead of naming the
 * members here. Each table row holds a member pointer in a variant; std::visit unpacks it, and its
 * type selects the matching branch of append_value or read_value. Nested records and lists recurse
 * through append_record and read_record. A row added to a table is thus both written and required
 * on reading without a change here, as long as the branches handle its type.
 */
#include "stats_recorder/recording.hpp"

#include <nlohmann/json.hpp>

#include "json_util/strict_json.hpp"
#include "stats_recorder/recording_layout.hpp"

namespace strevalix_host::stats_recorder {

using json_util::append_json_string;
using json_util::format_f32;
using json_util::StrictDocument;
using nlohmann::json;

namespace {

// Appends `"fps":`, with a comma in front unless it is the first member. The name is copied
// without escaping, so layout names must not contain quotes, backslashes or control characters.
void key(std::string& out, std::string_view k, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out += k;
    out += "\":";
}

// Declared ahead because append_value and append_record call each other.
template <class Record>
void append_record(std::string& out, const Record& record);

template <class Value>
void append_value(std::string& out, const Value& v) {
    // The branch is chosen at compile time, since code for one type would not compile for another.
    // What is neither text, number nor list is taken as a nested record and needs a layout.
    if constexpr (std::is_same_v<Value, std::string>) {
        append_json_string(out, v);
    } else if constexpr (std::is_same_v<Value, float>) {
        out += format_f32(v);
    } else if constexpr (std::is_integral_v<Value>) {
        out += std::to_string(v);
    } else if constexpr (is_record_list<Value>) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            // The comma goes before every element but the first, so an empty list comes out as
            // `[]`.
            if (i) out.push_back(',');
            append_record(out, v[i]);
        }
        out.push_back(']');
    } else {
        append_record(out, v);
    }
}

template <class Record>
void append_record(std::string& out, const Record& record) {
    out.push_back('{');
    bool first = true;
    for (const auto& field : record_layout<Record>().fields) {
        key(out, field.name, first);
        first = false;
        std::visit([&](auto member) { append_value(out, record.*member); }, field.member);
    }
    out.push_back('}');
}

// "invalid type for `samples`: expected struct StatsSample"; the root
// value has no member name.
template <class Record>
Error not_a_record(std::string_view member) {
    const std::string_view name = record_layout<Record>().name;
    if (member.empty()) return Error("invalid type: expected struct " + std::string(name));
    return Error("invalid type for `" + std::string(member) + "`: expected struct " +
                 std::string(name));
}

template <class Record>
Result<Record> read_record(const StrictDocument& doc, const json& v, std::string_view member);

template <class Value>
Result<void> read_value(const StrictDocument& doc, const json& v, std::string_view k, Value& out) {
    Result<void> ok;
    // Moves a successful value into `out` or the error into `ok`; on failure `out` keeps what it
    // had.
    auto take = [&](auto read) {
        if (read) {
            out = std::move(*read);
        } else {
            ok = std::unexpected(std::move(read.error()));
        }
    };
    if constexpr (std::is_same_v<Value, std::string>) {
        take(json_util::read_string(v, k));
    } else if constexpr (std::is_same_v<Value, float>) {
        // The member's exact type picks the reader and with it the range: 4,294,967,296 fits a
        // 64-bit member such as t_ms but is out of range for a 32-bit one such as width.
        take(json_util::read_f32(v, k));
    } else if constexpr (std::is_same_v<Value, std::uint32_t>) {
        take(json_util::read_u32(v, k));
    } else if constexpr (std::is_same_v<Value, std::uint64_t>) {
        take(json_util::read_u64(v, k));
    } else if constexpr (is_record_list<Value>) {
        if (!v.is_array())
            return err("invalid type for `" + std::string(k) + "`: expected a sequence");
        out.reserve(v.size());
        for (const auto& element : v) {
            // Elements are read under the list's name, so a bad one is reported as "invalid type
            // for `samples`: expected struct StatsSample". One bad element fails the whole list.
            auto one = read_record<typename Value::value_type>(doc, element, k);
            if (!one) return std::unexpected(std::move(one.error()));
            out.push_back(std::move(*one));
        }
    } else {
        take(read_record<Value>(doc, v, k));
    }
    return ok;
}

// Every member of the layout is required once; others are ignored.
template <class Record>
Result<Record> read_record(const StrictDocument& doc, const json& v, std::string_view member) {
    if (!v.is_object()) return std::unexpected(not_a_record<Record>(member));
    Record record;
    // Members are looked up by name in layout order, so their order in the text does not matter.
    // When several are wrong, the error names the first one in the layout.
    for (const auto& field : record_layout<Record>().fields) {
        auto found = json_util::required_member(doc, v, field.name);
        if (!found) return std::unexpected(std::move(found.error()));
        // `record.*m` is a reference, so read_value fills the member in place. After a failure the
        // partly filled record is discarded.
        auto read = std::visit(
            [&](auto m) { return read_value(doc, **found, field.name, record.*m); }, field.member);
        if (!read) return std::unexpected(std::move(read.error()));
    }
    return record;
}

}  // namespace

std::string to_json(const CaptureMeta& meta) {
    std::string out;
    append_record(out, meta);
    return out;
}

std::string to_json(const StatsSample& sample) {
    std::string out;
    append_record(out, sample);
    return out;
}

std::string to_json(const Capture& capture) {
    std::string out;
    // An estimate that saves reallocations, not a limit: 1,000 samples reserve 256 + 400,000 =
    // 400,256 bytes, and the string still grows if needed.
    out.reserve(256 + capture.samples.size() * 400);
    append_record(out, capture);
    return out;
}

Result<Capture> parse_capture(std::string_view text) {
    auto doc = json_util::parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    // The empty member name marks the root, giving "invalid type: expected struct Capture" when
    // the text is not an object.
    return read_record<Capture>(*doc, doc->root(), {});
}

Result<CaptureMeta> parse_meta_only(std::string_view text) {
    auto doc = json_util::parse_strict(text, "meta");
    if (!doc) return std::unexpected(doc.error());
    const json& root = doc->root();
    // Checked by hand because no layout describes an object holding just the summary; MetaOnly
    // exists only as a name in this message.
    if (!root.is_object()) return err("invalid type: expected struct MetaOnly");
    auto meta = json_util::required_member(*doc, root, "meta");
    if (!meta) return std::unexpected(meta.error());
    // Uses the same record reader as parse_capture, so the summary's members are held to the same
    // rules either way.
    return read_record<CaptureMeta>(*doc, **meta, "meta");
}

}  // namespace strevalix_host::stats_recorder
