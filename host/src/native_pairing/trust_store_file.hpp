// The native trust store file, "strevalix1-paired.json": the list of client
// certificates that may connect without pairing again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"

namespace strevalix_host::native_pairing {

struct PairedClient {
    std::string name;         // sanitised device label
    std::string fingerprint;  // lower-case hex SHA-256 of the certificate's DER bytes
    bool operator==(const PairedClient&) const = default;
};

struct TrustStore {
    std::filesystem::path path;
    std::vector<PairedClient> clients;
    // The file at `path` existed but could not be read or parsed when the
    // store was loaded; the first save keeps it aside before replacing it.
    bool keep_aside_on_save = false;
};

// What reading the file found.
struct TrustStoreRead {
    std::vector<PairedClient> clients;
    // A regular, non-empty file was there but could not be used; `problem`
    // says why.
    bool unusable = false;
    std::string problem;
};

// The configuration directory joined with "strevalix1-paired.json".
std::filesystem::path default_trust_store_path();

// Reads and parses the file (at most 16 MiB, never blocking on a FIFO or a
// device). Never fails: a missing, unreadable, oversized or malformed file
// gives an empty list (and `unusable` for anything there that we could not
// use).
TrustStoreRead read_trust_store_file(const std::filesystem::path& path);
std::vector<PairedClient> read_trust_store(const std::filesystem::path& path);

// Parses a document in either accepted shape: {"clients": [...]} or
// [[...]], each client an object {"name", "fingerprint"} or a two-element
// array [name, fingerprint].
Result<std::vector<PairedClient>> parse_trust_store(std::string_view text);

// The file's exact text: two-space pretty JSON, no trailing newline.
std::string serialize_trust_store(const std::vector<PairedClient>& clients);

// Replaces the file with the store's list (owner-only, atomically through a
// unique temporary sibling) inside the private directory that holds it. On
// error the file keeps its previous content. Error texts are the operating
// system's messages, or the private directory's refusal.
Result<> save(TrustStore& store);

}  // namespace strevalix_host::native_pairing
