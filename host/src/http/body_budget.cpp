/*
 * Counts the request body bytes that connections hold against two limits, the listener's total and
 * one address's share. A connection charges through its Account, which remembers its own part and
 * passes each change on to the shared BodyBudget, where one mutex keeps the total and the
 * per-address map in step. Destroying an Account returns whatever it still holds.
 */
#include "http/body_budget.hpp"

#include <algorithm>
#include <utility>

#include "util/peer_key.hpp"

namespace strevalix_host::http {

namespace asio = boost::asio;

BodyBudget::Account::Account(Account&& o) noexcept
    : budget_(std::move(o.budget_)), key_(o.key_), held_(std::exchange(o.held_, 0)) {}

BodyBudget::Account& BodyBudget::Account::operator=(Account&& o) noexcept {
    if (this != &o) {
        // The old charge goes back under the old key before both are overwritten.
        if (budget_) budget_->give(key_, held_);
        budget_ = std::move(o.budget_);
        key_ = o.key_;
        held_ = std::exchange(o.held_, 0);
    }
    return *this;
}

BodyBudget::Account::~Account() {
    if (budget_) budget_->give(key_, held_);
}

bool BodyBudget::Account::take(std::size_t bytes) {
    // Without a budget everything is granted and nothing recorded, so held_ stays 0.
    if (!budget_) return true;
    if (!budget_->take(key_, bytes)) return false;
    held_ += bytes;
    return true;
}

void BodyBudget::Account::give(std::size_t bytes) {
    // Capped, so that one account cannot return bytes another still holds.
    bytes = std::min(bytes, held_);
    held_ -= bytes;
    if (budget_) budget_->give(key_, bytes);
}

bool BodyBudget::Account::spent() const {
    return budget_ && budget_->spent(key_);
}

std::shared_ptr<BodyBudget> BodyBudget::create(std::size_t total, std::size_t per_address) {
    return std::shared_ptr<BodyBudget>(new BodyBudget(total, per_address));
}

// serve_h1 charges a chunked body the full max_body, so a smaller budget would refuse every one.
std::shared_ptr<BodyBudget> BodyBudget::create(const Limits& limits) {
    return create(std::max(limits.server_body_budget, limits.max_body),
                  std::max(limits.address_body_budget, limits.max_body));
}

asio::ip::address BodyBudget::key(const asio::ip::address& peer) {
    return peer_key(peer);
}

BodyBudget::Account BodyBudget::account(const asio::ip::address& peer) {
    return Account(shared_from_this(), key(peer));
}

std::size_t BodyBudget::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

bool BodyBudget::take(const asio::ip::address& key, std::size_t bytes) {
    std::lock_guard lock(mu_);
    auto& mine = by_address_[key];
    // With per_address_ at 100 and 60 held, 40 more fit and 41 are refused.
    if (held_ + bytes > total_ || mine + bytes > per_address_) {
        // The lookup above adds a zero entry for a new address; a refusal must not leave it in the
        // map.
        if (mine == 0) by_address_.erase(key);
        return false;
    }
    held_ += bytes;
    mine += bytes;
    return true;
}

void BodyBudget::give(const asio::ip::address& key, std::size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mu_);
    held_ -= std::min(held_, bytes);
    const auto it = by_address_.find(key);
    if (it == by_address_.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) by_address_.erase(it);
}

bool BodyBudget::spent(const asio::ip::address& key) const {
    std::lock_guard lock(mu_);
    if (held_ >= total_) return true;
    const auto it = by_address_.find(key);
    return it != by_address_.end() && it->second >= per_address_;
}

}  // namespace strevalix_host::http
