// The kernel's USB/IP virtual host controller (vhci_hcd) through sysfs: its
// port status table, and attaching or detaching a connected USB/IP socket.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace strevalix_host::inject {

// Where vhci_hcd's sysfs directory may be, first match wins; tests point it
// at a directory of their own.
struct VhciSysfs {
    std::vector<std::string> candidates = {"/sys/devices/platform/vhci_hcd.0",
                                           "/sys/devices/platform/vhci_hcd"};
};

struct VhciPort {
    std::uint16_t port = 0;
    std::string hub;  // "hs" or "ss"
    std::uint32_t status = 0;
    bool operator==(const VhciPort&) const = default;
};

inline constexpr std::uint32_t kVhciPortFree = 4;

// The first candidate directory holding a `status` file.
std::optional<std::string> vhci_base(const VhciSysfs& sysfs);
// The status table's text.
Result<std::string> read_status(const VhciSysfs& sysfs);
// One row: "hs 0003 004 ..." or, without the hub column, "0003 004 ..."
// (hub "hs"). Headers, short rows and bad numbers give nothing.
std::optional<VhciPort> parse_status_row(std::string_view row);
std::vector<VhciPort> parse_status(std::string_view table);
// Ports whose status is not 4; an unreadable table counts as empty.
std::set<std::uint16_t> vhci_used_ports(const VhciSysfs& sysfs);
// The first free port on the hub of the device's speed ("ss" for 5 and
// above): a high-speed device on a SuperSpeed port cannot be attached.
Result<std::uint16_t> vhci_free_port_in(std::string_view table, std::uint32_t speed);
Result<std::uint16_t> vhci_find_free_port(const VhciSysfs& sysfs, std::uint32_t speed);
// Writes "port fd devid speed" to the `attach` file.
Result<> vhci_attach(const VhciSysfs& sysfs, std::uint16_t port, int fd, std::uint32_t devid,
                     std::uint32_t speed);
// Writes the port number to the `detach` file.
Result<> vhci_detach(const VhciSysfs& sysfs, std::uint16_t port);

}  // namespace strevalix_host::inject
