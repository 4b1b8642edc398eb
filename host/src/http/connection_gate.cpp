#include "http/connection_gate.hpp"

namespace strevalix_host::http {

ConnectionGate::Ticket::~Ticket() {
    if (gate_) gate_->release(addr_);
}

std::shared_ptr<ConnectionGate> ConnectionGate::create(std::size_t max_total,
                                                       std::size_t max_per_address) {
    return std::shared_ptr<ConnectionGate>(new ConnectionGate(max_total, max_per_address));
}

std::optional<ConnectionGate::Ticket> ConnectionGate::admit(const boost::asio::ip::address& addr) {
    // An IPv4 peer reached through an IPv6 socket counts as itself.
    boost::asio::ip::address key = addr;
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        key = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
    std::lock_guard lock(mu_);
    auto& mine = per_address_[key];
    if (total_ >= max_total_ || mine >= max_per_address_) {
        if (mine == 0) per_address_.erase(key);
        return std::nullopt;
    }
    ++total_;
    ++mine;
    return Ticket(shared_from_this(), key);
}

std::size_t ConnectionGate::open() const {
    std::lock_guard lock(mu_);
    return total_;
}

void ConnectionGate::release(const boost::asio::ip::address& addr) {
    std::lock_guard lock(mu_);
    --total_;
    const auto it = per_address_.find(addr);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

}  // namespace strevalix_host::http
