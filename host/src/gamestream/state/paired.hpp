// The GameStream clients paired so far: "paired.json" in the configuration
// directory, a JSON array with each client certificate's DER bytes as an
// array of integers 0 to 255, and the live list behind one lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace strevalix_host {

inline constexpr std::string_view PAIRED_FILE_NAME = "paired.json";

// The DER bytes of one paired GameStream client certificate.
using CertDer = std::vector<std::uint8_t>;
using PairedCerts = std::vector<CertDer>;

// Parses the file's text; the error is the parser's message.
Result<PairedCerts> parse_paired(std::string_view text);
// The file's exact text: compact, no white space, no line end.
std::string serialize_paired(const PairedCerts& certs);

struct PairedLoad {
    PairedCerts certs;
    // A file was there that could not be read or parsed; it must be kept
    // aside before the next save replaces it.
    bool unusable = false;
};

// Reads "paired.json" in `dir`. A file that cannot be read (most often a
// missing one) gives an empty list silently; one that does not parse gives
// the WARN line "paired.json unreadable — starting unpaired" and an empty
// list, leaving the file as it is; otherwise the INFO line "loaded persisted
// pairings" with the count.
PairedLoad load_paired(const std::filesystem::path& dir);

// Replaces "paired.json" in the private directory `dir` (made 0700 when
// missing) with `certs`: owner-only, through a flushed temporary sibling,
// the directory flushed after the rename. When `keep_aside_first` is set,
// the file there is first kept aside (and the flag cleared once it is); a
// failure to keep it fails the save. Each failure is logged at WARN and
// returned; the file then keeps its previous content.
Result<void> save_paired(const std::filesystem::path& dir, const PairedCerts& certs,
                         bool& keep_aside_first);

// The live list of paired certificates. Every operation takes the one lock;
// the changes save the file in the configuration directory (resolved anew
// at each save) before they release it, so the file always matches the list
// and saves never overlap. A change whose save fails is undone and reported.
class PairedStore {
  public:
    // The list loaded at start-up.
    void reset(PairedLoad loaded);

    // Appends `der` (a certificate paired twice is listed twice) and saves.
    Result<void> add(CertDer der);
    // Drops every entry whose fingerprint equals `fingerprint` without
    // regard to ASCII case and, when any was dropped, saves. Returns how
    // many were dropped.
    Result<std::size_t> remove(std::string_view fingerprint);

    // True when an entry's fingerprint (lower-case hex SHA-256 of its DER
    // bytes, computed on every call) equals `fingerprint` byte for byte.
    bool contains(std::string_view fingerprint) const;
    std::size_t count() const;
    PairedCerts snapshot() const;

  private:
    Result<void> save_locked(PairedCerts previous);

    mutable std::mutex mutex_;
    PairedCerts certs_;
    bool keep_aside_first_ = false;
};

}  // namespace strevalix_host
