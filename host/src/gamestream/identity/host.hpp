// Host detection: name, persistent unique id, GameStream ports, LAN address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <netinet/in.h>

#include "error.hpp"

namespace strevalix_host {

// An IPv4 or IPv6 address.
struct IpAddress {
    bool v6 = false;
    std::uint8_t bytes[16] = {};  // IPv4 uses the first four

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        IpAddress ip;
        ip.bytes[0] = a;
        ip.bytes[1] = b;
        ip.bytes[2] = c;
        ip.bytes[3] = d;
        return ip;
    }
    static IpAddress loopback_v4() { return v4(127, 0, 0, 1); }
    std::string to_string() const;
    bool operator==(const IpAddress&) const = default;
};

// Where the LAN-address probe "connects" its UDP socket. Nothing is sent:
// only the kernel's routing decision is used, so any globally routed IPv4
// address works.
inline constexpr const char* DEFAULT_LAN_PROBE_TARGET = "1.1.1.1";

struct DetectSettings {
    std::string probe_target = DEFAULT_LAN_PROBE_TARGET;  // IPv4 address or host name
    std::filesystem::path hostname_file = "/proc/sys/kernel/hostname";
    std::filesystem::path uuid_file = "/proc/sys/kernel/random/uuid";
};

struct Host {
    std::string hostname;
    std::string uniqueid;
    std::uint16_t http_port = 47989;
    std::uint16_t https_port = 47984;
    IpAddress local_ip = IpAddress::loopback_v4();

    // Reads the host name and the unique id (making and storing a new one in
    // config_dir()/uniqueid when there is none) and probes the LAN address.
    static Result<Host> detect();
    static Result<Host> detect(const DetectSettings& settings);
};

// The address of the interface that routes to `target` (port 80). Without
// such a route, the IPv4 address of an interface that is up and not a
// loopback, a private one (10/8, 172.16/12, 192.168/16) first and a
// link-local one last; 127.0.0.1 when there is none.
IpAddress probe_lan_address(const std::string& target);

}  // namespace strevalix_host
