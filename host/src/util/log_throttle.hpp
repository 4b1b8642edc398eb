// What a peer can make the host write to its log: a repeated warning is
// written at doubling counts, and the lines a stranger's requests cause are
// limited per source address.
#pragma once

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace strevalix_host {

// The occurrences of a repeated event worth a line: the 1st, 2nd, 4th,
// 8th and so on, so that a flood writes a few lines whose counts tell how
// many came.
class DoublingCount {
  public:
    // Counts one more occurrence; true when it is one to write.
    bool next() { return std::has_single_bit(++count_); }
    std::uint64_t count() const { return count_; }

  private:
    std::uint64_t count_ = 0;
};

// The log lines that peers' requests cause, limited per source address (an
// IPv6 peer by its /64, an IPv4 peer seen through an IPv6 socket as
// itself): each address may write `burst` lines at once and `per_second`
// more every second. Lines past that are dropped and counted, and at the
// 1st, 2nd, 4th... dropped line of an address the count is written at
// WARN as "log lines suppressed" with the fields `peer` and `suppressed`.
// An address unheard of for `forget_after` starts afresh; past
// `max_addresses` remembered at once, new addresses share one allowance.
// Safe to use from any thread.
class PeerLineLimit {
  public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::size_t burst = 32;
        std::size_t per_second = 4;
        std::chrono::seconds forget_after{60};
        std::size_t max_addresses = 4096;
    };

    PeerLineLimit() : PeerLineLimit(Options{}) {}
    explicit PeerLineLimit(Options options) : options_(options) {}
    PeerLineLimit(const PeerLineLimit&) = delete;
    PeerLineLimit& operator=(const PeerLineLimit&) = delete;

    // True when a line caused by `peer` may be written now; the count of
    // dropped lines goes to `target`.
    bool admit(const boost::asio::ip::address& peer, std::string_view target) {
        return admit(peer, target, Clock::now());
    }
    bool admit(const boost::asio::ip::address& peer, std::string_view target,
               Clock::time_point now);

    // The addresses remembered now.
    std::size_t remembered() const;

  private:
    struct Allowance {
        double lines = 0;  // what the address may still write
        Clock::time_point seen;
        DoublingCount dropped;
    };
    Allowance& allowance_of(const boost::asio::ip::address& key, Clock::time_point now);

    const Options options_;
    mutable std::mutex mu_;
    std::map<boost::asio::ip::address, Allowance> by_address_;
};

}  // namespace strevalix_host
