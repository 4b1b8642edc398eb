#include "library/custom.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "library/text.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::library {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "strevalix_host::library";

// Builds a json value like the stock DOM parser, but refuses an object
// member that appears twice.
class StrictSax : public nlohmann::json_sax<json> {
public:
    json root;
    std::string error;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(v)); }
    bool binary(binary_t& v) override { return put(json::binary(v)); }
    bool start_object(std::size_t) override {
        if (!put(json::object())) return false;
        stack_.push_back(pending_);
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!keys_.back().insert(k).second) {
            error = fmt::format("duplicate field `{}`", k);
            return false;
        }
        key_ = k;
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!put(json::array())) return false;
        stack_.push_back(pending_);
        keys_.emplace_back();
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto pos = error.find("] "); error.starts_with("[json.exception") && pos != std::string::npos) {
            error = error.substr(pos + 2);
        }
        return false;
    }

private:
    // Places a value in the current container (or as the root) and remembers
    // where it went, for containers that will be filled next.
    bool put(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            pending_ = &root;
            return true;
        }
        json* parent = stack_.back();
        if (parent->is_object()) {
            pending_ = &((*parent)[key_] = std::move(v));
        } else {
            parent->push_back(std::move(v));
            pending_ = &parent->back();
        }
        return true;
    }

    std::vector<json*> stack_;
    std::vector<std::set<std::string>> keys_;
    json* pending_ = nullptr;
    std::string key_;
};

Result<json> parse_strict(std::string_view text) {
    StrictSax sax;
    const bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
    if (!ok) return err(sax.error.empty() ? std::string("malformed JSON") : sax.error);
    return std::move(sax.root);
}

std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string: return fmt::format("string {}", v.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::unexpected<Error> wrong_type(const json& v, std::string_view expected, const std::string& at) {
    return errf("invalid type: {}, expected {} at {}", describe(v), expected, at);
}

Result<std::string> required_string(const json& obj, const char* key, const std::string& at) {
    auto it = obj.find(key);
    if (it == obj.end()) return errf("missing field `{}` at {}", key, at);
    if (!it->is_string()) return wrong_type(*it, "a string", fmt::format("{}.{}", at, key));
    return it->get<std::string>();
}

Result<Artwork> read_art(const json& obj, const std::string& at) {
    Artwork art;
    auto it = obj.find("art");
    if (it == obj.end()) return art;
    const std::string here = at + ".art";
    if (!it->is_object()) return wrong_type(*it, "struct Artwork", here);
    auto image = [&](const char* key, std::optional<std::string>& slot) -> Result<void> {
        auto m = it->find(key);
        if (m == it->end() || m->is_null()) return {};
        if (!m->is_string()) return wrong_type(*m, "a string", fmt::format("{}.{}", here, key));
        slot = m->get<std::string>();
        return {};
    };
    for (auto [key, slot] : {std::pair<const char*, std::optional<std::string>*>{"portrait", &art.portrait},
                             {"hero", &art.hero},
                             {"logo", &art.logo},
                             {"header", &art.header}}) {
        if (auto r = image(key, *slot); !r) return std::unexpected(r.error());
    }
    return art;
}

Result<std::optional<LaunchSpec>> read_launch(const json& obj, const std::string& at) {
    auto it = obj.find("launch");
    if (it == obj.end() || it->is_null()) return std::optional<LaunchSpec>();
    const std::string here = at + ".launch";
    if (!it->is_object()) return wrong_type(*it, "struct LaunchSpec", here);
    auto kind = required_string(*it, "kind", here);
    if (!kind) return std::unexpected(kind.error());
    auto value = required_string(*it, "value", here);
    if (!value) return std::unexpected(value.error());
    return std::optional<LaunchSpec>(LaunchSpec{std::move(*kind), std::move(*value)});
}

Result<CustomEntry> read_entry(const json& v, const std::string& at) {
    if (!v.is_object()) return wrong_type(v, "struct CustomEntry", at);
    CustomEntry e;
    auto id = required_string(v, "id", at);
    if (!id) return std::unexpected(id.error());
    auto title = required_string(v, "title", at);
    if (!title) return std::unexpected(title.error());
    auto art = read_art(v, at);
    if (!art) return std::unexpected(art.error());
    auto launch = read_launch(v, at);
    if (!launch) return std::unexpected(launch.error());
    return CustomEntry{std::move(*id), std::move(*title), std::move(*art), std::move(*launch)};
}

std::mutex& modify_lock() {
    static std::mutex mu;
    return mu;
}

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

}  // namespace

