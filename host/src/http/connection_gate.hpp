// Counts the open connections of a listener, in all and per peer address,
// so that no one peer (and no crowd of peers) can take every descriptor.
// A full listener still makes room for a newcomer: the place of a connection
// that is not answering a request is taken back, the oldest of those that
// never began one first, then the one waiting longest for its next request.
// Shared by the accept loop and its connection tasks across threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace strevalix_host::http {

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
  public:
    using Clock = std::chrono::steady_clock;
    struct Place;

    // While it lives, the socket it watches is shut down (both ways, its
    // operations cancelled) once the gate takes its place back, or when its
    // connection has begun no request by a deadline. Made and destroyed on
    // the connection's executor, before the socket goes.
    class Watch {
      public:
        Watch(std::shared_ptr<Place> place, boost::asio::ip::tcp::socket& socket,
              Clock::time_point deadline);
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch();

      private:
        std::shared_ptr<Place> place_;
        boost::asio::steady_timer timer_;
    };

    // The place of one admitted connection; given back when destroyed
    // (unless the gate took it back first).
    class Ticket {
      public:
        Ticket(std::shared_ptr<ConnectionGate> gate, std::shared_ptr<Place> place)
            : gate_(std::move(gate)), place_(std::move(place)) {}
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) noexcept = default;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

        // Told by the connection that it answers a request from now on
        // (true) or waits for its next one (false); may outlive the ticket.
        // A place is taken back only while its connection waits.
        std::function<void(bool)> serving_hook() const;
        Watch watch(boost::asio::ip::tcp::socket& socket, Clock::time_point deadline) const {
            return Watch(place_, socket, deadline);
        }

      private:
        std::shared_ptr<ConnectionGate> gate_;
        std::shared_ptr<Place> place_;
    };

    static std::shared_ptr<ConnectionGate> create(std::size_t max_total,
                                                  std::size_t max_per_address);

    // A ticket when both counts allow one more connection from `addr`, once
    // a waiting connection's place has been taken back if need be; its
    // socket is shut down on `executor` (the connection's strand).
    std::optional<Ticket> admit(const boost::asio::ip::address& addr,
                                boost::asio::any_io_executor executor);
    std::size_t open() const;

  private:
    ConnectionGate(std::size_t max_total, std::size_t max_per_address)
        : max_total_(max_total), max_per_address_(max_per_address) {}
    void release(const std::shared_ptr<Place>& place);
    void mark(Place& place, bool busy);
    // Under `mu_`: the place to take back for a newcomer from `key` (any
    // address when empty), or none.
    std::shared_ptr<Place> victim(const boost::asio::ip::address* key) const;
    // Under `mu_`.
    void forget(const std::shared_ptr<Place>& place);

    const std::size_t max_total_;
    const std::size_t max_per_address_;
    mutable std::mutex mu_;
    std::size_t total_ = 0;
    std::map<boost::asio::ip::address, std::size_t> per_address_;
    std::list<std::shared_ptr<Place>> places_;
};

}  // namespace strevalix_host::http
