#include "gamestream/rtsp/connection_slots.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace strevalix_host::rtsp {

namespace {

// Bytes the peer sent that the connection has not read yet: a client's
// request that came at once, before its thread got to it.
bool has_unread(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

ConnectionSlots::Iter ConnectionSlots::claim_for_launching(const boost::asio::ip::address& from,
                                                           std::size_t same) {
    if (same >= MAX_CONNECTIONS_PER_ADDRESS) {
        return std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) {
            return s.from == from && !s.completed && !has_unread(s.fd);
        });
    }
    return std::find_if(slots_.begin(), slots_.end(),
                        [&](const Slot& s) { return s.from != from; });
}

ConnectionSlots::Admission ConnectionSlots::admit(
    int fd, const boost::asio::ip::address& from,
    const std::optional<boost::asio::ip::address>& launching) {
    std::lock_guard lock(mu_);
    const auto same = static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.from == from; }));
    Admission out;
    if (same >= MAX_CONNECTIONS_PER_ADDRESS || slots_.size() >= total_) {
        if (!launching || from != *launching) return {};
        const auto victim = claim_for_launching(from, same);
        if (victim == slots_.end()) return {};
        ::shutdown(victim->fd, SHUT_RD);
        out.evicted = victim->from;
        slots_.erase(victim);
    }
    out.slot = next_++;
    slots_.push_back({*out.slot, from, fd});
    return out;
}

void ConnectionSlots::complete(std::uint64_t slot) {
    std::lock_guard lock(mu_);
    for (auto& s : slots_) {
        if (s.id == slot) s.completed = true;
    }
}

bool ConnectionSlots::holds(std::uint64_t slot) const {
    std::lock_guard lock(mu_);
    return std::any_of(slots_.begin(), slots_.end(),
                       [slot](const Slot& s) { return s.id == slot; });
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