fs::path config_dir() {
    fs::path base;
    if (auto xdg = env_var("XDG_CONFIG_HOME")) {
        base = fs::path(*xdg);
    } else if (auto home = env_var("HOME")) {
        base = fs::path(*home) / ".config";
    } else {
        base = fs::path(".");
    }
    return base / "strevalix";
}

fs::path custom_file_path() { return config_dir() / "library.json"; }

Result<std::vector<CustomEntry>> parse_custom_entries(std::string_view text) {
    auto doc = parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array()) return wrong_type(*doc, "a sequence", "the top level");
    std::vector<CustomEntry> out;
    for (std::size_t i = 0; i < doc->size(); ++i) {
        auto e = read_entry((*doc)[i], fmt::format("[{}]", i));
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    return out;
}

Result<CustomInput> parse_custom_input(std::string_view text) {
    auto doc = parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    const std::string at = "the top level";
    if (!doc->is_object()) return wrong_type(*doc, "struct CustomInput", at);
    auto title = required_string(*doc, "title", at);
    if (!title) return std::unexpected(title.error());
    auto art = read_art(*doc, at);
    if (!art) return std::unexpected(art.error());
    auto launch = read_launch(*doc, at);
    if (!launch) return std::unexpected(launch.error());
    return CustomInput{std::move(*title), std::move(*art), std::move(*launch)};
}

ordered_json custom_entry_json(const CustomEntry& e) {
    ordered_json o = ordered_json::object();
    o["id"] = e.id;
    o["title"] = e.title;
    o["art"] = artwork_json(e.art);
    if (e.launch) o["launch"] = launch_json(*e.launch);
    return o;
}

std::string serialize_custom(const std::vector<CustomEntry>& entries) {
    ordered_json a = ordered_json::array();
    for (const auto& e : entries) a.push_back(custom_entry_json(e));
    return dump_pretty(a);
}

std::vector<CustomEntry> load_custom() {
    auto text = read_utf8_file(custom_file_path());
    if (!text) return {};
    auto entries = parse_custom_entries(*text);
    if (!entries) {
        SX_WARN(kTarget, "library.json malformed — ignoring custom entries",
                strevalix::log::kv("error", entries.error().message()));
        return {};
    }
    return std::move(*entries);
}

Result<void> save_custom(const std::vector<CustomEntry>& entries) {
    const fs::path dir = config_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        return err(Error(ec.message()).context(fmt::format("create {}", dir.string())));
    }
    const std::string bytes = serialize_custom(entries);
    const fs::path tmp = dir / "library.json.tmp";
    const fs::path target = dir / "library.json";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return err(Error(errno_code().message()).context(fmt::format("write {}", tmp.string())));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    std::error_code wec;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            wec = errno_code();
            break;
        }
        if (n == 0) {
            wec = std::make_error_code(std::errc::io_error);
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (!wec && ::fsync(fd) != 0) wec = errno_code();
    ::close(fd);
    if (wec) return err(Error(wec.message()).context(fmt::format("write {}", tmp.string())));
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        return err(Error(errno_code().message()).context("rename library.json"));
    }
    return {};
}

Result<void> modify_custom(const std::function<Result<void>(std::vector<CustomEntry>&)>& change) {
    std::lock_guard lock(modify_lock());
    auto entries = load_custom();
    if (auto r = change(entries); !r) return r;
    return save_custom(entries);
}

}  // namespace strevalix_host::library
