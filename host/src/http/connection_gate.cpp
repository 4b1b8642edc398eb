#include "http/connection_gate.hpp"

#include <boost/asio/post.hpp>

namespace strevalix_host::http {

namespace asio = boost::asio;

struct ConnectionGate::Place {
    asio::ip::address key;
    asio::any_io_executor executor;
    // Under the gate's mutex: answering a request now; has answered one;
    // since when it waits (for its first request or its next one); where it
    // is listed.
    bool busy = false;
    bool answered = false;
    Clock::time_point since;
    std::list<std::shared_ptr<Place>>::iterator at;
    // Set once the gate took the place back / once a request began.
    std::atomic<bool> taken{false};
    std::atomic<bool> began{false};
    // The watched socket; on the connection's executor only.
    asio::ip::tcp::socket* socket = nullptr;
};

namespace {

// On the connection's executor.
void shut(ConnectionGate::Place& place) {
    if (!place.socket) return;
    boost::system::error_code ec;
    place.socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    place.socket->cancel(ec);
}

asio::ip::address key_of(const asio::ip::address& addr) {
    // An IPv4 peer reached through an IPv6 socket counts as itself.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr;
}

}  // namespace

ConnectionGate::Watch::Watch(std::shared_ptr<Place> place, asio::ip::tcp::socket& socket,
                             Clock::time_point deadline)
    : place_(std::move(place)), timer_(socket.get_executor()) {
    place_->socket = &socket;
    if (place_->taken) shut(*place_);
    timer_.expires_at(deadline);
    timer_.async_wait([place = place_](const boost::system::error_code& ec) {
        if (!ec && !place->began) shut(*place);
    });
}

ConnectionGate::Watch::~Watch() {
    place_->socket = nullptr;
}

ConnectionGate::Ticket::~Ticket() {
    if (gate_ && place_) gate_->release(place_);
}

std::function<void(bool)> ConnectionGate::Ticket::serving_hook() const {
    return [gate = gate_, place = place_](bool busy) {
        if (gate && place) gate->mark(*place, busy);
    };
}

std::shared_ptr<ConnectionGate> ConnectionGate::create(std::size_t max_total,
                                                       std::size_t max_per_address) {
    return std::shared_ptr<ConnectionGate>(new ConnectionGate(max_total, max_per_address));
}

std::optional<ConnectionGate::Ticket> ConnectionGate::admit(const asio::ip::address& addr,
                                                            asio::any_io_executor executor) {
    const asio::ip::address key = key_of(addr);
    std::shared_ptr<Place> taken;
    auto place = std::make_shared<Place>();
    {
        std::lock_guard lock(mu_);
        const auto mine = per_address_.find(key);
        const bool address_full =
            (mine == per_address_.end() ? 0 : mine->second) >= max_per_address_;
        if (address_full || total_ >= max_total_) {
            taken = victim(address_full ? &key : nullptr);
            if (!taken) return std::nullopt;
            forget(taken);
        }
        place->key = key;
        place->executor = std::move(executor);
        place->since = Clock::now();
        ++total_;
        ++per_address_[key];
        place->at = places_.insert(places_.end(), place);
    }
    if (taken) asio::post(taken->executor, [taken] { shut(*taken); });
    return Ticket(shared_from_this(), std::move(place));
}

std::size_t ConnectionGate::open() const {
    std::lock_guard lock(mu_);
    return total_;
}

std::shared_ptr<ConnectionGate::Place> ConnectionGate::victim(const asio::ip::address* key) const {
    std::shared_ptr<Place> best;
    for (const auto& p : places_) {
        if (p->busy || (key && p->key != *key)) continue;
        // Never answered before answered; then the longest wait.
        if (!best || std::pair(p->answered, p->since) < std::pair(best->answered, best->since))
            best = p;
    }
    return best;
}

void ConnectionGate::forget(const std::shared_ptr<Place>& place) {
    place->taken = true;
    --total_;
    const auto it = per_address_.find(place->key);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
    places_.erase(place->at);
}

void ConnectionGate::mark(Place& place, bool busy) {
    std::lock_guard lock(mu_);
    if (place.taken) return;
    if (busy) {
        place.began = true;
    } else if (place.busy) {
        place.answered = true;
        place.since = Clock::now();
    }
    place.busy = busy;
}

void ConnectionGate::release(const std::shared_ptr<Place>& place) {
    std::lock_guard lock(mu_);
    if (!place->taken) forget(place);
}

}  // namespace strevalix_host::http
