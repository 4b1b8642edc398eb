/*
 * Decides whether a log line from a peer may be written, using buckets of lines and bytes that
 * refill with time. Proven lines pass uncounted, client lines draw on one client share, new waits
 * on the share of all strangers, and the rest on both their source's share and the strangers' one.
 * Refusals are counted per source and in a running tally, which take_tally hands out and resets.
 * One mutex guards all of this state.
 */
#include "util/log_budget.hpp"

#include <algorithm>
#include <iterator>

#include "util/peer_key.hpp"

namespace strevalix_host {

namespace {

namespace ip = boost::asio::ip;
using Clock = LogBudget::Clock;

using Bucket = LogBudget::Bucket;

Bucket full(const LogBudget::Share& share, Clock::time_point now) {
    return Bucket{share.lines.burst, share.bytes.burst, now};
}

// With a burst of 10 and 2 lines per second, a bucket at 3 holds 8 after 2.5 seconds and stops at
// 10 after 5. A `now` earlier than the last refill adds nothing and does not move `at` back, so no
// span is credited twice.
void refill(Bucket& b, const LogBudget::Share& share, Clock::time_point now) {
    const double since = std::max(0.0, std::chrono::duration<double>(now - b.at).count());
    b.lines = std::min(share.lines.burst, b.lines + since * share.lines.per_second);
    b.bytes = std::min(share.bytes.burst, b.bytes + since * share.bytes.per_second);
    b.at = std::max(b.at, now);
}

// A line longer than the share's whole burst passes once the share is
// full, and leaves it in debt.
bool holds(const Bucket& b, const LogBudget::Share& share, std::size_t bytes) {
    return b.lines >= 1.0 && b.bytes >= std::min(static_cast<double>(bytes), share.bytes.burst);
}

// Bytes may go below zero: with a burst of 1,000, a 1,500-byte line leaves -500, which refilling
// must pay off before another line passes.
void charge(Bucket& b, std::size_t bytes) {
    b.lines -= 1.0;
    b.bytes -= static_cast<double>(bytes);
}

}  // namespace

// Under `mu_`.
LogBudget::Source& LogBudget::source_of(const ip::address& key, Clock::time_point now) {
    // `recent_` runs from the least to the most recently used key. Splicing moves the node without
    // invalidating the iterator the source keeps.
    if (auto it = sources_.find(key); it != sources_.end()) {
        recent_.splice(recent_.end(), recent_, it->second.recent);
        return it->second;
    }
    // The evicted source loses its bucket and its refusal count, though the tally's totals keep
    // its lines.
    if (sources_.size() >= options_.max_sources && !recent_.empty()) {
        sources_.erase(recent_.front());
        recent_.pop_front();
    }
    recent_.push_back(key);
    Source& fresh = sources_[key];
    fresh.share = full(options_.per_source, now);
    fresh.recent = std::prev(recent_.end());
    return fresh;
}

// Under `mu_`.
void LogBudget::refuse(const ip::address& key, std::size_t bytes, bool by_strangers,
                       Clock::time_point now) {
    Source& source = source_of(key, now);
    // A count of zero means the first refusal since the last tally, so repeats do not raise the
    // number of sources.
    if (source.refused++ == 0) ++tally_.sources;
    ++tally_.lines;
    tally_.bytes += bytes;
    if (by_strangers) ++tally_.by_strangers_share;
}

bool LogBudget::admit(const ip::address& peer, Kind kind, std::size_t bytes,
                      Clock::time_point now) {
    if (kind == Kind::Proven) return true;
    const ip::address key = peer_key(peer);
    std::lock_guard lock(mu_);
    if (kind == Kind::Client) {
        // Only one client key is remembered; a different one replaces it and starts with a full
        // share.
        if (client_key_ != key) {
            client_key_ = key;
            client_ = full(options_.client, now);
        }
        refill(client_, options_.client, now);
        if (!holds(client_, options_.client, bytes)) {
            refuse(key, bytes, false, now);
            return false;
        }
        charge(client_, bytes);
        return true;
    }
    if (!strangers_started_) {
        strangers_ = full(options_.strangers, now);
        strangers_started_ = true;
    }
    refill(strangers_, options_.strangers, now);
    const bool strangers_hold = holds(strangers_, options_.strangers, bytes);
    // A new wait is not held to its source's own share, and enters the source table only when it
    // is refused.
    if (kind == Kind::NewWait) {
        if (!strangers_hold) {
            refuse(key, bytes, true, now);
            return false;
        }
        charge(strangers_, bytes);
        return true;
    }
    Source& source = source_of(key, now);
    refill(source.share, options_.per_source, now);
    // Both shares must hold before either is charged, so a source that has used up its own share
    // takes nothing from the other strangers. The refusal is put down to the strangers' share only
    // when the source's own would have sufficed.
    if (!holds(source.share, options_.per_source, bytes) || !strangers_hold) {
        refuse(key, bytes, holds(source.share, options_.per_source, bytes), now);
        return false;
    }
    charge(source.share, bytes);
    charge(strangers_, bytes);
    return true;
}

std::optional<LogBudget::Tally> LogBudget::take_tally() {
    std::lock_guard lock(mu_);
    if (tally_.lines == 0) return std::nullopt;
    Tally out = std::exchange(tally_, Tally{});
    std::vector<std::pair<ip::address, std::uint64_t>> refused;
    for (auto& [key, source] : sources_) {
        if (source.refused == 0) continue;
        // Resetting the count lets this source be counted afresh in the next tally.
        refused.emplace_back(key, std::exchange(source.refused, 0));
    }
    // Only the sources with the most refusals are sorted and kept, at most kMostListed.
    const auto most = std::min(refused.size(), kMostListed);
    std::partial_sort(refused.begin(), refused.begin() + static_cast<std::ptrdiff_t>(most),
                      refused.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
    refused.resize(most);
    out.most = std::move(refused);
    return out;
}

std::size_t LogBudget::remembered() const {
    std::lock_guard lock(mu_);
    return sources_.size();
}

}  // namespace strevalix_host
