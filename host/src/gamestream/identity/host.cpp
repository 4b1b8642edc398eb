#include "gamestream/identity/host.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "json_util/strict_json.hpp"
#include "util/atomic_file.hpp"
#include "util/config_files.hpp"
#include "util/file_read.hpp"
#include "util/text.hpp"

namespace strevalix_host {

namespace fs = std::filesystem;

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
    return buf;
}

namespace {

// Far above any id, hand-written ones included.
constexpr std::size_t MAX_UNIQUEID_BYTES = 4096;

std::optional<std::string> read_text(const fs::path& p) {
    auto text = json_util::read_whole_file(p);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string detect_hostname(const DetectSettings& s) {
    if (auto text = read_text(s.hostname_file); text && text::is_valid_utf8(*text)) {
        auto trimmed = text::trim(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "strevalix-host";
}

std::string new_uniqueid(const DetectSettings& s) {
    if (auto text = read_text(s.uuid_file)) {
        std::string id;
        for (char c : text::trim(*text)) {
            if (c != '-') id += c;
        }
        if (!id.empty()) return id;
    }
    return fmt::format("{:016x}{:016x}", static_cast<unsigned long>(::getpid()), 47989u);
}

Result<std::string> detect_uniqueid(const DetectSettings& s) {
    const fs::path dir = config_dir();
    const fs::path file = dir / "uniqueid";
    auto text = read_file(file, MAX_UNIQUEID_BYTES);
    if (text) {
        if (text::is_valid_utf8(*text)) {
            auto trimmed = text::trim(*text);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    } else if (!text.error().missing()) {
        // The id may be there and merely unreadable now: a new one would
        // make the host a stranger to every client that knows it.
        return err(text.error().message);
    }
    std::string id = new_uniqueid(s);
    (void)create_private_dir(dir);  // a failure shows at the write
    if (auto failed = replace_file(file, id, AtomicWrite{FileMode::OwnerOnly, true})) {
        return err(Error(failed.message()).context(fmt::format("write {}", file.string())));
    }
    return id;
}

}  // namespace

IpAddress probe_lan_address(const std::string& target) {
    const IpAddress fallback = IpAddress::loopback_v4();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fallback;
    IpAddress result = fallback;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::getaddrinfo(target.c_str(), "80", &hints, &res) == 0) {
        bool connected = false;
        for (addrinfo* a = res; a && !connected; a = a->ai_next) {
            int rc;
            do {
                rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
            } while (rc != 0 && errno == EINTR);
            connected = rc == 0;
        }
        ::freeaddrinfo(res);
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (connected && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            if (local.ss_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
                std::memcpy(result.bytes, &in->sin_addr, 4);
                result.v6 = false;
            } else if (local.ss_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
                std::memcpy(result.bytes, &in6->sin6_addr, 16);
                result.v6 = true;
            }
        }
    }
    ::close(fd);
    return result;
}

Result<Host> Host::detect() {
    return detect(DetectSettings{});
}

Result<Host> Host::detect(const DetectSettings& s) {
    Host h;
    h.hostname = detect_hostname(s);
    auto id = detect_uniqueid(s);
    if (!id) return std::unexpected(id.error());
    h.uniqueid = std::move(*id);
    h.local_ip = probe_lan_address(s.probe_target);
    return h;
}

}  // namespace strevalix_host
