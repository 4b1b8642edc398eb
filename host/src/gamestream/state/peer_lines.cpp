/*
 * Sorts log lines by what the peer behind them has proved and hands them to the peer log's budget.
 * line_kind makes the choice for both entry points: write_peer_line writes the line itself,
 * peer_line only asks for admission. The launch session is read under its own lock, released
 * before the log is called.
 */
#include "gamestream/state/peer_lines.hpp"

#include <mutex>

namespace strevalix_host {

namespace {

namespace ip = boost::asio::ip;

// Turns the IPv4-mapped form ::ffff:a.b.c.d into a.b.c.d, so that one client compares equal
// whichever form a socket reports.
ip::address plain(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

bool is_launching_client(AppState& app, const ip::address& peer) {
    std::lock_guard lock(app.launch_session.mutex);
    const auto& launch = app.launch_session.value;
    return launch && launch->client_ip && plain(*launch->client_ip) == plain(peer);
}

}  // namespace

bool launch_sealed(AppState& app) {
    std::lock_guard lock(app.launch_session.mutex);
    const auto& launch = app.launch_session.value;
    return launch && launch->sealed_rtsp;
}

// The order decides: proof outranks a new wait, and both outrank the address test, which is
// reached only when neither flag is set.
LogBudget::Kind line_kind(AppState& app, const PeerLine& from) {
    if (from.proven) return LogBudget::Kind::Proven;
    if (from.new_wait) return LogBudget::Kind::NewWait;
    if (is_launching_client(app, from.peer)) return LogBudget::Kind::Client;
    return LogBudget::Kind::Stranger;
}

bool write_peer_line(AppState& app, const PeerLine& from, strevalix::log::Level level,
                     std::string_view target, std::string_view message,
                     std::initializer_list<strevalix::log::Field> fields) {
    return app.peer_log->write(from.peer, line_kind(app, from), level, target, message, fields);
}

// new_wait stays false here, so a line admitted this way is never weighed as NewWait.
bool peer_line(AppState& app, const ip::address& peer, bool paired, std::string_view /*target*/) {
    return app.peer_log->admit(peer, line_kind(app, PeerLine{peer, paired}));
}

}  // namespace strevalix_host
