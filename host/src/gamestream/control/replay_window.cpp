#include "gamestream/control/replay_window.hpp"

namespace strevalix_host::control {

bool ReplayWindow::fresh(std::uint32_t seq) const {
    if (!any_ || seq > highest_) return true;
    const std::uint32_t behind = highest_ - seq;
    if (behind >= kSize) return false;
    return (seen_ >> behind & 1u) == 0;
}

void ReplayWindow::accept(std::uint32_t seq) {
    if (!any_) {
        any_ = true;
        highest_ = seq;
        seen_ = 1;
        return;
    }
    if (seq > highest_) {
        const std::uint32_t ahead = seq - highest_;
        seen_ = ahead >= kSize ? 0 : seen_ << ahead;
        seen_ |= 1;
        highest_ = seq;
        return;
    }
    const std::uint32_t behind = highest_ - seq;
    if (behind < kSize) seen_ |= std::uint64_t{1} << behind;
}

}  // namespace strevalix_host::control
