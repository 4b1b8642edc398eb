/*
 * Carries datagrams between two in-process endpoints over two shared channels, one per direction,
 * each a mutex-guarded queue that can lose sends at a fixed rate.
 */
#include "strevalix/transport.hpp"

namespace strevalix {

Result<bool> LoopbackTransport::send(Datagram d) {
    const std::uint64_t a = tx_->attempts.fetch_add(1);
    // The test uses the count before this attempt, so with drop_every = 3 the attempts 0, 3 and 6
    // are lost, the very first one included. Zero turns dropping off and must be tested first,
    // because it cannot be a divisor.
    if (tx_->drop_every != 0 && a % tx_->drop_every == 0) {
        tx_->drops.fetch_add(1);
        return true;  // lost on the way, as far as the sender can tell
    }
    std::lock_guard lock(tx_->mu);
    tx_->queue.emplace_back(d.begin(), d.end());
    return true;
}

Result<std::optional<std::vector<std::uint8_t>>> LoopbackTransport::recv() {
    std::lock_guard lock(rx_->mu);
    if (rx_->queue.empty()) return std::optional<std::vector<std::uint8_t>>();
    std::vector<std::uint8_t> d = std::move(rx_->queue.front());
    rx_->queue.pop_front();
    return std::optional(std::move(d));
}

std::pair<std::unique_ptr<LoopbackTransport>, std::unique_ptr<LoopbackTransport>> loopback_pair(
    std::uint32_t drop_a, std::uint32_t drop_b) {
    auto a = std::make_shared<LoopbackChannel>();
    auto b = std::make_shared<LoopbackChannel>();
    a->drop_every = drop_a;
    b->drop_every = drop_b;
    return {std::make_unique<LoopbackTransport>(a, b), std::make_unique<LoopbackTransport>(b, a)};
}

}  // namespace strevalix
