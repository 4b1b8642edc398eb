/*
 * Reads the pairings from disk, changes them in memory and writes the whole list back after each
 * change. The result of load_paired goes to PairedStore::reset, with a flag saying that an
 * unusable file is still on disk; the next save moves that file aside first. add and remove copy
 * the list, change it and call save_locked, which puts the copy back if the write fails. reset has
 * to come before any change, since a save from a store not yet filled would replace the file with
 * the new entries alone.
 */
#include "gamestream/state/paired.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "strevalix/hex.hpp"
#include "strevalix/log.hpp"
#include "util/atomic_file.hpp"
#include "util/config_files.hpp"
#include "util/file_read.hpp"
#include "util/keep_aside.hpp"
#include "util/text.hpp"

namespace strevalix_host {

namespace fs = std::filesystem;
using strevalix::log::kv;

namespace {

constexpr std::string_view kPairedTarget = "strevalix_host::gamestream";
// Far above any real list of certificates written as decimal numbers.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

// Logs the failure and builds the error to return. The step only picks the log line: anything but
// "rename", opening the directory and keeping the old file aside included, is logged as a failed
// temp write.
Error save_failure(std::string_view step, const std::string& why) {
    if (step == "rename") {
        SX_WARN(kPairedTarget, "persisting pairings failed (rename)", kv("error", why));
    } else {
        SX_WARN(kPairedTarget, "persisting pairings failed (temp write)", kv("error", why));
    }
    return Error(why).context("save paired.json");
}

}  // namespace

// One bad element rejects the whole text, so a damaged file never yields a partial list. The error
// names the position, as in [1][3] for the fourth byte of the second certificate.
Result<PairedCerts> parse_paired(std::string_view text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return err(e.what());
    }
    if (!doc.is_array())
        return errf("invalid type: expected a sequence, found {}", doc.type_name());
    PairedCerts certs;
    certs.reserve(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
        const auto& element = doc[i];
        if (!element.is_array()) {
            return errf("[{}]: invalid type: expected a sequence, found {}", i,
                        element.type_name());
        }
        CertDer der;
        der.reserve(element.size());
        for (std::size_t j = 0; j < element.size(); ++j) {
            const auto& v = element[j];
            // The type is tested first, because get on a string or other non-number would throw
            // outside the try block above. Fractions such as 1.0 are refused too. An unsigned
            // value above the int64 range turns negative in the conversion, so the check below
            // zero catches it.
            if (!v.is_number_integer() || v.get<std::int64_t>() < 0 ||
                v.get<std::int64_t>() > 255) {
                return errf("[{}][{}]: invalid value {}, expected an integer 0 to 255", i, j,
                            v.dump());
            }
            der.push_back(static_cast<std::uint8_t>(v.get<std::int64_t>()));
        }
        certs.push_back(std::move(der));
    }
    return certs;
}

// Two certificates of bytes 48, 130 and 5 become [[48,130],[5]]. An empty list becomes [], which
// parse_paired reads back as an empty list.
std::string serialize_paired(const PairedCerts& certs) {
    std::string out = "[";
    for (std::size_t i = 0; i < certs.size(); ++i) {
        if (i != 0) out += ',';
        out += '[';
        for (std::size_t j = 0; j < certs[i].size(); ++j) {
            if (j != 0) out += ',';
            out += std::to_string(certs[i][j]);
        }
        out += ']';
    }
    out += ']';
    return out;
}

PairedLoad load_paired(const fs::path& dir) {
    PairedLoad out;
    auto text = read_file(dir / PAIRED_FILE_NAME, kMaxFileBytes);
    if (!text) {
        // Missing, or a directory: nothing to keep. A regular file that
        // could not be read still holds someone's pairings.
        const int e = text.error().code;
        // Set for failures such as denied permission, so that the next save keeps the file aside
        // instead of overwriting it.
        out.unusable = !text.error().missing() && e != EISDIR && e != EINVAL;
        return out;
    }
    auto certs = parse_paired(*text);
    if (!certs) {
        SX_WARN(kPairedTarget, "paired.json unreadable — starting unpaired",
                kv("error", certs.error().message()));
        // An empty file holds nothing worth keeping.
        out.unusable = !text->empty();
        return out;
    }
    SX_INFO(kPairedTarget, "loaded persisted pairings", kv("clients", certs->size()));
    out.certs = std::move(*certs);
    return out;
}

