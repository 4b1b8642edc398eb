#pragma once
// The address a peer is counted under by the per-address limits: an IPv4
// peer (mapped into IPv6 or not) as itself, an IPv6 peer as its /64.

#include <boost/asio/ip/address.hpp>

namespace strevalix_host {

boost::asio::ip::address peer_key(const boost::asio::ip::address& peer);

}  // namespace strevalix_host
