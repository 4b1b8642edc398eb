/*
 * Converts the list of paired clients between JSON text and memory, and replaces the file on disk.
 * Loading passes the text down through the parsers, and the first error comes straight back up, so
 * one bad entry rejects the whole list. Only the file reader turns an error into an empty list,
 * with `unusable` telling that case apart from a missing file. Saving goes by the flag in the
 * store it is given and takes no lock itself, so callers must serialise it.
 */
#include "native_pairing/trust_store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json_util/strict_json.hpp"
#include "strevalix/log.hpp"
#include "util/atomic_file.hpp"
#include "util/config_files.hpp"
#include "util/errno_code.hpp"
#include "util/file_read.hpp"
#include "util/keep_aside.hpp"

namespace strevalix_host::native_pairing {

namespace fs = std::filesystem;
using json_util::StrictDocument;
using nlohmann::json;

namespace {

constexpr const char* kTrustStoreLogTarget = "strevalix_host::native_pairing";
// Far above any list of paired devices.
constexpr std::size_t kMaxTrustStoreBytes = 16 * 1024 * 1024;

// Looks up both members before reading either as a string, so {"name": 5} is reported for its
// absent fingerprint, not for the number.
Result<PairedClient> parse_client(const StrictDocument& doc, const json& v) {
    if (v.is_object()) {
        auto name = json_util::required_member(doc, v, "name");
        if (!name) return std::unexpected(name.error());
        auto fp = json_util::required_member(doc, v, "fingerprint");
        if (!fp) return std::unexpected(fp.error());
        auto n = json_util::read_string(**name, "name");
        if (!n) return std::unexpected(n.error());
        auto f = json_util::read_string(**fp, "fingerprint");
        if (!f) return std::unexpected(f.error());
        return PairedClient{std::move(*n), std::move(*f)};
    }
    if (v.is_array()) {
        // The size must be checked first: indexing a const json array does no bounds check.
        if (v.size() != 2)
            return err("invalid length: expected struct PairedClient with 2 elements");
        auto n = json_util::read_string(v[0], "name");
        if (!n) return std::unexpected(n.error());
        auto f = json_util::read_string(v[1], "fingerprint");
        if (!f) return std::unexpected(f.error());
        return PairedClient{std::move(*n), std::move(*f)};
    }
    return err("invalid type: expected struct PairedClient");
}

Result<std::vector<PairedClient>> parse_client_list(const StrictDocument& doc, const json& v) {
    if (!v.is_array()) return err("invalid type: expected a sequence of clients");
    std::vector<PairedClient> out;
    out.reserve(v.size());
    for (const auto& c : v) {
        auto pc = parse_client(doc, c);
        if (!pc) return std::unexpected(pc.error());
        // Entries keep the file's order, and two with the same fingerprint both stay.
        out.push_back(std::move(*pc));
    }
    return out;
}

}  // namespace

fs::path default_trust_store_path() {
    return config_dir() / "strevalix1-paired.json";
}

Result<std::vector<PairedClient>> parse_trust_store(std::string_view text) {
    auto doc = json_util::parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    // `root` points into `doc`, which must outlive the parsing; the returned list owns its
    // strings.
    const json& root = doc->root();
    if (root.is_object()) {
        auto clients = json_util::required_member(*doc, root, "clients");
        if (!clients) return std::unexpected(clients.error());
        return parse_client_list(*doc, **clients);
    }
    if (root.is_array()) {
        // The outer array stands for the struct and its one element for the client list: [[["tv",
        // "ab"]]] holds one client, [[]] none, and [] is an error.
        if (root.size() != 1)
            return err("invalid length: expected struct PairedClients with 1 element");
        return parse_client_list(*doc, root[0]);
    }
    return err("invalid type: expected struct PairedClients");
}

TrustStoreRead read_trust_store_file(const fs::path& path) {
    TrustStoreRead out;
    auto text = read_file(path, kMaxTrustStoreBytes);
    if (!text) {
        // Missing, a directory or not a regular file: nothing to keep. A
        // regular file we could not read still holds someone's data.
        const int e = text.error().code;
        if (!text.error().missing() && e != EISDIR && e != EINVAL) {
            out.unusable = true;
            out.problem = text.error().message;
        }
        return out;
    }
    auto parsed = parse_trust_store(*text);
    if (!parsed) {
        // An empty file holds nothing worth keeping.
        if (!text->empty()) {
            // Only a length of zero is exempt: a file holding a lone newline fails to parse and
            // counts as unusable.
            out.unusable = true;
            out.problem = parsed.error().message();
        }
        return out;
    }
    out.clients = std::move(*parsed);
    return out;
}

std::vector<PairedClient> read_trust_store(const fs::path& path) {
    return read_trust_store_file(path).clients;
}

std::string serialize_trust_store(const std::vector<PairedClient>& clients) {
    // Created as an array explicitly, because a default json value is null and an empty list would
    // then be written as null, which parse_client_list rejects. The ordered type keeps "name"
    // ahead of "fingerprint" instead of sorting the keys.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& c : clients) {
        nlohmann::ordered_json o;
        o["name"] = c.name;
        o["fingerprint"] = c.fingerprint;
        arr.push_back(std::move(o));
    }
    nlohmann::ordered_json doc;
    doc["clients"] = std::move(arr);
    // With `replace`, invalid UTF-8 in a name becomes U+FFFD; the default handler would throw.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<> save(TrustStore& store) {
    UniqueFd dir_fd;
    // A bare file name has an empty parent path, so the current directory is opened instead.
    // Either way this comes first, so a directory that cannot be opened fails the save before the
    // old file is touched.
    if (store.path.has_parent_path()) {
        auto dir = open_private_dir(store.path.parent_path());
        if (!dir) return err(dir.error().message());
        dir_fd = std::move(*dir);
    } else {
        dir_fd.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd) return err(errno_code(errno).message());
    }
    if (store.keep_aside_on_save) {
        auto bad = keep_aside(store.path);
        // Returning here keeps the unreadable file from being overwritten when it could not be set
        // aside.
        if (!bad) return std::unexpected(bad.error());
        if (!bad->empty()) {
            SX_WARN(kTrustStoreLogTarget,
                    "kept the unreadable native trust store aside before replacing it",
                    strevalix::log::kv("path", store.path.string()),
                    strevalix::log::kv("kept_as", bad->string()));
        }
        // Cleared before the write, so a retry after a failed write does not set the file aside
        // again. The change is made in the caller's store.
        store.keep_aside_on_save = false;
    }
    const std::string text = serialize_trust_store(store.clients);
    // The returned value is true on failure, the reverse of a Result.
    if (auto failed = replace_file_at(dir_fd.get(), store.path.filename().string(), text,
                                      AtomicWrite{FileMode::OwnerOnly, true})) {
        return err(failed.message());
    }
    return {};
}

}  // namespace strevalix_host::native_pairing
