// The RTSP connections in service, by source address: at most two from one
// address and eight in all, so that one address cannot hold every slot.
// The address the current launch came from finds a place: when its own two
// are held it takes the slot of its oldest connection that has neither
// completed a request nor bytes of one waiting to be read (an idle one), and
// when all eight are held the oldest slot held by any other address. The
// connection that gives its slot up reads no more from then on (its reading
// side is shut down, and it reads only while `holds` says so): it ends at
// once unless it has already read a whole request, which it answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace strevalix_host::rtsp {

inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 2;

class ConnectionSlots {
  public:
    explicit ConnectionSlots(std::size_t total) : total_(total) {}

    struct Admission {
        // The slot taken; nothing when the connection is to be dropped.
        std::optional<std::uint64_t> slot;
        // The address whose connection gave its slot up.
        std::optional<boost::asio::ip::address> evicted;
    };

    // Takes a slot for the connected socket `fd` from `from`. `launching`
    // is the address of the current launch's client, if any. A connection
    // that loses its slot to it has the reading side of `fd` shut down here.
    Admission admit(int fd, const boost::asio::ip::address& from,
                    const std::optional<boost::asio::ip::address>& launching);
    // The slot's connection has completed its request: from now on it keeps
    // its slot against connections of its own address.
    void complete(std::uint64_t slot);
    // Whether the slot is still held (not taken away by an eviction).
    bool holds(std::uint64_t slot) const;
    // Gives the slot back (nothing when it was taken away). Call before
    // closing the socket: until then an eviction may still shut it down.
    void release(std::uint64_t slot);
    std::size_t held() const;

  private:
    struct Slot {
        std::uint64_t id;
        boost::asio::ip::address from;
        int fd;
        bool completed = false;
    };
    using Iter = std::vector<Slot>::iterator;
    // The launching client's claim: the slot its connection may take, or
    // end() when there is none.
    Iter claim_for_launching(const boost::asio::ip::address& from, std::size_t same);
    mutable std::mutex mu_;
    std::vector<Slot> slots_;  // oldest first
    std::uint64_t next_ = 0;
    std::size_t total_;
};

}  // namespace strevalix_host::rtsp
