/*
 * Turns library.json into typed entries and back, with one path for listing and another for
 * editing. Text passes through a strict parse, and the readers then build the entries and stop at
 * the first fault, naming its position. load_custom turns a fault into an empty list so that
 * listing goes on, while modify_custom turns it into an error so that the file stays as it was. An
 * edit holds one mutex from its load to its save. One size limit, which a test can override
 * through an atomic, applies to reading and writing alike.
 */
#include "library/custom.hpp"

#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_util/strict_json.hpp"
#include "strevalix/log.hpp"
#include "util/atomic_file.hpp"
#include "util/config_files.hpp"
#include "util/file_read.hpp"
#include "util/read_utf8_file.hpp"
#include "util/text.hpp"

namespace strevalix_host::library {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kCustomTarget = "strevalix_host::library";

std::string too_large_text(std::uintmax_t size) {
    return fmt::format("{} is {} bytes, more than the {} the host reads",
                       custom_file_path().string(), size, max_custom_file_bytes());
}

using json_util::StrictDocument;

// Adds where in the document a fault lies ("at [2].art").
std::unexpected<Error> located(const Error& e, const std::string& at) {
    return errf("{} at {}", e.message(), at);
}

// An optional member: absent or null gives nothing.
const json* optional_member(const json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return nullptr;
    // The pointer leads into `obj`, so it is good only while the parsed document lives.
    return &*it;
}

// The position is added here for both a missing member and a wrong type, so callers pass the error
// on as it is; adding it again would repeat it.
Result<std::string> required_string_member(const StrictDocument& doc, const json& obj,
                                           std::string_view key, const std::string& at) {
    auto m = json_util::required_member(doc, obj, key);
    if (!m) return located(m.error(), at);
    auto s = json_util::read_string(**m, key);
    if (!s) return located(s.error(), at);
    return s;
}

Result<Artwork> read_art(const json& obj, const std::string& at) {
    Artwork art;
    auto it = obj.find("art");
    if (it == obj.end()) return art;
    // A null "art" fails this test and is an error, unlike a null "launch". Only an absent "art"
    // gives an empty Artwork.
    if (!it->is_object())
        return located(Error("invalid type for `art`: expected struct Artwork"), at);
    const std::string here = at + ".art";
    // Each key is paired with the address of its field in `art`, so writing through `slot` fills
    // the result. A member that is absent or null leaves its field unset.
    for (auto [key, slot] :
         {std::pair<const char*, std::optional<std::string>*>{"portrait", &art.portrait},
          {"hero", &art.hero},
          {"logo", &art.logo},
          {"header", &art.header}}) {
        const json* m = optional_member(*it, key);
        if (m == nullptr) continue;
        auto s = json_util::read_string(*m, key);
        if (!s) return located(s.error(), here);
        *slot = std::move(*s);
    }
    return art;
}

// Once "launch" is an object, both of its strings are required. The kind is not compared with the
// known ones here, so an unknown kind loads and is written back unchanged; command_for is what
// gives nothing for it.
Result<std::optional<LaunchSpec>> read_launch(const StrictDocument& doc, const json& obj,
                                              const std::string& at) {
    auto it = obj.find("launch");
    if (it == obj.end() || it->is_null()) return std::optional<LaunchSpec>();
    if (!it->is_object()) {
        return located(Error("invalid type for `launch`: expected struct LaunchSpec"), at);
    }
    const std::string here = at + ".launch";
    auto kind = required_string_member(doc, *it, "kind", here);
    if (!kind) return std::unexpected(kind.error());
    auto value = required_string_member(doc, *it, "value", here);
    if (!value) return std::unexpected(value.error());
    return std::optional<LaunchSpec>(LaunchSpec{std::move(*kind), std::move(*value)});
}

// Members are read in the order id, title, art, launch, and the first fault ends the entry. Ids
// are not compared between entries, so a file that repeats an id still loads.
Result<CustomEntry> read_entry(const StrictDocument& doc, const json& v, const std::string& at) {
    if (!v.is_object()) return located(Error("invalid type: expected struct CustomEntry"), at);
    auto id = required_string_member(doc, v, "id", at);
    if (!id) return std::unexpected(id.error());
    auto title = required_string_member(doc, v, "title", at);
    if (!title) return std::unexpected(title.error());
    auto art = read_art(v, at);
    if (!art) return std::unexpected(art.error());
    auto launch = read_launch(doc, v, at);
    if (!launch) return std::unexpected(launch.error());
    return CustomEntry{std::move(*id), std::move(*title), std::move(*art), std::move(*launch)};
}

// Parses strictly; a member given twice anywhere makes the text malformed.
Result<StrictDocument> parse_document(std::string_view text) {
    auto doc = json_util::parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    // The text can parse and still hold a repeated member, so this check has to come before a
    // reader trusts the values. The error names the key but not its position.
    if (const auto& key = doc->first_repeated()) return errf("duplicate field `{}`", *key);
    return doc;
}

// Zero means that no override is set, so setting a limit of 0 is the same as clearing it.
std::atomic<std::size_t> limit_override{0};

// The mutex is not recursive: a `change` callback that calls modify_custom again on the same
// thread would lock it twice.
std::mutex& modify_lock() {
    static std::mutex mu;
    return mu;
}

// The entries an edit starts from. A file that is there but cannot be read
// or parsed is refused rather than taken as empty, so that an edit never
// replaces the user's entries with a list that lost them.
Result<std::vector<CustomEntry>> load_custom_for_edit() {
    const fs::path path = custom_file_path();
    auto text = read_file(path, max_custom_file_bytes());
    if (!text) {
        // No file yet is the normal start, so the first edit begins with an empty list. Other read
        // failures refuse the edit.
        if (text.error().missing()) return std::vector<CustomEntry>();
        return errf("{}; refusing to change the custom entries until it can be read",
                    text.error().message);
    }
    if (!text::is_valid_utf8(*text)) {
        return errf("{} is not UTF-8 text; refusing to change the custom entries until it is fixed",
                    path.string());
    }
    auto entries = parse_custom_entries(*text);
    if (!entries) {
        return errf("{} is malformed ({}); refusing to change the custom entries until it is fixed",
                    path.string(), entries.error().message());
    }
    return entries;
}

}  // namespace

