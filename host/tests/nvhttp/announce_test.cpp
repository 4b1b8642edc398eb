// The `_nvstream._tcp` announcement, seen by python-zeroconf across a veth
// pair, beside the native one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "discovery/mdns.hpp"
#include "env_guard.hpp"
#include "gamestream/http_front/nvhttp.hpp"
#include "log_capture.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
namespace nvhttp = strevalix_host::nvhttp;
using strevalix_host::Host;
using strevalix_host::IpAddress;

// Returns the raw status of std::system, so zero means the shell ran and exited with success. A
// chain joined with && gives zero only if each command in it succeeded.
int sh(const std::string& cmd) {
    return std::system(cmd.c_str());
}

// Browses for `type` from the far end of the veth pair until one service
// has been seen.
std::string browse(const std::string& type, const fs::path& dir,
                   const std::function<void()>& while_browsing) {
    // The marker's name contains the service type, so two browses in one directory don't share it.
    // Otherwise the second would find the first one's marker and stop waiting at once.
    const fs::path seen = dir / ("seen" + type);
    sxtest::ProcessResult result;
    std::thread browser([&] {
        result =
            sxtest::run({"/usr/bin/python3", BROWSE_SCRIPT, type, seen.string(), "8", "10.77.0.2"},
                        sxtest::current_env(), std::chrono::seconds(30));
    });
    // The result is ignored: if the marker never appears, the callback still runs and the caller's
    // comparison fails on the returned text.
    sxtest::wait_until([&] { return fs::exists(seen); }, std::chrono::seconds(20));
    while_browsing();
    // The thread writes `result` through a reference, so it may be read only after this join.
    browser.join();
    const auto lines = sxtest::lines(result.out);
    // When the script printed nothing on stdout, its stderr is returned instead, so that a failing
    // comparison shows the reason.
    return lines.empty() ? result.out + result.err : lines.front();
}

TEST(GameStreamAnnouncement, ZeroconfResolvesItBesideTheNativeService) {
    ASSERT_EQ(sh("ip link add sxa type veth peer name sxb && "
                 "ip addr add 10.77.0.1/24 dev sxa && ip addr add 10.77.0.2/24 dev sxb && "
                 "ip link set sxa up && ip link set sxb up"),
              0);
    sxtest::TempDir tmp;
    Host host;
    host.hostname = "den-box";
    host.local_ip = IpAddress::v4(10, 77, 0, 1);
    sxtest::LogCapture logs;
    auto gamestream = nvhttp::announce(host);
    ASSERT_TRUE(gamestream) << gamestream.error().message();
    EXPECT_EQ(logs.count("INFO strevalix_host::gamestream::mdns: mDNS advertising "
                         "service=_nvstream._tcp port=47989 host=den-box.local."),
              1u);
    // Started while the first announcement is still held, so both browses below run with the two
    // services present.
    auto native = strevalix_host::mdns::advertise_native("den-box", host.local_ip, 9777,
                                                         std::string(64, 'a'), true, "id");
    ASSERT_TRUE(native) << native.error().message();

    const auto seen = browse("_nvstream._tcp.local.", tmp.path(), [] {});
    EXPECT_EQ(seen, R"({"name": "den-box._nvstream._tcp.local.", "server": "den-box.local.", )"
                    R"("port": 47989, "addresses": ["10.77.0.1"], "properties": {}})");
    const auto native_seen = browse("_strevalix._udp.local.", tmp.path(), [] {});
    EXPECT_NE(native_seen.find(R"("name": "den-box._strevalix._udp.local.")"), std::string::npos)
        << native_seen;
    EXPECT_NE(native_seen.find(R"("port": 9777)"), std::string::npos) << native_seen;
    // Deleting one end of a veth pair removes its peer too.
    sh("ip link del sxa");
}

TEST(GameStreamAnnouncement, PortHeldWithoutReuseFailsInItsContext) {
    // Neither SO_REUSEADDR nor SO_REUSEPORT is set on this socket. Linux shares a UDP port only
    // when both sockets ask for it, so the daemon's own bind fails whatever options it uses. The
    // zeroed address is the wildcard, which conflicts with a bind on any local IPv4 address.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Host host;
    host.hostname = "den-box";
    auto r = nvhttp::announce(host);
    ::close(fd);
    ASSERT_FALSE(r);
    // The text reads from the outermost context inwards and ends with the system's message for
    // EADDRINUSE.
    EXPECT_EQ(r.error().message(),
              "mDNS advertise: create mDNS daemon: bind mDNS 0.0.0.0:5353: Address already in use");
}

}  // namespace
