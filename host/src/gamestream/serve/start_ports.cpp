/*
 * Lists the addresses and ports one start would bind, then tries them one after another with a
 * short-lived socket each. Every entry carries the words that tell the operator what chose its
 * port, and the check joins them with the system's error text. Nothing stays reserved afterwards,
 * so the answer holds for the moment of the probe and a later bind can still fail.
 */
#include "gamestream/serve/start_ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "gamestream/http_front/nvhttp.hpp"
#include "gamestream/rtsp/server.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::gamestream {

namespace {

namespace ip = boost::asio::ip;

// The bind's error, or nothing when the port could be bound.
std::optional<int> bind_error(const StartPort& p) {
    const bool tcp = p.protocol == StartPort::Protocol::Tcp;
    const int family = p.address.is_v6() ? AF_INET6 : AF_INET;
    UniqueFd fd(::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    // A socket that cannot be created counts as a failed bind, for example when the system has no
    // IPv6.
    if (!fd) return errno;
    if (tcp) {
        // Without this option, connections of an earlier run still in TIME_WAIT could make a free
        // port look taken.
        const int one = 1;
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (p.address.is_v6()) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(p.port);
        const auto bytes = p.address.to_v6().to_bytes();
        std::memcpy(&a->sin6_addr, bytes.data(), bytes.size());
        // A link-local address can be bound only together with its interface's scope id.
        a->sin6_scope_id = p.address.to_v6().scope_id();
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(p.port);
        a->sin_addr.s_addr = htonl(p.address.to_v4().to_uint());
        length = sizeof *a;
    }
    // The return value is read from errno before the descriptor's destructor closes the socket, so
    // the close cannot change it.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return errno;
    return std::nullopt;
}

std::string address_text(const StartPort& p) {
    const std::string ip = p.address.to_string();
    return p.address.is_v6() ? fmt::format("[{}]:{}", ip, p.port)
                             : fmt::format("{}:{}", ip, p.port);
}

}  // namespace

std::vector<StartPort> start_ports(const ip::address& mgmt_address, std::uint16_t mgmt_port,
                                   std::uint16_t native_port, bool gamestream,
                                   std::uint16_t control_port) {
    using P = StartPort::Protocol;
    const ip::address any = ip::address_v4::any();
    std::vector<StartPort> out{
        {P::Udp, any, native_port, "set with --native-port"},
        {P::Tcp, mgmt_address, mgmt_port, "set with --mgmt-bind"},
    };
    // The video and audio ports are left out because they are bound from a launch's SETUP, not at
    // start.
    if (gamestream) {
        out.push_back({P::Tcp, any, nvhttp::HTTP_PORT, "GameStream HTTP, fixed"});
        out.push_back({P::Tcp, any, nvhttp::HTTPS_PORT, "GameStream HTTPS, fixed"});
        out.push_back({P::Tcp, any, rtsp::RTSP_PORT, "GameStream RTSP, fixed"});
        out.push_back({P::Udp, any, control_port, "GameStream control, fixed"});
    }
    return out;
}

Result<void> check_start_ports(const std::vector<StartPort>& ports) {
    std::vector<std::string> failed;
    // Each probe is closed before the next one, so two entries naming the same port do not fail
    // each other here.
    for (const auto& p : ports) {
        if (p.port == 0) continue;
        if (auto e = bind_error(p)) {
            failed.push_back(fmt::format("{} {} ({}): {}",
                                         p.protocol == StartPort::Protocol::Tcp ? "TCP" : "UDP",
                                         address_text(p), p.chosen_by, std::strerror(*e)));
        }
    }
    if (failed.size() < 2) return {};
    return errf(
        "{} ports of this start cannot be bound — {}; stop the program that holds them (another "
        "strevalix-host?) or choose free ones with the options named",
        failed.size(), fmt::join(failed, "; "));
}

}  // namespace strevalix_host::gamestream
