/*
 * Reads the port table of the vhci_hcd driver from sysfs and attaches or detaches devices by
 * writing command lines beside it. Each operation looks up the base directory again, so it notices
 * a driver loaded in the meantime. To attach, a caller picks a port with vhci_find_free_port and
 * passes it to vhci_attach with the same speed, since the speed decides which hub the port must
 * belong to.
 */
#include "inject/pads/vhci.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "util/file_read.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::inject {

namespace {

// The tokens are views into row, so the text behind it must outlive them.
std::vector<std::string_view> tokens(std::string_view row) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < row.size()) {
        while (i < row.size() && std::isspace(static_cast<unsigned char>(row[i]))) ++i;
        const std::size_t start = i;
        while (i < row.size() && !std::isspace(static_cast<unsigned char>(row[i]))) ++i;
        if (i > start) out.push_back(row.substr(start, i - start));
    }
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts one leading plus sign and rejects a minus sign, stray characters and values too large
// for T: "0010" gives 10, while "70000" gives nothing for a 16-bit T.
template <class T>
std::optional<T> decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The text goes out in a single write because sysfs treats each write as a complete command;
// sending the rest after a short write would be read as a new one.
Result<> write_text(const std::string& path, const std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return err(std::strerror(errno));
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) return err(std::strerror(errno));
    if (static_cast<std::size_t>(n) != text.size()) return err("short write");
    return {};
}

}  // namespace

std::optional<std::string> vhci_base(const VhciSysfs& sysfs) {
    for (const auto& dir : sysfs.candidates) {
        std::error_code ec;
        // The error_code overload keeps an unreadable candidate from throwing; the search just
        // moves on to the next.
        if (std::filesystem::exists(dir + "/status", ec)) return dir;
    }
    return std::nullopt;
}

Result<std::string> read_status(const VhciSysfs& sysfs) {
    auto base = vhci_base(sysfs);
    if (!base) return err("vhci_hcd sysfs not present");
    auto text = read_file(*base + "/status", 1 << 20);
    if (!text) return err(Error(text.error().message).context("read vhci_hcd status"));
    return std::move(*text);
}

// Takes rows with or without a hub column. "hs 0003 004" gives hub hs, port 3, status 4, and "0003
// 004" gives the same, with hs assumed. A heading row starts with neither a hub name nor digits
// and is dropped.
std::optional<VhciPort> parse_status_row(std::string_view row) {
    auto t = tokens(row);
    if (t.empty()) return std::nullopt;
    std::string hub = "hs";
    std::size_t at = 0;
    if (t[0] == "hs" || t[0] == "ss") {
        hub = std::string(t[0]);
        at = 1;
    } else if (!all_digits(t[0])) {
        return std::nullopt;
    }
    if (t.size() < at + 2) return std::nullopt;
    auto port = decimal<std::uint16_t>(t[at]);
    auto status = decimal<std::uint32_t>(t[at + 1]);
    if (!port || !status) return std::nullopt;
    return VhciPort{*port, std::move(hub), *status};
}

std::vector<VhciPort> parse_status(std::string_view table) {
    std::vector<VhciPort> out;
    while (!table.empty()) {
        const auto nl = table.find('\n');
        if (auto p = parse_status_row(table.substr(0, nl))) out.push_back(std::move(*p));
        // A last row without a newline has been parsed by now, so the loop can end.
        if (nl == std::string_view::npos) break;
        table.remove_prefix(nl + 1);
    }
    return out;
}

// An unreadable table gives an empty set, which a caller cannot tell from a table with no ports in
// use.
std::set<std::uint16_t> vhci_used_ports(const VhciSysfs& sysfs) {
    std::set<std::uint16_t> used;
    auto text = read_status(sysfs);
    if (!text) return used;
    for (const auto& p : parse_status(*text)) {
        if (p.status != kVhciPortFree) used.insert(p.port);
    }
    return used;
}

Result<std::uint16_t> vhci_free_port_in(std::string_view table, std::uint32_t speed) {
    // USB speed codes from 5 up are SuperSpeed and need an ss port; high speed, code 3, needs an
    // hs port.
    const std::string_view hub = speed >= 5 ? "ss" : "hs";
    for (const auto& p : parse_status(table)) {
        if (p.status == kVhciPortFree && p.hub == hub) return p.port;
    }
    return err("no free vhci_hcd port (all ports in use?)");
}

// The port is only seen to be free, not reserved; it is claimed by the later attach write.
Result<std::uint16_t> vhci_find_free_port(const VhciSysfs& sysfs, std::uint32_t speed) {
    auto text = read_status(sysfs);
    if (!text) return err(std::move(text.error()));
    return vhci_free_port_in(*text, speed);
}

// The kernel looks fd up in the table of the writing process, so it must be a connected socket
// open here. Port 2, fd 7, devid 1 and speed 3 are written as "2 7 1 3".
Result<> vhci_attach(const VhciSysfs& sysfs, std::uint16_t port, int fd, std::uint32_t devid,
                     std::uint32_t speed) {
    auto base = vhci_base(sysfs);
    if (!base) return err("vhci_hcd sysfs not present");
    auto r = write_text(*base + "/attach", fmt::format("{} {} {} {}", port, fd, devid, speed));
    if (!r) {
        return err(std::move(r.error()).context(
            fmt::format("write vhci_hcd attach (port {}) — root?", port)));
    }
    return {};
}

Result<> vhci_detach(const VhciSysfs& sysfs, std::uint16_t port) {
    auto base = vhci_base(sysfs);
    if (!base) return err("vhci_hcd sysfs not present");
    auto r = write_text(*base + "/detach", fmt::format("{}", port));
    if (!r) return err(std::move(r.error()).context("write vhci_hcd detach"));
    return {};
}

}  // namespace strevalix_host::inject
