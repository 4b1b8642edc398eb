#include "gamestream/control/replay_window.hpp"

namespace strevalix_host::control {

bool ReplayWindow::seen(std::uint32_t seq) const {
    const std::uint32_t at = seq % kSize;
    return (bits_[at / 64] >> (at % 64) & 1u) != 0;
}

void ReplayWindow::mark(std::uint32_t seq, bool taken) {
    const std::uint32_t at = seq % kSize;
    const std::uint64_t bit = std::uint64_t{1} << (at % 64);
    if (taken) {
        bits_[at / 64] |= bit;
    } else {
        bits_[at / 64] &= ~bit;
    }
}

bool ReplayWindow::fresh(std::uint32_t seq) const {
    if (!any_ || seq > highest_) return true;
    if (highest_ - seq >= kSize) return false;
    return !seen(seq);
}

void ReplayWindow::accept(std::uint32_t seq) {
    if (!any_ || (seq > highest_ && seq - highest_ >= kSize)) {
        // The first number, or a jump past the whole window: nothing behind
        // it was taken.
        bits_.fill(0);
        any_ = true;
        highest_ = seq;
    } else if (seq > highest_) {
        // The numbers passed over enter the window untaken.
        for (std::uint32_t n = highest_ + 1; n != seq; ++n) mark(n, false);
        highest_ = seq;
    } else if (highest_ - seq >= kSize) {
        return;
    }
    mark(seq, true);
}

void ReplayWindow::reset() {
    any_ = false;
    highest_ = 0;
    bits_.fill(0);
}

}  // namespace strevalix_host::control
