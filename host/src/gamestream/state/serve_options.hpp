// What the `serve` command hands to the orchestrator and on to the
// management API.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace strevalix_host {

struct ServeOptions {
    // Management bearer token; always set once `serve` has settled it.
    std::optional<std::string> mgmt_token;
    // Address of the management HTTPS listener.
    boost::asio::ip::tcp::endpoint mgmt_bind;
};

}  // namespace strevalix_host
