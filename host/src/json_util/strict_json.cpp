#include "json_util/strict_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "util/unique_fd.hpp"

namespace strevalix_host::json_util {

using nlohmann::json;

bool StrictDocument::repeated(const json& object, std::string_view key) const {
    const auto* obj = object.get_ptr<const json::object_t*>();
    if (obj == nullptr) return false;
    return repeated_.count(std::pair<const void*, std::string>(obj, std::string(key))) != 0;
}

// Builds the DOM from SAX events like the library's own builder, but records
// every repeated member instead of silently keeping the last one. With
// `keep_only`, members of the root object with other names are skipped
// without being built.
class StrictBuilder {
  public:
    StrictBuilder(StrictDocument& doc, std::optional<std::string_view> keep_only)
        : doc_(doc), keep_only_(keep_only) {}

    bool null() { return skip_scalar() || put(nullptr) != nullptr; }
    bool boolean(bool v) { return skip_scalar() || put(v) != nullptr; }
    bool number_integer(json::number_integer_t v) { return skip_scalar() || put(v) != nullptr; }
    bool number_unsigned(json::number_unsigned_t v) { return skip_scalar() || put(v) != nullptr; }
    bool number_float(json::number_float_t v, const json::string_t&) {
        return skip_scalar() || put(v) != nullptr;
    }
    bool string(json::string_t& v) { return skip_scalar() || put(std::move(v)) != nullptr; }
    bool binary(json::binary_t& v) {
        return skip_scalar() || put(json::binary(std::move(v))) != nullptr;
    }

    bool start_object(std::size_t) {
        if (skipping_) {
            ++skip_depth_;
            return true;
        }
        stack_.push_back(put(json::object()));
        return true;
    }
    bool key(json::string_t& k) {
        if (skipping_) return true;
        if (keep_only_ && stack_.size() == 1 && k != *keep_only_) {
            skipping_ = true;
            skip_depth_ = 0;
            return true;
        }
        auto* obj = stack_.back()->get_ptr<json::object_t*>();
        if (obj->count(k) != 0) {
            doc_.repeated_.emplace(obj, k);
            if (!doc_.first_repeated_) doc_.first_repeated_ = k;
        }
        member_ = &(*obj)[k];
        return true;
    }
    bool end_object() { return end_container(); }
    bool start_array(std::size_t) {
        if (skipping_) {
            ++skip_depth_;
            return true;
        }
        stack_.push_back(put(json::array()));
        return true;
    }
    bool end_array() { return end_container(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    // True when the value belongs to a skipped member (and is dropped).
    bool skip_scalar() {
        if (!skipping_) return false;
        if (skip_depth_ == 0) skipping_ = false;
        return true;
    }
    bool end_container() {
        if (skipping_) {
            if (--skip_depth_ == 0) skipping_ = false;
            return true;
        }
        stack_.pop_back();
        return true;
    }

    template <class V>
    json* put(V&& v) {
        if (stack_.empty()) {
            doc_.root_ = json(std::forward<V>(v));
            return &doc_.root_;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            auto* arr = top.get_ptr<json::array_t*>();
            arr->emplace_back(std::forward<V>(v));
            return &arr->back();
        }
        *member_ = json(std::forward<V>(v));
        return member_;
    }

    StrictDocument& doc_;
    std::optional<std::string_view> keep_only_;
    bool skipping_ = false;
    std::size_t skip_depth_ = 0;
    std::vector<json*> stack_;
    json* member_ = nullptr;
    std::string error_;
};

Result<StrictDocument> parse_strict(std::string_view text,
                                    std::optional<std::string_view> keep_only) {
    StrictDocument doc;
    StrictBuilder builder(doc, keep_only);
    bool ok = false;
    try {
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
    if (doc.repeated(object, key)) return errf("duplicate field `{}`", key);
    return &it->second;
}

Result<std::string> read_string(const json& v, std::string_view what) {
    if (!v.is_string()) return errf("invalid type for `{}`: expected a string", what);
    return v.get<std::string>();
}

Result<std::uint64_t> read_u64(const json& v, std::string_view what) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return errf("invalid value for `{}`: expected u64", what);
    return errf("invalid type for `{}`: expected u64", what);
}

Result<std::uint32_t> read_u32(const json& v, std::string_view what) {
    if (v.is_number_unsigned()) {
        const auto x = v.get<std::uint64_t>();
        if (x > std::numeric_limits<std::uint32_t>::max()) {
            return errf("invalid value for `{}`: expected u32", what);
        }
        return static_cast<std::uint32_t>(x);
    }
    if (v.is_number_integer()) return errf("invalid value for `{}`: expected u32", what);
    return errf("invalid type for `{}`: expected u32", what);
}

Result<float> read_f32(const json& v, std::string_view what) {
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    if (v.is_number_float()) return static_cast<float>(v.get<double>());
    return errf("invalid type for `{}`: expected f32", what);
}

void append_json_string(std::string& out, std::string_view s) {
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string format_f32(float v) {
    if (!std::isfinite(v)) return "null";
    // Shortest round-trip digits from the standard library, re-laid out.
    char buf[64];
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
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp10);

    const int len = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
    const int k = kk - len;    // value = digits * 10^k
    if (k >= 0 && kk <= 13) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - len), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 13) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -6 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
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

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    auto fail = [](int e) { return std::unexpected(std::error_code(e, std::generic_category())); };
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace strevalix_host::json_util
