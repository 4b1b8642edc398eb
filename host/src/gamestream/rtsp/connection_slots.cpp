#include "gamestream/rtsp/connection_slots.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace strevalix_host::rtsp {

ConnectionSlots::Admission ConnectionSlots::admit(
    int fd, const boost::asio::ip::address& from,
    const std::optional<boost::asio::ip::address>& launching) {
    std::lock_guard lock(mu_);
    const auto same = [&](const Slot& s) { return s.from == from; };
    if (static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), same)) >=
        MAX_CONNECTIONS_PER_ADDRESS) {
        return {};
    }
    Admission out;
    if (slots_.size() >= total_) {
        if (!launching || from != *launching) return {};
        const auto stranger = std::find_if(slots_.begin(), slots_.end(),
                                           [&](const Slot& s) { return s.from != *launching; });
        if (stranger == slots_.end()) return {};
        ::shutdown(stranger->fd, SHUT_RDWR);
        out.evicted = stranger->from;
        slots_.erase(stranger);
    }
    out.slot = next_++;
    slots_.push_back({*out.slot, from, fd});
    return out;
}

void ConnectionSlots::release(std::uint64_t slot) {
    std::lock_guard lock(mu_);
    std::erase_if(slots_, [slot](const Slot& s) { return s.id == slot; });
}

std::size_t ConnectionSlots::held() const {
    std::lock_guard lock(mu_);
    return slots_.size();
}

}  // namespace strevalix_host::rtsp
