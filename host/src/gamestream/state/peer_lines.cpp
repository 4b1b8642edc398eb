#include "gamestream/state/peer_lines.hpp"

#include <mutex>

namespace strevalix_host {

namespace {

boost::asio::ip::address plain(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

bool is_launching_client(AppState& app, const boost::asio::ip::address& peer) {
    std::lock_guard lock(app.launch_session.mutex);
    const auto& launch = app.launch_session.value;
    return launch && launch->client_ip && plain(*launch->client_ip) == plain(peer);
}

}  // namespace

bool peer_line(AppState& app, const boost::asio::ip::address& peer, bool paired,
               std::string_view target) {
    if (paired || is_launching_client(app, peer)) return true;
    return app.stranger_lines.admit(peer, target);
}

}  // namespace strevalix_host
