// The RTSP connections in service, by source address: at most two from one
// address and eight in all, so that one address cannot hold every slot. When
// all are held, the address the current launch came from takes the oldest
// slot held by any other address; that connection is shut down at once.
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
    // that loses its slot to it has both directions of `fd` shut down here.
    Admission admit(int fd, const boost::asio::ip::address& from,
                    const std::optional<boost::asio::ip::address>& launching);
    // Gives the slot back (nothing when it was taken away). Call before
    // closing the socket: until then an eviction may still shut it down.
    void release(std::uint64_t slot);
    std::size_t held() const;

  private:
    struct Slot {
        std::uint64_t id;
        boost::asio::ip::address from;
        int fd;
    };
    mutable std::mutex mu_;
    std::vector<Slot> slots_;  // oldest first
    std::uint64_t next_ = 0;
    std::size_t total_;
};

}  // namespace strevalix_host::rtsp
