// Test support for the tests that run in a private network namespace of
// their own (scripts/netns-run) and may change its firewall, links and
// queueing disciplines.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace s1test {

// Whether this process's network namespace has no interface but the
// loopback one (as scripts/netns-run makes it): what the tests change must
// never touch a machine's real network.
inline bool loopback_only_netns() {
    std::ifstream dev("/proc/self/net/dev");
    std::string line;
    int interfaces = 0;
    bool lo = false;
    while (std::getline(dev, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;  // the two header lines
        const auto first = line.find_first_not_of(' ');
        ++interfaces;
        lo = lo || line.substr(first, colon - first) == "lo";
    }
    return interfaces == 1 && lo;
}

// An administration tool (iptables, ip, tc) from the system directories.
inline std::optional<std::string> sbin_tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string p = dir + name;
        if (std::filesystem::exists(p)) return p;
    }
    return std::nullopt;
}

}  // namespace s1test
