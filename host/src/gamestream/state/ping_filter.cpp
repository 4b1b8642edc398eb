#include "gamestream/state/ping_filter.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace strevalix_host::gamestream {

namespace {

// A UDP socket's filter sees the datagram from its UDP header on; the IP
// header lies at the kernel's network-layer offset.
constexpr std::uint32_t kPayloadAt = sizeof(udphdr);
constexpr std::uint32_t kSourceAddressAt = static_cast<std::uint32_t>(SKF_NET_OFF) + 12;

std::optional<std::uint32_t> client_v4(const PingCheck& check) {
    const auto& ip = check.client;
    if (ip.is_v4()) return ip.to_v4().to_uint();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_uint();
    }
    return std::nullopt;
}

// The payload's bytes from `at`, as a 32-bit load of the filter reads them
// (big-endian).
std::uint32_t word_at(const PingPayload& payload, std::size_t at) {
    std::uint32_t w = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        w = w << 8 | static_cast<std::uint8_t>(payload[at + i]);
    }
    return w;
}

}  // namespace

std::vector<sock_filter> ping_filter_program(const PingCheck* check) {
    const sock_filter drop_all = BPF_STMT(BPF_RET | BPF_K, 0);
    const auto ip = check ? client_v4(*check) : std::nullopt;
    if (!ip) return {drop_all};
    // Each test jumps to the last instruction (drop) when it fails.
    std::vector<sock_filter> p;
    const auto load = [&](std::uint32_t code, std::uint32_t k) { p.push_back(BPF_STMT(code, k)); };
    const auto expect = [&](std::uint32_t k) {
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 0));
    };
    load(BPF_LD | BPF_W | BPF_LEN, 0);
    expect(kPayloadAt + kPingLen);
    load(BPF_LD | BPF_W | BPF_ABS, kSourceAddressAt);
    expect(*ip);
    for (std::size_t at = 0; at < kPingPayloadLen; at += 4) {
        load(BPF_LD | BPF_W | BPF_ABS, kPayloadAt + static_cast<std::uint32_t>(at));
        expect(word_at(check->payload, at));
    }
    p.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));
    const std::size_t drop = p.size();
    p.push_back(drop_all);
    for (std::size_t i = 0; i < drop; ++i) {
        if (BPF_CLASS(p[i].code) == BPF_JMP) p[i].jf = static_cast<std::uint8_t>(drop - i - 1);
    }
    return p;
}

Result<void> attach_ping_filter(int fd, const PingCheck* check) {
    auto program = ping_filter_program(check);
    const sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
        return err(Error(std::error_code(errno, std::system_category()).message())
                       .context("attach ping filter"));
    }
    return {};
}

}  // namespace strevalix_host::gamestream
