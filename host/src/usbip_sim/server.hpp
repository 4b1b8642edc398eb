// Serving simulated devices over USB/IP: the server's two collections (the
// devices that can be imported, the devices a connection imported) and the
// connection loop that answers one request after another.
//
// Every connection of a server runs on one single-threaded executor (the
// server's io_context). The collections hold shared devices and change only
// between suspension points, so a request being served (also while it waits
// for a polling period) keeps its device however other connections import
// or release theirs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"
#include "usbip_sim/device.hpp"

namespace strevalix_host::usbip {

inline constexpr std::string_view kServerTarget = "usbip_sim";

class UsbIpServer {
  public:
    explicit UsbIpServer(std::vector<UsbDevice> available);

    // Called after each successful import, on the server's executor.
    std::function<void(const std::string& bus_id)> on_import;

    // Devices offered by OP_REP_DEVLIST, in order.
    std::vector<std::shared_ptr<const UsbDevice>> available;
    // Devices imported by a connection, by bus id.
    std::map<std::string, std::shared_ptr<const UsbDevice>> imported;

    // Moves the device with exactly this bus id from the available list to
    // the imported map; nothing when there is none.
    std::shared_ptr<const UsbDevice> import(const std::string& bus_id);
    // Moves an imported device back to the end of the available list.
    void release(const std::string& bus_id);
};

// Serves one connection until it ends: success when the peer closed it (at
// a message boundary or inside a message), else the error that ended it. A
// device the connection imported is back in the available list either way.
boost::asio::awaitable<Result<>> handler(boost::asio::ip::tcp::socket& socket,
                                         std::shared_ptr<UsbIpServer> server);

}  // namespace strevalix_host::usbip
