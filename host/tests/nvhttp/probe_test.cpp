// The listening probe of the front tests: the fixed ports lie in the
// ephemeral range, where a probe with no listener can connect to itself.
#include <fstream>

#include "front_support.hpp"

namespace {

TEST(ListeningProbe, ASelfConnectionIsNoListener) {
    if (!sxtest::private_namespace())
        GTEST_SKIP() << "changes the ephemeral ports: only in the namespace of scripts/netns-run";
    const unsigned short port = sxtest::free_port();
    const std::string range = "/proc/sys/net/ipv4/ip_local_port_range";
    std::string saved;
    std::getline(std::ifstream(range), saved);
    // Every ephemeral port is `port`: the probe's connection meets itself.
    {
        std::ofstream out(range);
        out << port << " " << port << "\n";
    }
    std::string now;
    std::getline(std::ifstream(range), now);
    ASSERT_EQ(now.find(std::to_string(port)), 0u) << now;
    EXPECT_EQ(sxtest::connect_loopback(port), -1);
    std::ofstream(range) << saved << "\n";
}

// The host's fixed ports lie below the namespace's ephemeral ports, so that
// no connection of a test gets one of them as its source port.
TEST(ListeningProbe, TheNamespacesEphemeralPortsLieAboveTheHostsPorts) {
    if (!sxtest::private_namespace())
        GTEST_SKIP() << "the range is set by scripts/netns-run, in its namespace";
    unsigned low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    EXPECT_GT(low, 48010u);
    EXPECT_GE(high, low);
}

}  // namespace
