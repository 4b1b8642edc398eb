/*
 * Keeps the places of open connections in a mutex-guarded list; when fair_share picks one to make
 * way for a newcomer, admit() unlists it and posts the shutdown of its socket to that connection's
 * own executor. The list, `busy` and `at` change under the mutex, the socket pointer only on the
 * connection's executor, and the atomic `taken` joins the two sides. A place leaves the list once,
 * through admit() or its ticket's release(), whichever comes first.
 */
#include "http/connection_gate.hpp"

#include <boost/asio/post.hpp>

#include "util/peer_key.hpp"

namespace strevalix_host::http {

namespace asio = boost::asio;

struct ConnectionGate::Place {
    asio::ip::address key;
    asio::any_io_executor executor;
    // Under the gate's mutex: a handler works on a request of it now;
    // where it is listed.
    bool busy = false;
    std::list<std::shared_ptr<Place>>::iterator at;
    // Set once the gate took the place back / once the whole head of the
    // first request has arrived.
    std::atomic<bool> taken{false};
    std::atomic<bool> head{false};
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

}  // namespace

ConnectionGate::Watch::Watch(std::shared_ptr<Place> place, asio::ip::tcp::socket& socket,
                             Clock::time_point deadline)
    : place_(std::move(place)), timer_(socket.get_executor()) {
    place_->socket = &socket;
    // The gate may have taken the place before this watch was made; the posted shut() then found
    // no socket and did nothing, so the flag is looked at here.
    if (place_->taken) shut(*place_);
    timer_.expires_at(deadline);
    // Captures the place and not the watch: a wait that had already run out when the watch was
    // destroyed then finds a null socket and does nothing.
    timer_.async_wait([place = place_](const boost::system::error_code& ec) {
        if (!ec && !place->head) shut(*place);
    });
}

ConnectionGate::Watch::~Watch() {
    place_->socket = nullptr;
}

ConnectionGate::Ticket::~Ticket() {
    // A moved-from ticket holds null pointers and gives nothing back.
    if (gate_ && place_) gate_->release(place_);
}

std::function<void(bool)> ConnectionGate::Ticket::serving_hook() const {
    return [gate = gate_, place = place_](bool busy) {
        if (gate && place) gate->mark(*place, busy);
    };
}

std::function<void()> ConnectionGate::Ticket::head_hook() const {
    return [place = place_] {
        if (place) place->head = true;
    };
}

std::shared_ptr<ConnectionGate> ConnectionGate::create(fair_share::Limits limits) {
    return std::shared_ptr<ConnectionGate>(new ConnectionGate(limits));
}

std::optional<ConnectionGate::Ticket> ConnectionGate::admit(const asio::ip::address& addr,
                                                            asio::any_io_executor executor) {
    auto place = std::make_shared<Place>();
    place->key = peer_key(addr);
    place->executor = std::move(executor);
    std::shared_ptr<Place> taken;
    {
        std::lock_guard lock(mu_);
        const auto choice = fair_share::choose(
            places_, place->key, limits_, [](const std::shared_ptr<Place>& p) { return p->key; },
            [](const std::shared_ptr<Place>& p) { return !p->busy; });
        if (!choice.admit) return std::nullopt;
        if (choice.take != places_.end()) {
            // Copied out before forget() erases the list node that `choice.take` points at.
            taken = *choice.take;
            forget(taken);
        }
        place->at = places_.insert(places_.end(), place);
    }
    if (taken) asio::post(taken->executor, [taken] { shut(*taken); });
    return Ticket(shared_from_this(), std::move(place));
}

std::size_t ConnectionGate::open() const {
    std::lock_guard lock(mu_);
    return places_.size();
}

void ConnectionGate::forget(const std::shared_ptr<Place>& place) {
    place->taken = true;
    // `at` still names a live node: admit() picks from the list itself, and release() looks at
    // `taken` first.
    places_.erase(place->at);
}

void ConnectionGate::mark(Place& place, bool busy) {
    std::lock_guard lock(mu_);
    if (!place.taken) place.busy = busy;
}

void ConnectionGate::release(const std::shared_ptr<Place>& place) {
    std::lock_guard lock(mu_);
    if (!place->taken) forget(place);
}

}  // namespace strevalix_host::http
