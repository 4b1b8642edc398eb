// What the control host lets ENet act on in a datagram addressed to one of
// its peers. ENet takes such a datagram from anyone who writes the client's
// address and port, a peer id and a 2-bit session id into it: none of that
// is secret, so a stranger who sweeps them could otherwise end the
// connection or corrupt its bookkeeping. The filter runs in ENet's
// `intercept` hook, before ENet reads the datagram, and rewrites it in place
// to the commands ENet may act on:
//   - a message ENet would take as new (reliable, unreliable or
//     unsequenced) stays only when ADMIT says so: it opens under the launch
//     key and its sealed number was never taken, so a forged one never uses
//     up a reliable sequence number the client then sends, nor moves ENet's
//     unreliable or unsequenced windows; a resend of one ENet already holds
//     stays, and ENet acknowledges and drops it;
//   - an acknowledgement stays only when it names a command the host has
//     sent and still awaits, with that command's sent time;
//   - a DISCONNECT is turned into a PING: ENet acknowledges it, so the
//     client's ENet finishes its own leaving at once, but the connection
//     goes on until ENet's timeout or the launch's end; so are bandwidth
//     and throttle settings (a client's ENet sends its bandwidth after it
//     connects and waits for the acknowledgement), which would otherwise
//     let a stranger slow the host's sends;
//   - a PING stays; fragments (no control message needs one), CONNECT and
//     VERIFY_CONNECT go.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <enet/enet.h>

namespace strevalix_host::control {

// A message command as the filter hands it to ADMIT.
struct SendCommand {
    std::uint8_t channel = 0;
    std::uint16_t reliable_seq = 0;  // host order
    bool reliable = false;
    std::span<const std::uint8_t> payload;
};

using SendAdmit = std::function<bool(const SendCommand&)>;

// The peer the received datagram is for, found as ENet finds it; nullptr
// when ENet would drop it (no such peer, a free slot, another address or
// session) or it is addressed to no peer.
ENetPeer* addressed_peer(ENetHost& host);

// Rewrites the received datagram, addressed to PEER, as described above.
// False when nothing is left for ENet.
bool filter_for_peer(ENetHost& host, ENetPeer& peer, const SendAdmit& admit);

}  // namespace strevalix_host::control
