// How much the lines that peers cause may add to the log, and the tally of
// what they were refused. Every source (util/peer_key: an IPv4 address, an
// IPv6 /64) has a share of lines and of bytes, and all strangers together
// have one more, so that no number of sources writes faster than that:
// the model of journald's per-service limit above a per-source one. Each
// share is a bucket that holds `burst` and refills at `per_second`.
//
// A line is weighed by what its source proved:
// - Stranger: its source's share and the strangers' one;
// - NewWait (the first line of a wait the operator must act on, such as a
//   pairing that waits for its PIN): the strangers' share alone, so that
//   a chatty source still has it written while the strangers' share lasts;
// - Client (the launching client's address, where nothing proved it is
//   the client): a share of its own, beside the strangers';
// - Proven (a request sealed under the launch key, one over a paired
//   certificate): always admitted.
//
// At most `max_sources` sources are remembered; a newcomer beyond that
// takes the place of the source heard from longest ago, and so starts with
// a full share: past the bound, strangers' traffic refuses a newcomer's
// line only when the strangers' share is spent. Safe to use from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace strevalix_host {

class LogBudget {
  public:
    using Clock = std::chrono::steady_clock;

    struct Rate {
        double burst = 0;
        double per_second = 0;
    };
    struct Share {
        Rate lines;
        Rate bytes;
    };
    struct Options {
        Share per_source{{16, 1}, {8192, 512}};
        Share strangers{{64, 8}, {32768, 4096}};
        Share client{{64, 2}, {65536, 2048}};
        std::size_t max_sources = 4096;
    };

    enum class Kind { Stranger, NewWait, Client, Proven };

    // What was refused since the last tally.
    struct Tally {
        std::uint64_t lines = 0;
        std::uint64_t bytes = 0;
        // Of `lines`, those refused because all strangers' share was spent.
        std::uint64_t by_strangers_share = 0;
        // The sources that were refused lines (one that was forgotten and
        // came back counts again).
        std::uint64_t sources = 0;
        // The sources refused the most, most first, with their counts.
        std::vector<std::pair<boost::asio::ip::address, std::uint64_t>> most;
    };
    static constexpr std::size_t kMostListed = 3;

    LogBudget() : LogBudget(Options{}) {}
    explicit LogBudget(Options options) : options_(options) {}
    LogBudget(const LogBudget&) = delete;
    LogBudget& operator=(const LogBudget&) = delete;

    // Whether a line of `bytes` caused by `peer` may be written now; when
    // it may, it is charged.
    bool admit(const boost::asio::ip::address& peer, Kind kind, std::size_t bytes) {
        return admit(peer, kind, bytes, Clock::now());
    }
    bool admit(const boost::asio::ip::address& peer, Kind kind, std::size_t bytes,
               Clock::time_point now);

    // What was refused since the last call; nothing when nothing was.
    std::optional<Tally> take_tally();

    // The sources remembered now.
    std::size_t remembered() const;

    const Options& options() const { return options_; }

    // What is left of a share, as of `at`.
    struct Bucket {
        double lines = 0;
        double bytes = 0;
        Clock::time_point at;
    };

  private:
    struct Source {
        Bucket share;
        std::uint64_t refused = 0;
        std::list<boost::asio::ip::address>::iterator recent;
    };

    Source& source_of(const boost::asio::ip::address& key, Clock::time_point now);
    void refuse(const boost::asio::ip::address& key, std::size_t bytes, bool by_strangers,
                Clock::time_point now);

    const Options options_;
    mutable std::mutex mu_;
    std::map<boost::asio::ip::address, Source> sources_;
    // The remembered sources, heard from longest ago first.
    std::list<boost::asio::ip::address> recent_;
    Bucket strangers_;
    bool strangers_started_ = false;
    Bucket client_;
    std::optional<boost::asio::ip::address> client_key_;
    Tally tally_;
};

}  // namespace strevalix_host
