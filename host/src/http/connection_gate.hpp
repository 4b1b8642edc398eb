// Counts the open connections of a listener, in all and per source (an
// IPv4 address, an IPv6 /64: peer_key), so that no one peer (and no crowd
// of peers) can take every descriptor. A connection holds its place by
// work, not by waiting: only while a handler works on a whole request may
// its place not be taken. A listener at a limit makes room for a newcomer
// by fair_share's rule: a source at its share gives up its own oldest place;
// a full listener gives up the oldest place of the source that holds the
// most, never of one that holds no more than the newcomer's own.
// Shared by the accept loop and its connection tasks across threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/fair_share.hpp"

namespace strevalix_host::http {

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
  public:
    using Clock = std::chrono::steady_clock;
    struct Place;

    // While it lives, the socket it watches is shut down (both ways, its
    // operations cancelled) once the gate takes its place back, or when the
    // whole head of its connection's first request has not arrived by a
    // deadline. Made and destroyed on the connection's executor, before the
    // socket goes.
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

        // Told by the connection that a handler works on a whole request of
        // it from now on (true) or no longer does (false); may outlive the
        // ticket. A place is taken back only while no handler works.
        std::function<void(bool)> serving_hook() const;
        // Told by the connection once the whole head of its first request
        // has arrived; may outlive the ticket.
        std::function<void()> head_hook() const;
        Watch watch(boost::asio::ip::tcp::socket& socket, Clock::time_point deadline) const {
            return Watch(place_, socket, deadline);
        }

      private:
        std::shared_ptr<ConnectionGate> gate_;
        std::shared_ptr<Place> place_;
    };

    // `limits.total` connections in all, `limits.per_source` from one source.
    static std::shared_ptr<ConnectionGate> create(fair_share::Limits limits);

    // A ticket when fair_share's rule gives a connection from `addr` a
    // place, once the place it names has been taken back; that place's
    // socket is shut down on its connection's executor. `executor` is the
    // newcomer's (its strand).
    std::optional<Ticket> admit(const boost::asio::ip::address& addr,
                                boost::asio::any_io_executor executor);
    std::size_t open() const;

  private:
    explicit ConnectionGate(fair_share::Limits limits) : limits_(limits) {}
    void release(const std::shared_ptr<Place>& place);
    void mark(Place& place, bool busy);
    // Under `mu_`.
    void forget(const std::shared_ptr<Place>& place);

    const fair_share::Limits limits_;
    mutable std::mutex mu_;
    // Oldest first.
    std::list<std::shared_ptr<Place>> places_;
};

}  // namespace strevalix_host::http
