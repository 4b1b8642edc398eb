// What the request bodies buffered by every connection of a listener may
// take at once, in all and per peer address (an IPv6 peer counts by its
// /64, the block one subscriber usually holds), so that a crowd of
// connections cannot buffer more than the budget however each one behaves.
// Shared by the connection tasks across threads.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "http/limits.hpp"

namespace strevalix_host::http {

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
  public:
    // One connection's share: what it holds is given back when destroyed.
    class Account {
      public:
        Account() = default;
        Account(std::shared_ptr<BodyBudget> budget, boost::asio::ip::address key)
            : budget_(std::move(budget)), key_(std::move(key)) {}
        Account(Account&& o) noexcept;
        Account& operator=(Account&& o) noexcept;
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;
        ~Account();

        // Takes `bytes` when both the listener's and the address's budget
        // still hold them; false (and nothing taken) otherwise.
        bool take(std::size_t bytes);
        void give(std::size_t bytes);
        // Nothing is left for this address, or for the listener.
        bool spent() const;
        std::size_t held() const { return held_; }

      private:
        std::shared_ptr<BodyBudget> budget_;
        boost::asio::ip::address key_;
        std::size_t held_ = 0;
    };

    static std::shared_ptr<BodyBudget> create(std::size_t total, std::size_t per_address);
    // The budget `limits` describe, each part at least one largest body.
    static std::shared_ptr<BodyBudget> create(const Limits& limits);

    // The address a peer counts under: an IPv4 peer (mapped into IPv6 or
    // not) as itself, an IPv6 peer as its /64.
    static boost::asio::ip::address key(const boost::asio::ip::address& peer);
    Account account(const boost::asio::ip::address& peer);
    // Bytes held now by every account.
    std::size_t held() const;

  private:
    BodyBudget(std::size_t total, std::size_t per_address)
        : total_(total), per_address_(per_address) {}
    bool take(const boost::asio::ip::address& key, std::size_t bytes);
    void give(const boost::asio::ip::address& key, std::size_t bytes);
    bool spent(const boost::asio::ip::address& key) const;

    const std::size_t total_;
    const std::size_t per_address_;
    mutable std::mutex mu_;
    std::size_t held_ = 0;
    std::map<boost::asio::ip::address, std::size_t> by_address_;
};

}  // namespace strevalix_host::http
