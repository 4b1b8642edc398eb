// What a stranger can take of a pool of places (connections, slots,
// handshakes): every source (an IPv4 address, an IPv6 /64: peer_key) may
// hold up to its share of places, and the pool holds at most its total.
// Whoever is at a limit still finds a place when one may be taken back:
//
// - a newcomer whose own source holds its share takes the place of its own
//   source's oldest place that may be taken (a client renewing its
//   connections pushes out its own stale ones, nobody else's);
// - a newcomer to a full pool takes a place from the source that holds the
//   most, that source's oldest place that may be taken first, but never
//   from a source that holds no more than the newcomer's own: a client's
//   connection, one of few from its address, is never given up to a crowd
//   of strangers who hold many.
//
// A place that may not be taken (a handler works on a whole request, a
// connection has not had its moment to prove itself) is passed over.
//
//   auto choice = fair_share::choose(places, from, {.total = 256, .per_source = 32},
//                                    [](const P& p) { return p.key; },
//                                    [](const P& p) { return !p.busy; });
//   if (!choice.admit) refuse(); else if (choice.take != places.end()) take_back(choice.take);
#pragma once

#include <cstddef>
#include <iterator>
#include <map>

namespace strevalix_host::fair_share {

struct Limits {
    std::size_t total = 0;
    std::size_t per_source = 0;
};

template <class Iter>
struct Choice {
    // Whether the newcomer gets a place.
    bool admit = false;
    // The place it takes back first, or the range's end when it needs none.
    Iter take;
};

// PLACES is a range of the places held, oldest first; KEY_OF(place) is the
// source a place counts under, TAKEABLE(place) whether it may be taken back.
template <class Places, class Key, class KeyOf, class Takeable>
auto choose(Places& places, const Key& newcomer, Limits limits, KeyOf key_of, Takeable takeable)
    -> Choice<decltype(std::begin(places))> {
    using Iter = decltype(std::begin(places));
    const Iter end = std::end(places);
    std::map<Key, std::size_t> held;
    std::size_t total = 0;
    for (auto it = std::begin(places); it != end; ++it) {
        ++held[key_of(*it)];
        ++total;
    }
    const auto own_it = held.find(newcomer);
    const std::size_t own = own_it == held.end() ? 0 : own_it->second;
    const auto oldest_takeable_of = [&](const Key& source) {
        for (auto it = std::begin(places); it != end; ++it) {
            if (key_of(*it) == source && takeable(*it)) return it;
        }
        return end;
    };
    if (own >= limits.per_source) {
        const Iter mine = oldest_takeable_of(newcomer);
        return {mine != end, mine};
    }
    if (total < limits.total) return {true, end};
    // The oldest takeable place of the sources that hold the most, among
    // those that hold more than the newcomer's own.
    Iter victim = end;
    std::size_t most = own;
    for (auto it = std::begin(places); it != end; ++it) {
        const std::size_t count = held[key_of(*it)];
        if (count > most && takeable(*it)) {
            most = count;
            victim = it;
        }
    }
    return {victim != end, victim};
}

}  // namespace strevalix_host::fair_share
