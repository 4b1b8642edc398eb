// The thread that serves simulated devices: one io_context on a named
// thread, an accept loop on a listening socket handed over by the owner,
// and one task per admitted connection. Destroying the ServerThread stops
// the loop (also before it started waiting) and joins the thread; ending
// the io_context ends every connection still being served.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"
#include "usbip_sim/device.hpp"
#include "usbip_sim/server.hpp"
#include "util/named_thread.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::usbip {

struct ServeOptions {
    std::string thread_name = "sx-usbip";
    std::string_view log_target = kServerTarget;
    // Whether an accepted connection is served; the others are closed
    // unanswered.
    std::function<bool(const boost::asio::ip::tcp::socket&)> admit;
    // Closes the listener once a device has been imported: nobody else can
    // connect afterwards.
    bool close_after_import = false;
};

// The owner's way to stop the server thread: a stop before the loop runs
// is kept and the loop then does not start.
class StopNotice {
  public:
    void notify();
    // The loop's runtime; false when a stop came first.
    bool attach(boost::asio::io_context* io);
    void detach();

  private:
    std::mutex mutex_;
    bool stopped_ = false;
    boost::asio::io_context* io_ = nullptr;
};

class ServerThread {
  public:
    // Serves `devices` on the non-blocking listening socket `listener`.
    static Result<ServerThread> spawn(UniqueFd listener, std::vector<UsbDevice> devices,
                                      ServeOptions options);

    ServerThread(ServerThread&&) noexcept = default;
    ServerThread& operator=(ServerThread&&) noexcept;
    ~ServerThread();

  private:
    ServerThread() = default;
    void stop();
    std::shared_ptr<StopNotice> stop_;
    NamedThread thread_;
};

}  // namespace strevalix_host::usbip
