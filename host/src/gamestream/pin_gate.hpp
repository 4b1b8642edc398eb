// Where a GameStream pairing handshake waits for the PIN that the operator
// submits through the management API.
#pragma once

#include <atomic>
#include <cstdint>

namespace strevalix_host {

struct PinGate {
    // Handshakes waiting for a PIN right now (0..4).
    std::atomic<std::uint32_t> waiting{0};
};

}  // namespace strevalix_host
