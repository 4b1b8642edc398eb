/*
 * Decides for each peer whether one more log line may be written, and warns about the dropped ones
 * at doubling counts. `admit` turns the peer into its key, finds or makes that key's allowance
 * under `mu_`, refills it by the time passed and takes one line from it. New addresses that find
 * the map full share one allowance, so memory stays bounded.
 */
#include "util/log_throttle.hpp"

#include <algorithm>
#include <optional>

#include "strevalix/log.hpp"
#include "util/peer_key.hpp"

namespace strevalix_host {

namespace asio = boost::asio;

// Under `mu_`.
PeerLineLimit::Allowance& PeerLineLimit::allowance_of(const asio::ip::address& key,
                                                      Clock::time_point now) {
    const auto fresh = [&] {
        return Allowance{static_cast<double>(options_.burst), now, DoublingCount{}};
    };
    auto it = by_address_.find(key);
    if (it != by_address_.end()) {
        // An address silent for `forget_after` starts over with a full burst and a drop count of
        // zero, so its next dropped line is reported as the 1st again.
        if (now - it->second.seen >= options_.forget_after) it->second = fresh();
        return it->second;
    }
    if (by_address_.size() >= options_.max_addresses) {
        std::erase_if(by_address_, [&](const auto& entry) {
            return now - entry.second.seen >= options_.forget_after;
        });
    }
    // Every address past the bound shares the allowance of the unspecified one.
    const asio::ip::address shared;
    const auto& where = by_address_.size() < options_.max_addresses ? key : shared;
    // An existing shared allowance is left as it is; adding it to a full map makes `max_addresses`
    // + 1 entries, the most there can be.
    return by_address_.try_emplace(where, fresh()).first->second;
}

bool PeerLineLimit::admit(const asio::ip::address& peer, std::string_view target,
                          Clock::time_point now) {
    const auto key = peer_key(peer);
    std::optional<std::uint64_t> report;
    {
        std::lock_guard lock(mu_);
        Allowance& mine = allowance_of(key, now);
        const std::chrono::duration<double> since = now - mine.seen;
        // With a burst of 10 and 2 lines per second, 0.5 left becomes 6.5 after three seconds. A
        // `now` older than `seen`, as when threads reach the lock out of order, adds nothing.
        mine.lines = std::min(
            static_cast<double>(options_.burst),
            mine.lines + std::max(0.0, since.count()) * static_cast<double>(options_.per_second));
        mine.seen = std::max(mine.seen, now);
        if (mine.lines >= 1.0) {
            mine.lines -= 1.0;
            return true;
        }
        if (mine.dropped.next()) report = mine.dropped.count();
    }
    if (report) {
        SX_WARN(target, "log lines suppressed", strevalix::log::kv("peer", key.to_string()),
                strevalix::log::kv("suppressed", *report));
    }
    return false;
}

std::size_t PeerLineLimit::remembered() const {
    std::lock_guard lock(mu_);
    return by_address_.size();
}

}  // namespace strevalix_host
