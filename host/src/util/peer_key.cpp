/*
 * Folds a peer's address into the key that its limits count under.
 */
#include "util/peer_key.hpp"

#include <algorithm>

namespace strevalix_host {

namespace asio = boost::asio;

asio::ip::address peer_key(const asio::ip::address& peer) {
    if (!peer.is_v6()) return peer;
    const auto v6 = peer.to_v6();
    // Tested before the lower half is cleared: a mapped address holds its IPv4 part there, and all
    // such peers would become one key.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

}  // namespace strevalix_host
