// Who may take one of the control server's peer slots. Every raw datagram is
// read before ENet handles it; one addressed to no peer is a connection
// attempt, and only an ENet CONNECT from the launching client's address
// carrying the launch's connect data (handed out by RTSP SETUP) goes on to
// ENet. Anything else is dropped unanswered, so strangers neither hold slots
// nor make the host send to a forged source.
#pragma once

#include <string.h>

#include <cstdint>
#include <optional>
#include <span>

#include "gamestream/control/control_crypto.hpp"
#include "gamestream/state/launch_session.hpp"

namespace strevalix_host::control {

// What a raw datagram is to the control host.
enum class DatagramKind {
    ForPeer,  // addressed to a peer slot: ENet checks it against that peer
    Connect,  // a complete CONNECT addressed to no peer
    Stray,    // addressed to no peer and not a complete CONNECT
};

struct DatagramView {
    DatagramKind kind = DatagramKind::Stray;
    std::uint32_t connect_data = 0;  // a CONNECT's data field
    // A CONNECT's connect id as on the wire, as ENet keeps it in the peer.
    std::uint32_t connect_id = 0;
};

// Reads the ENet protocol header and, for a datagram addressed to no peer,
// its first command (the only one ENet would take a CONNECT from).
DatagramView classify_datagram(std::span<const std::uint8_t> datagram);

// What the control thread takes from the current launch session.
struct LaunchTerms {
    Key key{};
    std::uint32_t connect_data = 0;
    // The launching client's IPv4 address in host byte order; ENet speaks
    // IPv4 only.
    std::optional<std::uint32_t> client_ipv4;
    bool operator==(const LaunchTerms&) const = default;
    ~LaunchTerms() { ::explicit_bzero(key.data(), key.size()); }
};

std::optional<LaunchTerms> launch_terms(const std::optional<LaunchSession>& session);

// Whether a CONNECT with DATA from SOURCE_IPV4 (host byte order) may go on.
bool admits(const LaunchTerms& terms, std::uint32_t source_ipv4, std::uint32_t data);

}  // namespace strevalix_host::control
