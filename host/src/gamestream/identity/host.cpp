#include "gamestream/identity/host.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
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

namespace {

// How well an interface's IPv4 address (host byte order) stands for the
// host on its network: private ranges first, then any other address but
// link-local, then link-local; loopback never.
std::optional<int> lan_rank(std::uint32_t a) {
    const auto in = [a](std::uint32_t base, int bits) {
        return (a >> (32 - bits)) == (base >> (32 - bits));
    };
    if (in(0x7F000000, 8) || in(0x00000000, 8)) return std::nullopt;
    if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)) return 0;
    if (in(0xA9FE0000, 16)) return 2;
    return 1;
}

// Without a route to the probe target (no default route), the best IPv4
// address of an interface that is up and not a loopback, in the order the
// system lists them.
std::optional<IpAddress> interface_lan_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<IpAddress> best;
    int best_rank = 3;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        const auto rank = lan_rank(ntohl(in->sin_addr.s_addr));
        if (!rank || *rank >= best_rank) continue;
        best_rank = *rank;
        IpAddress ip;
        std::memcpy(ip.bytes, &in->sin_addr, 4);
        best = ip;
    }
    ::freeifaddrs(list);
    return best;
}

}  // namespace

namespace {

// The local address of a UDP socket "connected" to `target`: the address
// of the interface the system routes it through. Nothing is sent.
std::optional<IpAddress> routed_address(const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<IpAddress> result;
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
            IpAddress ip;
            if (local.ss_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
                std::memcpy(ip.bytes, &in->sin_addr, 4);
                result = ip;
            } else if (local.ss_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
                std::memcpy(ip.bytes, &in6->sin6_addr, 16);
                ip.v6 = true;
                result = ip;
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

IpAddress probe_lan_address(const std::string& target) {
    if (auto routed = routed_address(target)) return *routed;
    return interface_lan_address().value_or(IpAddress::loopback_v4());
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
