// The ports a start of `serve` binds, checked together before anything
// starts: when several are taken (another host on the same ports), one
// error names every one of them, so that a single run shows all there is
// to free or move.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "error.hpp"

namespace strevalix_host::gamestream {

struct StartPort {
    enum class Protocol : std::uint8_t { Tcp, Udp };
    Protocol protocol = Protocol::Tcp;
    boost::asio::ip::address address;
    std::uint16_t port = 0;  // 0: chosen by the system, never taken
    // What chooses it: "set with --mgmt-bind", "GameStream RTSP, fixed".
    std::string chosen_by;
};

// The ports of one start: the management address and the native port,
// with GameStream on its listening ports too (the control channel's as its
// options say).
std::vector<StartPort> start_ports(const boost::asio::ip::address& mgmt_address,
                                   std::uint16_t mgmt_port, std::uint16_t native_port,
                                   bool gamestream, std::uint16_t control_port);

// Binds each port as its plane does (TCP with SO_REUSEADDR, UDP without)
// and lets it go again. Fails when two or more cannot be bound, naming each
// with its cause. A single one is left to the plane that needs it, which
// reports it in its own words at its step of the start.
Result<void> check_start_ports(const std::vector<StartPort>& ports);

}  // namespace strevalix_host::gamestream