std::size_t max_custom_file_bytes() {
    // Loaded once, so the value tested is the value returned even if another thread changes the
    // override in between.
    const std::size_t set = limit_override.load();
    return set != 0 ? set : kMaxCustomFileBytes;
}

void custom_limit::set(std::size_t bytes) {
    limit_override = bytes;
}

void custom_limit::clear() {
    limit_override = 0;
}

fs::path custom_file_path() {
    return config_dir() / "library.json";
}

// Looks at the file's size only, without opening it. A file exactly at the limit is no problem,
// and neither is one whose size cannot be had, such as a missing one.
std::optional<std::string> custom_file_problem() {
    std::error_code ec;
    const auto size = fs::file_size(custom_file_path(), ec);
    // `ec` must be tested first: on failure file_size returns the largest value of its type, which
    // would otherwise pass for a file that is too large.
    if (ec || size <= max_custom_file_bytes()) return std::nullopt;
    return too_large_text(size) + "; its custom entries are not listed";
}

// All or nothing: one faulty entry refuses the whole list, so an edit cannot save a list from
// which a bad entry was silently dropped.
Result<std::vector<CustomEntry>> parse_custom_entries(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::unexpected(doc.error());
    const json& root = doc->root();
    if (!root.is_array()) return err("invalid type: expected a sequence");
    std::vector<CustomEntry> out;
    out.reserve(root.size());
    for (std::size_t i = 0; i < root.size(); ++i) {
        // Positions count from zero, so a fault in the third entry's art reads "at [2].art".
        auto e = read_entry(*doc, root[i], fmt::format("[{}]", i));
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    return out;
}

// An "id" in the body is not looked at, like other members that are not read here. A fault inside
// the art is placed at "the top level.art".
Result<CustomInput> parse_custom_input(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::unexpected(doc.error());
    const json& root = doc->root();
    const std::string at = "the top level";
    if (!root.is_object()) return err("invalid type: expected struct CustomInput");
    auto title = required_string_member(*doc, root, "title", at);
    if (!title) return std::unexpected(title.error());
    auto art = read_art(root, at);
    if (!art) return std::unexpected(art.error());
    auto launch = read_launch(*doc, root, at);
    if (!launch) return std::unexpected(launch.error());
    return CustomInput{std::move(*title), std::move(*art), std::move(*launch)};
}

// ordered_json keeps the order of insertion, so the members come out as written here. A missing
// launch is left out, which read_launch reads back as none. Only these members are written, so
// extra ones in a hand-edited file do not survive an edit.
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
    auto text = read_file(custom_file_path(), max_custom_file_bytes());
    // A file over the limit is reported here because the user's titles would otherwise vanish
    // without a word; a missing file stays silent. The size is measured again for the message, and
    // if the file has shrunk or gone since, the read error's own text is used.
    if (!text && text.error().code == EFBIG) {
        SX_WARN(kCustomTarget, "library.json too large — ignoring custom entries",
                strevalix::log::kv("error", custom_file_problem().value_or(text.error().message)));
    }
    if (!text || !text::is_valid_utf8(*text)) return {};
    auto entries = parse_custom_entries(*text);
    if (!entries) {
        SX_WARN(kCustomTarget, "library.json malformed — ignoring custom entries",
                strevalix::log::kv("error", entries.error().message()));
        return {};
    }
    return std::move(*entries);
}

