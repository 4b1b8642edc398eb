#include "mgmt_token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "strevalix/log.hpp"
#include "util/config_files.hpp"
#include "util/session_store.hpp"
#include "util/text.hpp"

namespace strevalix_host::mgmt_token {

namespace {

constexpr std::string_view KEY_PREFIX = "STREVALIX_MGMT_TOKEN=";
constexpr const char* TARGET = "strevalix_host::mgmt_token";

// Wipes a string's bytes before it is freed.
struct Wiped {
    std::string s;
    ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    ::close(fd);
    if (failed) {
        OPENSSL_cleanse(text.data(), text.size());
        return std::nullopt;
    }
    return text;
}

Result<std::string> generate_hex_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return err("random generator failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        token += HEX[b >> 4];
        token += HEX[b & 0x0F];
    }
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
    if (auto text = read_whole(path)) {
        Wiped held{std::move(*text)};
        if (text::is_valid_utf8(held.s)) {
            if (auto token = parse_token_file(held.s)) return std::move(*token);
        }
    }

    auto token = generate_hex_token();
    if (!token) return token;
    if (auto ec = create_private_dir(dir)) {
        return err(Error(ec.message()).context(fmt::format("create {}", dir.string())));
    }
    Wiped line{fmt::format("{}{}\n", KEY_PREFIX, *token)};
    if (auto ec = write_secret_file(path, line.s)) {
        return err(Error(ec.message()).context(fmt::format("write {}", path.string())));
    }
    SX_INFO(TARGET, "generated and persisted management API token (owner-only)",
            strevalix::log::kv("path", path.string()));
    return token;
}

}  // namespace strevalix_host::mgmt_token
