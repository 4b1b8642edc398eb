#include "mgmt_token.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "strevalix/hex.hpp"
#include "strevalix/log.hpp"
#include "util/atomic_file.hpp"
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

// What the token file holds: whether it is there, and its token.
struct Stored {
    bool present = false;
    std::optional<std::string> token;
};

// An error when the file is there but cannot be read now.
Result<Stored> read_token_file(int dir_fd, const std::filesystem::path& path) {
    auto text = read_file_at(dir_fd, std::string(FILE_NAME), path, MAX_TOKEN_FILE_BYTES);
    if (!text) {
        if (text.error().missing()) return Stored{};
        return err(text.error().message);
    }
    Wiped held{std::move(*text)};
    if (!text::is_valid_utf8(held.s)) return Stored{true, std::nullopt};
    return Stored{true, parse_token_file(held.s)};
}

Result<std::string> checked(std::string token, std::string_view source) {
    if (auto ok = check_characters(token); !ok)
        return err(std::move(ok.error()).context(std::string(source)));
    return token;
}

// Says where the token came from (never the token itself), so that an
// operator whose requests are refused knows which one the host holds.
Result<std::string> from_file(std::string token, const std::filesystem::path& path) {
    auto ok = checked(std::move(token), path.string());
    if (ok) {
        SX_INFO(TARGET, "management token from the file",
                strevalix::log::kv("path", path.string()));
    }
    return ok;
}

}  // namespace

Result<void> check_characters(std::string_view token) {
    for (const char c : token) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7e))
            return err(
                "the management API token may hold only visible ASCII characters, spaces "
                "and tabs",
                ErrorKind::InvalidInput);
    }
    return {};
}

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
            if (!t.empty()) {
                auto ok = checked(std::string(t), "STREVALIX_MGMT_TOKEN");
                if (ok) SX_INFO(TARGET, "management token from STREVALIX_MGMT_TOKEN");
                return ok;
            }
        }
    }

    const std::filesystem::path dir = config_dir();
    const std::filesystem::path path = dir / FILE_NAME;
    // The directory is checked before its file is trusted: in a directory
    // someone else controls, the token could be theirs.
    auto dir_fd = open_private_dir(dir);
    if (!dir_fd) {
        return err(Error(dir_fd.error().message()).context(config_dir_context(dir)));
    }
    // A token that exists but cannot be read now is still the one every
    // client holds: replacing it would lock them all out.
    auto stored = read_token_file(dir_fd->get(), path);
    if (!stored) return std::unexpected(stored.error());
    if (stored->token) return from_file(std::move(*stored->token), path);

    auto token = generate_hex_token();
    if (!token) return token;
    Wiped line{fmt::format("{}{}\n", KEY_PREFIX, *token)};
    // A file with no token in it is replaced; a missing one is created only
    // if no other host made it meanwhile.
    const auto failed = replace_file_at(dir_fd->get(), FILE_NAME, line.s,
                                        AtomicWrite{FileMode::OwnerOnly, stored->present});
    if (failed.code == std::errc::file_exists) {
        auto winner = read_token_file(dir_fd->get(), path);
        if (!winner) return std::unexpected(winner.error());
        if (winner->token) return from_file(std::move(*winner->token), path);
    }
    if (failed) {
        return err(Error(failed.message()).context(fmt::format("write {}", path.string())));
    }
    SX_INFO(TARGET, "generated and persisted management API token (owner-only)",
            strevalix::log::kv("path", path.string()));
    return token;
}

}  // namespace strevalix_host::mgmt_token
