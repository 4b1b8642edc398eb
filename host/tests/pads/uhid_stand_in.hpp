// Test support: a socket pair standing in for /dev/uhid. The pad gets one
// end (non-blocking, as the real node); the test plays the kernel's side on
// the other, one whole UHID event per message.
#pragma once

#include <linux/uhid.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "inject/pads/uhid_device.hpp"

namespace padtest {

class UhidStandIn {
  public:
    // An opener handing out one end of a fresh pair per call; the test's
    // ends are kept in order.
    strevalix_host::inject::UhidOpener opener() {
        return [this]() -> strevalix_host::Result<strevalix_host::UniqueFd> {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
                return strevalix_host::err("socketpair failed");
            }
            kernel_.emplace_back(sv[1]);
            return strevalix_host::UniqueFd(sv[0]);
        };
    }

    std::size_t pads() const { return kernel_.size(); }

    // The next event the pad wrote on pair `i`, if one is queued.
    std::optional<uhid_event> next(std::size_t i = 0) {
        auto ev = std::make_unique<uhid_event>();
        std::memset(ev.get(), 0, sizeof *ev);
        const ssize_t n = ::recv(kernel_[i].get(), ev.get(), sizeof *ev, MSG_DONTWAIT);
        if (n != static_cast<ssize_t>(strevalix_host::inject::kUhidEventSize)) return std::nullopt;
        return *ev;
    }
    // Every queued event's type on pair `i`.
    std::vector<std::uint32_t> drain_types(std::size_t i = 0) {
        std::vector<std::uint32_t> out;
        while (auto ev = next(i)) out.push_back(ev->type);
        return out;
    }
    // Sends one event to the pad as the kernel would.
    void send(const uhid_event& ev, std::size_t i = 0) {
        const auto n = strevalix_host::inject::kUhidEventSize;
        ASSERT_EQ(::send(kernel_[i].get(), &ev, n, 0), static_cast<ssize_t>(n));
    }
    void close(std::size_t i) { kernel_[i].reset(); }

    static uhid_event event(std::uint32_t type) {
        uhid_event ev;
        std::memset(&ev, 0, sizeof ev);
        ev.type = type;
        return ev;
    }
    static uhid_event output(std::vector<std::uint8_t> data) {
        auto ev = event(UHID_OUTPUT);
        std::memcpy(ev.u.output.data, data.data(), data.size());
        ev.u.output.size = static_cast<std::uint16_t>(data.size());
        ev.u.output.rtype = UHID_OUTPUT_REPORT;
        return ev;
    }
    static uhid_event get_report(std::uint32_t id, std::uint8_t rnum) {
        auto ev = event(UHID_GET_REPORT);
        ev.u.get_report.id = id;
        ev.u.get_report.rnum = rnum;
        ev.u.get_report.rtype = UHID_FEATURE_REPORT;
        return ev;
    }

  private:
    std::vector<strevalix_host::UniqueFd> kernel_;
};

}  // namespace padtest
