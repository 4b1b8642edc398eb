/*
 * Counts connections per client key and in total, and refuses one that would pass either bound.
 * try_enter adds to both counts and returns a ticket, whose release leads to leave, which takes
 * one from both. One mutex covers the map and the total, keeping them in step.
 */
#include "strevalix1/admission_gate.hpp"

#include <algorithm>

namespace strevalix_host::strevalix1 {

namespace {

AdmissionTicket::Key key_of(const boost::asio::ip::address& a) {
    std::array<unsigned char, 16> k{};
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        k[10] = k[11] = 0xff;
        std::copy(b.begin(), b.end(), k.begin() + 12);
        return k;
    }
    const auto v6 = a.to_v6();
    // Mapped addresses share an all-zero /64 prefix, so cutting them like other IPv6 would put
    // every such client under one count.
    if (v6.is_v4_mapped())
        return key_of(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    const auto b = v6.to_bytes();
    std::copy(b.begin(), b.begin() + 8, k.begin());  // the /64 prefix
    return k;
}

}  // namespace

AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::move(other.gate_);
        key_ = other.key_;
    }
    return *this;
}

void AdmissionTicket::release() {
    // The move leaves gate_ null, so a second release does nothing.
    if (auto gate = std::move(gate_)) gate->leave(key_);
}

std::optional<AdmissionTicket> AdmissionGate::try_enter(const boost::asio::ip::address& from) {
    const auto key = key_of(from);
    std::lock_guard lock(mu_);
    auto& here = per_address_[key];
    if (here >= kPerAddress || total_ >= kTotal) {
        // The lookup above adds a zero entry for a new address; without this, refusals would grow
        // the map.
        if (here == 0) per_address_.erase(key);
        return std::nullopt;
    }
    ++here;
    ++total_;
    return AdmissionTicket(shared_from_this(), key);
}

void AdmissionGate::leave(const AdmissionTicket::Key& key) {
    std::lock_guard lock(mu_);
    auto it = per_address_.find(key);
    if (it == per_address_.end()) return;
    if (--it->second == 0) per_address_.erase(it);
    --total_;
}

}  // namespace strevalix_host::strevalix1
