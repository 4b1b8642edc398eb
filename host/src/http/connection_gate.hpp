// Counts the open connections of a listener, in all and per peer address,
// so that no one peer (and no crowd of peers) can take every descriptor.
// Shared by the accept loop and its connection tasks across threads.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace strevalix_host::http {

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
  public:
    // The place of one admitted connection; given back when destroyed.
    class Ticket {
      public:
        Ticket(std::shared_ptr<ConnectionGate> gate, boost::asio::ip::address addr)
            : gate_(std::move(gate)), addr_(std::move(addr)) {}
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) noexcept = default;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

      private:
        std::shared_ptr<ConnectionGate> gate_;
        boost::asio::ip::address addr_;
    };

    static std::shared_ptr<ConnectionGate> create(std::size_t max_total,
                                                  std::size_t max_per_address);

    // A ticket when both counts allow one more connection from `addr`.
    std::optional<Ticket> admit(const boost::asio::ip::address& addr);
    std::size_t open() const;

  private:
    ConnectionGate(std::size_t max_total, std::size_t max_per_address)
        : max_total_(max_total), max_per_address_(max_per_address) {}
    void release(const boost::asio::ip::address& addr);

    const std::size_t max_total_;
    const std::size_t max_per_address_;
    mutable std::mutex mu_;
    std::size_t total_ = 0;
    std::map<boost::asio::ip::address, std::size_t> per_address_;
};

}  // namespace strevalix_host::http
