/*
 * Keeps a mutex-guarded list of admitted connections. A connection is admitted under a number,
 * marked busy once its request is complete, and released by that number; being busy is what
 * protects it from giving way to a newcomer. Numbers are not reused, so a stale one matches
 * nothing.
 */
#include "gamestream/rtsp/connection_slots.hpp"

#include <algorithm>

#include "util/peer_key.hpp"

namespace strevalix_host::rtsp {

ConnectionSlots::Admission ConnectionSlots::admit(const boost::asio::ip::address& from) {
    const auto source = peer_key(from);
    std::lock_guard lock(mu_);
    const auto choice = fair_share::choose(
        places_, source, limits_, [](const Place& p) { return p.source; },
        [](const Place& p) { return !p.busy; });
    if (!choice.admit) return {};
    Admission out;
    if (choice.take != places_.end()) {
        out.taken = choice.take->id;
        // Erased before the append below, which could invalidate the iterator; erasing also keeps
        // the rest in order of age.
        places_.erase(choice.take);
    }
    out.place = next_++;
    places_.push_back({*out.place, source});
    return out;
}

bool ConnectionSlots::start_work(std::uint64_t place) {
    std::lock_guard lock(mu_);
    const auto it = std::find_if(places_.begin(), places_.end(),
                                 [place](const Place& p) { return p.id == place; });
    if (it == places_.end()) return false;
    it->busy = true;
    return true;
}

void ConnectionSlots::release(std::uint64_t place) {
    std::lock_guard lock(mu_);
    std::erase_if(places_, [place](const Place& p) { return p.id == place; });
}

std::size_t ConnectionSlots::held() const {
    std::lock_guard lock(mu_);
    return places_.size();
}

}  // namespace strevalix_host::rtsp
