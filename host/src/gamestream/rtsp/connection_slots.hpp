// The places of the RTSP server's connections: each source (an IPv4 address,
// an IPv6 /64: peer_key) holds at most its share of them and all sources
// together at most the total. A place is busy while a handler works on its
// connection's whole request; before that (its connection still waits for
// its request or reads it) it may be taken back. A newcomer that finds a
// limit reached takes the place fair_share chooses: its own source's oldest
// when its source holds its share, else the oldest of the source that holds
// the most, never one of a source that holds no more than its own. The place
// of a request that is answered is given back at once, before the answer is
// written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/fair_share.hpp"

namespace strevalix_host::rtsp {

inline constexpr std::size_t MAX_CONNECTIONS_PER_SOURCE = 2;

class ConnectionSlots {
  public:
    explicit ConnectionSlots(fair_share::Limits limits) : limits_(limits) {}

    struct Admission {
        // The place taken; nothing when the newcomer is refused.
        std::optional<std::uint64_t> place;
        // The place taken back for it, whose connection is to end unanswered.
        std::optional<std::uint64_t> taken;
    };

    // A place for a connection from `from`.
    Admission admit(const boost::asio::ip::address& from);
    // The place's connection holds its whole request: busy until released.
    // False when the place is no longer held.
    bool start_work(std::uint64_t place);
    // Gives the place back; nothing when it is no longer held.
    void release(std::uint64_t place);
    std::size_t held() const;

  private:
    struct Place {
        std::uint64_t id;
        boost::asio::ip::address source;
        bool busy = false;
    };
    const fair_share::Limits limits_;
    mutable std::mutex mu_;
    std::vector<Place> places_;  // oldest first
    std::uint64_t next_ = 0;
};

}  // namespace strevalix_host::rtsp
