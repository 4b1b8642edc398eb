#include "mgmt_token.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "strevalix/hex.hpp"
#include "strevalix/log.hpp"
#include "util/config_files.hpp"
#include "util/file_read.hpp"
#include "util/session_store.hpp"
#include "util/text.hpp"

namespace strevalix_host::mgmt_token {

namespace {

constexpr std::string_view KEY_PREFIX = "STREVALIX_MGMT_TOKEN=";
constexpr const char* TARGET = "strevalix_host::mgmt_token";
// Far above any token an operator would type.
constexpr std::size_t MAX_TOKEN_FILE_BYTES = 64 * 1024;

// Wipes a string's bytes before it is freed.
struct Wiped {
    std::string s;
    ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

Result<std::string> generate_hex_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return err("random generator failed");
    }
    std::string token = strevalix::to_hex(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

}  // namespace

std::optional<std::string> parse_token_file(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (nl < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim(line);
        if (line.empty()) continue;
        if (line.starts_with(KEY_PREFIX)) line = text::trim(line.substr(KEY_PREFIX.size()));
        if (line.empty()) return std::nullopt;
        return std::string(line);
    }
    return std::nullopt;
}

Result<std::string> load_or_generate() {
    if (const auto env = session_var("STREVALIX_MGMT_TOKEN")) {
        const std::string_view v(*env);
        if (text::is_valid_utf8(v)) {
            const std::string_view t = text::trim(v);
            if (!t.empty()) return std::string(t);
        }
    }

    const std::filesystem::path dir = config_dir();
    const std::filesystem::path path = dir / FILE_NAME;
    // The directory is checked before its file is trusted: in a directory
    // someone else controls, the token could be theirs.
    auto dir_fd = open_private_dir(dir);
    if (!dir_fd) {
        return err(Error(dir_fd.error().message()).context(fmt::format("create {}", dir.string())));
    }
    if (auto text =
            read_file_at(dir_fd->get(), std::string(FILE_NAME), path, MAX_TOKEN_FILE_BYTES)) {
        Wiped held{std::move(*text)};
        if (text::is_valid_utf8(held.s)) {
            if (auto token = parse_token_file(held.s)) return std::move(*token);
        }
    } else if (!text.error().missing()) {
        // A token that exists but cannot be read now is still the one
        // every client holds: replacing it would lock them all out.
        return err(text.error().message);
    }

    auto token = generate_hex_token();
    if (!token) return token;
    Wiped line{fmt::format("{}{}\n", KEY_PREFIX, *token)};
    if (auto ec = write_secret_file_at(dir_fd->get(), FILE_NAME, line.s)) {
        return err(Error(ec.message()).context(fmt::format("write {}", path.string())));
    }
    SX_INFO(TARGET, "generated and persisted management API token (owner-only)",
            strevalix::log::kv("path", path.string()));
    return token;
}

}  // namespace strevalix_host::mgmt_token