Result<void> save_paired(const fs::path& dir, const PairedCerts& certs, bool& keep_aside_first) {
    auto dir_fd = open_private_dir(dir);
    if (!dir_fd) return err(save_failure("temp write", dir_fd.error().message()));
    const fs::path path = dir / PAIRED_FILE_NAME;
    // This must happen before replace_file_at, whose rename would otherwise destroy the only copy
    // of the old pairings.
    if (keep_aside_first) {
        auto kept = keep_aside(path);
        if (!kept) {
            return err(save_failure(
                "temp write",
                Error(kept.error()).context("keep the unreadable paired.json aside").message()));
        }
        if (!kept->empty()) {
            SX_WARN(kPairedTarget, "kept the unreadable paired.json aside before replacing it",
                    kv("path", path.string()), kv("kept_as", kept->string()));
        }
        // The flag belongs to the caller and is cleared even if the write below fails. The old
        // file is already out of the way by then, so a retry must not move anything aside again.
        keep_aside_first = false;
    }
    const WriteError failed =
        replace_file_at(dir_fd->get(), PAIRED_FILE_NAME, serialize_paired(certs), AtomicWrite{});
    if (failed) {
        return err(save_failure(failed.step == WriteError::Step::Rename ? "rename" : "temp write",
                                failed.message()));
    }
    return {};
}

void PairedStore::reset(PairedLoad loaded) {
    std::lock_guard lock(mutex_);
    certs_ = std::move(loaded.certs);
    keep_aside_first_ = loaded.unusable;
}

// The caller holds mutex_ and passes the list as it was before its change. On failure the list
// goes back to that state, but keep_aside_first_ keeps whatever save_paired left in it.
Result<void> PairedStore::save_locked(PairedCerts previous) {
    auto saved = save_paired(config_dir(), certs_, keep_aside_first_);
    if (!saved) certs_ = std::move(previous);
    return saved;
}

Result<void> PairedStore::add(CertDer der) {
    std::lock_guard lock(mutex_);
    PairedCerts previous = certs_;
    certs_.push_back(std::move(der));
    return save_locked(std::move(previous));
}

Result<std::size_t> PairedStore::remove(std::string_view fingerprint) {
    const std::string wanted = text::ascii_lower(fingerprint);
    std::lock_guard lock(mutex_);
    PairedCerts previous = certs_;
    // Every match goes, so a certificate that was added twice counts as 2 and leaves no second
    // entry behind that would still be paired.
    const std::size_t removed = std::erase_if(
        certs_, [&](const CertDer& der) { return strevalix::sha256_hex(der) == wanted; });
    // Nothing matched, so the list is unchanged and the file is not rewritten.
    if (removed == 0) return removed;
    if (auto saved = save_locked(std::move(previous)); !saved) return err(std::move(saved.error()));
    return removed;
}

bool PairedStore::contains(std::string_view fingerprint) const {
    std::lock_guard lock(mutex_);
    // Unlike remove, this does not lower the case of the argument, so a fingerprint in upper-case
    // hex letters finds nothing.
    return std::any_of(certs_.begin(), certs_.end(), [&](const CertDer& der) {
        return strevalix::sha256_hex(der) == fingerprint;
    });
}

std::size_t PairedStore::count() const {
    std::lock_guard lock(mutex_);
    return certs_.size();
}

// Returns a copy made under the lock, so the caller can walk it while other threads add or remove
// entries.
PairedCerts PairedStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return certs_;
}

}  // namespace strevalix_host
