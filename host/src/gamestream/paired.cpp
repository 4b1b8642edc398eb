/*
 * Decodes a JSON array of byte arrays into certificates and loads it from a directory. Parsing is
 * all or nothing: one bad element fails the whole text, with an error that gives its position. The
 * loader turns every failure to read or parse into an empty list, so its caller can tell a missing
 * file from a damaged one only by the log.
 */
#include "gamestream/paired.hpp"

#include <nlohmann/json.hpp>

#include "strevalix/log.hpp"
#include "util/file_read.hpp"

namespace strevalix_host {

namespace {

constexpr std::string_view kTarget = "strevalix_host::gamestream";
// Far above any real list of certificates written as decimal numbers.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

}  // namespace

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
        std::vector<std::uint8_t> der;
        der.reserve(element.size());
        for (std::size_t j = 0; j < element.size(); ++j) {
            const auto& v = element[j];
            // The type test has to come first, because get on a string or an object throws, and
            // this loop is outside the try block. A fraction such as 1.0 is refused too. An
            // integer above the signed 64-bit range turns negative in the conversion and fails the
            // second test.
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

PairedCerts load_paired(const std::filesystem::path& dir) {
    auto text = read_file(dir / PAIRED_FILE_NAME, kMaxFileBytes);
    if (!text) return {};
    auto certs = parse_paired(*text);
    if (!certs) {
        SX_WARN(kTarget, "paired.json unreadable — starting unpaired",
                strevalix::log::kv("error", certs.error().message()));
        return {};
    }
    SX_INFO(kTarget, "loaded persisted pairings", strevalix::log::kv("clients", certs->size()));
    return std::move(*certs);
}

}  // namespace strevalix_host