Result<void> save_custom(const std::vector<CustomEntry>& entries) {
    const std::string bytes = serialize_custom(entries);
    const std::size_t limit = max_custom_file_bytes();
    // Checked before the directory or the file is touched. With a limit of 100, a text of 100
    // bytes is written and one of 101 is refused.
    if (bytes.size() > limit) {
        return err(fmt::format("the custom entries would take library.json to {} bytes, more than "
                               "the {} the host reads; nothing was changed",
                               bytes.size(), limit),
                   ErrorKind::Conflict);
    }
    const fs::path dir = config_dir();
    // These helpers return something only on failure, so the true branch is the error. The
    // directory has to exist before the temporary sibling can be made in it.
    if (auto failed = create_private_dir(dir)) {
        return err(Error(failed.message()).context(fmt::format("create {}", dir.string())));
    }
    const fs::path target = dir / "library.json";
    if (auto failed = replace_file(target, bytes, AtomicWrite{FileMode::OwnerOnly, true})) {
        if (failed.step == WriteError::Step::Rename) {
            return err(Error(failed.message()).context("rename library.json"));
        }
        // The message names the file that could not be written: the temporary one, or the target
        // when the failure carries no temporary name.
        const fs::path tmp = failed.temp_name.empty() ? target : dir / failed.temp_name;
        return err(Error(failed.message()).context(fmt::format("write {}", tmp.string())));
    }
    return {};
}

Result<void> modify_custom(const std::function<Result<void>(std::vector<CustomEntry>&)>& change) {
    // Held until save_custom returns. It also covers the sweep, so no other modify_custom in this
    // process is in the middle of writing its temporary file then. save_custom takes no lock
    // itself, so a direct call is not serialized with edits.
    std::lock_guard lock(modify_lock());
    (void)sweep_stale_temporaries(config_dir(), [](std::string_view name) {
        return name == "library.json.tmp";  // an older writer's fixed temporary
    });
    auto entries = load_custom_for_edit();
    if (!entries) return std::unexpected(entries.error());
    // `change` works on a copy in memory. When it fails, its error is returned as it is and
    // whatever it had altered is dropped with the copy.
    if (auto r = change(*entries); !r) return r;
    return save_custom(*entries);
}

}  // namespace strevalix_host::library
