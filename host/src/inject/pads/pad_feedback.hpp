// PadFeedback: what a pad manager hands its owner after servicing, and the
// clock the managers run on.
#pragma once

#include <chrono>
#include <vector>

#include "strevalix/datagram.hpp"

namespace strevalix_host::inject {

using PadClock = std::chrono::steady_clock;

// Rumble pairs that changed (pad, low, high) and feedback items, each in
// order, for the owner to forward to the client.
struct PadFeedback {
    std::vector<strevalix::RumbleDatagram> rumble;
    std::vector<strevalix::HidOutput> items;
};

}  // namespace strevalix_host::inject
