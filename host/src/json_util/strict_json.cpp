/*
 * Parses JSON into a DOM while recording what the DOM alone would lose: names repeated within one
 * object and, on request, the byte offset where values end. Both parse functions drive a
 * StrictBuilder through the library's SAX interface, and the builder fills the StrictDocument
 * handed back to the caller. Those records are keyed by the address of the parent container, so
 * lookups must pass nodes of the same document. The typed readers turn nodes into values or error
 * texts, and the remaining helpers write strings and floats as JSON text or read a file.
 */
#include "json_util/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "util/file_read.hpp"

namespace strevalix_host::json_util {

using nlohmann::json;

// The key is the parent's storage address plus a member name or a decimal index; the root value
// uses null and an empty name. Moving a document keeps these addresses, because the library holds
// objects and arrays on the heap, but a copy has containers of its own at other addresses.
std::optional<std::size_t> StrictDocument::end_of_slot(const void* parent,
                                                       std::string_view key) const {
    const auto it = ends_.find(std::pair<const void*, std::string>(parent, std::string(key)));
    if (it == ends_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::size_t> StrictDocument::end_of_member(const json& object,
                                                         std::string_view key) const {
    // Uses the pointer to the object's own storage, the same one the builder filed the member
    // under. A value that is not an object gives nothing.
    const auto* obj = object.get_ptr<const json::object_t*>();
    return obj ? end_of_slot(obj, key) : std::nullopt;
}

std::optional<std::size_t> StrictDocument::end_of_element(const json& array,
                                                          std::size_t index) const {
    const auto* arr = array.get_ptr<const json::array_t*>();
    // Elements are filed under their index in decimal, so index 2 is looked up as "2".
    return arr ? end_of_slot(arr, std::to_string(index)) : std::nullopt;
}

bool StrictDocument::repeated(const json& object, std::string_view key) const {
    const auto* obj = object.get_ptr<const json::object_t*>();
    // A value that is not an object counts as having no repeated members.
    if (obj == nullptr) return false;
    return repeated_.count(std::pair<const void*, std::string>(obj, std::string(key))) != 0;
}

// Builds the DOM from SAX events like the library's own builder, but records
// every repeated member instead of silently keeping the last one. With
// `keep_only`, members of the root object with other names are skipped
// without being built. With a cursor (the position the parser has read up
// to), the end of every value is kept too.
class StrictBuilder {
  public:
    // `begin` and `cursor` belong together: offsets are the distance from one to what the other
    // points at. A null cursor turns the recording of ends off.
    StrictBuilder(StrictDocument& doc, std::optional<std::string_view> keep_only,
                  const char* begin = nullptr, const char* const* cursor = nullptr)
        : doc_(doc), keep_only_(keep_only), begin_(begin), cursor_(cursor) {}

    // Each scalar event first asks skip_scalar, which swallows values of an unwanted member;
    // otherwise the value is stored and its end noted. The flag passed to mark says whether the
    // value is a number.
    bool null() { return skip_scalar() || mark(put(nullptr), false); }
    bool boolean(bool v) { return skip_scalar() || mark(put(v), false); }
    bool number_integer(json::number_integer_t v) { return skip_scalar() || mark(put(v), true); }
    bool number_unsigned(json::number_unsigned_t v) { return skip_scalar() || mark(put(v), true); }
    bool number_float(json::number_float_t v, const json::string_t&) {
        return skip_scalar() || mark(put(v), true);
    }
    bool string(json::string_t& v) { return skip_scalar() || mark(put(std::move(v)), false); }
    bool binary(json::binary_t& v) {
        return skip_scalar() || mark(put(json::binary(std::move(v))), false);
    }

    bool start_object(std::size_t) {
        // Inside a skipped member only the nesting is counted, so that end_container can tell
        // which closing bracket ends the skip.
        if (skipping_) {
            ++skip_depth_;
            return true;
        }
        stack_.push_back(put(json::object()));
        // The container's own slot is saved here because its children will overwrite slot_ before
        // its end is known.
        open_slots_.push_back(slot_);
        return true;
    }
    bool key(json::string_t& k) {
        if (skipping_) return true;
        // A stack of one means the key belongs to the root object; keys further down are kept
        // whatever their names.
        if (keep_only_ && stack_.size() == 1 && k != *keep_only_) {
            skipping_ = true;
            // Depth 0 means the unwanted value has not begun: a scalar then ends the skip at once,
            // a container ends it when the depth is back at 0.
            skip_depth_ = 0;
            return true;
        }
        auto* obj = stack_.back()->get_ptr<json::object_t*>();
        // Must be asked before operator[] below creates the member, or every key would look
        // repeated. Skipped root members return earlier, so their repeats are not recorded.
        if (obj->count(k) != 0) {
            doc_.repeated_.emplace(obj, k);
            if (!doc_.first_repeated_) doc_.first_repeated_ = k;
        }
        member_ = &(*obj)[k];
        member_key_ = k;
        return true;
    }
    bool end_object() { return end_container(); }
    bool start_array(std::size_t) {
        if (skipping_) {
            ++skip_depth_;
            return true;
        }
        stack_.push_back(put(json::array()));
        open_slots_.push_back(slot_);
        return true;
    }
    bool end_array() { return end_container(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        // Keeps the text and position for the parse functions; returning false makes sax_parse
        // stop and report failure.
        error_ = ex.what();
        error_offset_ = position;
        return false;
    }

    const std::string& error() const { return error_; }
    const std::optional<std::size_t>& error_offset() const { return error_offset_; }

  private:
    // True when the value belongs to a skipped member (and is dropped).
    bool skip_scalar() {
        if (!skipping_) return false;
        // At depth 0 this scalar was the whole unwanted value, so building resumes with the next
        // key. Deeper down it is just one part of a skipped container.
        if (skip_depth_ == 0) skipping_ = false;
        return true;
    }
    bool end_container() {
        if (skipping_) {
            // For an unwanted member with the value [[1]] the depth runs 1, 2, 1, 0, and the skip
            // ends at the outer bracket.
            if (--skip_depth_ == 0) skipping_ = false;
            return true;
        }
        stack_.pop_back();
        // Brings back the slot saved when the container opened, so that the end is filed under the
        // container and not under its last child.
        slot_ = std::move(open_slots_.back());
        open_slots_.pop_back();
        // The root pointer only stands for "a value exists" here; mark files the end by slot_, not
        // by this pointer.
        return mark(&doc_.root_, false);
    }

    // Keeps where the value just read ends. A number is only known to end
    // once the parser has read the character after it.
    bool mark(const json* value, bool number) {
        if (value == nullptr) return false;
        if (cursor_ == nullptr) return true;
        // A string, literal or closing bracket is complete as soon as its last character is read,
        // so the cursor is already its end.
        auto end = static_cast<std::size_t>(*cursor_ - begin_);
        // In "12," the parser has read the comma before it reports 12: the cursor is 3, the
        // character before it is no number character, and the end becomes 2. When the text stops
        // after "12" nothing more was read, the last character is a digit, and the end stays 2.
        if (number && end > 0 &&
            std::string_view("0123456789+-.eE").find(begin_[end - 1]) == std::string_view::npos)
            --end;
        doc_.ends_[slot_] = end;
        return true;
    }

    template <class V>
    json* put(V&& v) {
        // With no container open, this is the root value.
        if (stack_.empty()) {
            slot_ = {nullptr, std::string()};
            doc_.root_ = json(std::forward<V>(v));
            return &doc_.root_;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            auto* arr = top.get_ptr<json::array_t*>();
            // The size before the append is the index of the new element.
            slot_ = {arr, std::to_string(arr->size())};
            // Appending may move the earlier elements, but an array does not grow while one of its
            // children is open, so the pointers in stack_ stay valid.
            arr->emplace_back(std::forward<V>(v));
            return &arr->back();
        }
        // key() has set member_ and member_key_ just before. For a repeated name they lead to the
        // existing member, whose value is replaced.
        slot_ = {top.get_ptr<json::object_t*>(), member_key_};
        *member_ = json(std::forward<V>(v));
        return member_;
    }

    StrictDocument& doc_;
    std::optional<std::string_view> keep_only_;
    // Set from an unwanted root key until its value is complete.
    bool skipping_ = false;
    std::size_t skip_depth_ = 0;
    // The containers still open, outermost first; the last one receives the next value.
    std::vector<json*> stack_;
    json* member_ = nullptr;
    std::string member_key_;
    std::optional<std::size_t> error_offset_;
    std::string error_;
    const char* begin_;
    const char* const* cursor_;
    // Parent address and name or index of the value whose end mark() records next.
    std::pair<const void*, std::string> slot_;
    // Slots of the open containers, pushed and popped in step with stack_.
    std::vector<std::pair<const void*, std::string>> open_slots_;
};

namespace {

// An input iterator over text that publishes how far the parser has read.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    // Copies of the iterator share this target, so the builder sees the progress whichever copy
    // the parser advances.
    const char** seen = nullptr;

    reference operator*() const { return *at; }
    CountingIterator& operator++() {
        ++at;
        *seen = at;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return at == o.at; }
};

// "[json.exception.parse_error.101] parse error at line 1, column 2: what"
// -> "what".
std::string parser_message(std::string_view what) {
    // The search for ": " starts at the column, so an earlier colon cannot cut the message in the
    // wrong place.
    const auto col = what.find("column ");
    if (col != std::string_view::npos) {
        const auto colon = what.find(": ", col);
        if (colon != std::string_view::npos) return std::string(what.substr(colon + 2));
    }
    // Messages without a position, such as the one for a number out of range, lose only the
    // bracketed prefix.
    const auto bracket = what.find("] ");
    return std::string(bracket == std::string_view::npos ? what : what.substr(bracket + 2));
}

}  // namespace

strevalix::Expected<StrictDocument, SyntaxError> parse_strict_positions(std::string_view text) {
    StrictDocument doc;
    // Read by the builder through its cursor and written by the iterators, so it has to outlive
    // the parse.
    const char* seen = text.data();
    StrictBuilder builder(doc, std::nullopt, text.data(), &seen);
    const CountingIterator first{text.data(), &seen};
    const CountingIterator last{text.data() + text.size(), &seen};
    bool ok = false;
    try {
        // The last argument turns strict mode off: the parser returns after the first value and
        // does not complain about what follows.
        ok = json::sax_parse(first, last, &builder, json::input_format_t::json, false);
    } catch (const json::parse_error& e) {
        return std::unexpected(SyntaxError{parser_message(e.what()), e.byte});
    } catch (const std::exception& e) {
        return std::unexpected(
            SyntaxError{parser_message(e.what()), static_cast<std::size_t>(seen - text.data())});
    }
    // Failures reported through parse_error carry their own offset; without one, the position read
    // so far stands in.
    if (!ok) {
        return std::unexpected(
            SyntaxError{parser_message(builder.error().empty() ? "invalid JSON" : builder.error()),
                        builder.error_offset() ? *builder.error_offset()
                                               : static_cast<std::size_t>(seen - text.data())});
    }
    return doc;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::size_t at = offset == 0 ? 0 : offset - 1;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, at - line_start + 1};
}

Result<StrictDocument> parse_strict(std::string_view text,
                                    std::optional<std::string_view> keep_only) {
    StrictDocument doc;
    StrictBuilder builder(doc, keep_only);
    bool ok = false;
    try {
        // Strict mode is on here, so anything but white space after the value is an error.
        ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return err(e.what());
    }
    if (!ok) return err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    return doc;
}

Result<const json*> required_member(const StrictDocument& doc, const json& object,
                                    std::string_view key) {
    const auto* obj = object.get_ptr<const json::object_t*>();
    if (obj == nullptr) return errf("invalid type: expected an object holding `{}`", key);
    auto it = obj->find(std::string(key));
    if (it == obj->end()) return errf("missing field `{}`", key);
    // Checked only once the member is known to exist, so a missing field is reported as missing.
    if (doc.repeated(object, key)) return errf("duplicate field `{}`", key);
    // Points into the document and is valid only as long as that object lives unchanged.
    return &it->second;
}

Result<std::string> read_string(const json& v, std::string_view what) {
    if (!v.is_string()) return errf("invalid type for `{}`: expected a string", what);
    return v.get<std::string>();
}

Result<std::uint64_t> read_u64(const json& v, std::string_view what) {
    // Has to come before the integer test, which is true for unsigned numbers too. The parser
    // stores an integer as unsigned unless it has a minus sign, so -1 is an "invalid value", while
    // 1.5 or a string is an "invalid type".
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return errf("invalid value for `{}`: expected u64", what);
    return errf("invalid type for `{}`: expected u64", what);
}

Result<std::uint32_t> read_u32(const json& v, std::string_view what) {
    if (v.is_number_unsigned()) {
        const auto x = v.get<std::uint64_t>();
        // 4294967295 is the largest value accepted; 4294967296 is refused instead of being cut to
        // 0.
        if (x > std::numeric_limits<std::uint32_t>::max()) {
            return errf("invalid value for `{}`: expected u32", what);
        }
        return static_cast<std::uint32_t>(x);
    }
    if (v.is_number_integer()) return errf("invalid value for `{}`: expected u32", what);
    return errf("invalid type for `{}`: expected u32", what);
}

Result<float> read_f32(const json& v, std::string_view what) {
    // Unsigned is tested first, since the integer test also matches it and would read values above
    // the signed 64-bit range wrongly.
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    if (v.is_number_float()) return static_cast<float>(v.get<double>());
    return errf("invalid type for `{}`: expected f32", what);
}

void append_json_string(std::string& out, std::string_view s) {
    // No indentation, and non-ASCII characters stay as they are. The replace handler is needed
    // because the default one throws on invalid UTF-8.
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string format_f32(float v) {
    if (!std::isfinite(v)) return "null";
    // Shortest round-trip digits from the standard library, re-laid out.
    char buf[64];
    // Without a precision this gives the fewest digits that read back as the same float, as in
    // "1.25e+01" for 12.5.
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    std::string_view e = sci.substr(epos + 1);
    // from_chars does not accept a leading plus sign.
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp10);

    // For 12.5 the digits are "125" and exp10 is 1, so len is 3, kk is 2 and k is -1.
    const int len = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
    const int k = kk - len;    // value = digits * 10^k
    // Whole numbers below 10^13: 60 has the digits "6" and kk 2, gets one zero and becomes "60.0".
    // Zero arrives as "0e+00" and becomes "0.0".
    if (k >= 0 && kk <= 13) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - len), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 13) {
        // The point falls inside the digits: "125" with kk 2 becomes "12.5".
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -6 && kk <= 0) {
        // Small fractions down to 10^-6: 0.05 has the digits "5" and kk -1, so one zero follows
        // the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // What is left is too large or too small for the plain layout: 1e-7 has kk -6 and is
        // written with the exponent kk - 1, which is -7.
        out.push_back(digits[0]);
        if (len > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

strevalix::Expected<std::string, std::error_code> read_whole_file(
    const std::filesystem::path& path) {
    auto text = read_file(path, NO_READ_LIMIT);
    if (!text) return std::unexpected(std::error_code(text.error().code, std::generic_category()));
    return std::move(*text);
}

}  // namespace strevalix_host::json_util
