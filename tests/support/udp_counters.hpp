// Test support: the kernel's UDP counters of this network namespace
// (/proc/net/snmp), e.g. how many datagrams arrived for a port nobody had
// open (NoPorts): a count of what a host sent to a client's closed port.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sxtest {

// The UDP counter `name` ("NoPorts", "InDatagrams", ...); 0 when unknown.
inline std::uint64_t udp_counter(const std::string& name) {
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Udp: ")) continue;
        if (names.empty()) {
            names = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream n(names), v(values);
    for (std::string key, value; n >> key && v >> value;) {
        if (key == name) return std::stoull(value);
    }
    return 0;
}

}  // namespace sxtest
