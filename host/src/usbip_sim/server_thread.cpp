/*
 * Runs a USB/IP server on a thread of its own. The thread builds an io_context, adopts the
 * listening socket, accepts connections and starts a coroutine for each, all on that one thread.
 * StopNotice is the link to other threads: it lets them stop the context while it is attached and
 * remembers a stop that comes earlier. ServerThread owns both the notice and the thread, and stops
 * and joins when it is destroyed or assigned over.
 */
#include "usbip_sim/server_thread.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "strevalix/log.hpp"
#include "usbip_sim/server.hpp"

namespace strevalix_host::usbip {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using strevalix::log::kv;
constexpr auto kThreadTuple = asio::as_tuple(asio::use_awaitable);

// Takes the socket by value, so it lives in this frame for as long as the handler refers to it.
asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<UsbIpServer> server) {
    // How the connection ended is of no further interest: it is closed.
    (void)co_await handler(socket, std::move(server));
    boost::system::error_code ignored;
    socket.close(ignored);
}

asio::awaitable<void> run_server(tcp::acceptor& acceptor, std::shared_ptr<UsbIpServer> server,
                                 const ServeOptions& options) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kThreadTuple);
        // The open check also catches an accept that had already succeeded when an import closed
        // the acceptor; that late socket is dropped, which closes it.
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            SX_WARN(options.log_target, "usbip accept error", kv("error", ec.message()));
            // A lasting failure (no descriptors left) must not spin.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
            co_await pause.async_wait(kThreadTuple);
            continue;
        }
        if (options.admit && !options.admit(socket)) {
            SX_DEBUG(options.log_target, "usbip connection refused");
            continue;
        }
        // Started separately, so the next accept doesn't wait for this connection to end.
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), server), asio::detached);
    }
}

void thread_body(UniqueFd listener, std::vector<UsbDevice> devices, const ServeOptions& options,
                 const std::shared_ptr<StopNotice>& stop) {
    std::unique_ptr<asio::io_context> io;
    try {
        io = std::make_unique<asio::io_context>(1);
    } catch (const std::exception& e) {
        SX_ERROR(options.log_target, "usbip server runtime build failed", kv("error", e.what()));
        return;
    }
    // False means the stop came first; the thread then ends without serving anything.
    if (!stop->attach(io.get())) return;
    auto server = std::make_shared<UsbIpServer>(std::move(devices));
    {
        tcp::acceptor acceptor(*io);
        boost::system::error_code ec;
        acceptor.assign(tcp::v4(), listener.get(), ec);
        if (ec) {
            SX_ERROR(options.log_target, "usbip TcpListener::from_std failed",
                     kv("error", ec.message()));
        } else {
            // The acceptor owns the descriptor from here on. Without the release both owners would
            // close it.
            listener.release();
            if (options.close_after_import) {
                server->on_import = [&acceptor](const std::string&) {
                    boost::system::error_code ignored;
                    // Closing cancels the pending accept and ends run_server, while the importing
                    // connection goes on with its own socket.
                    acceptor.close(ignored);
                };
            }
            asio::co_spawn(*io, run_server(acceptor, server, options), asio::detached);
            // Returns when the context is stopped or when no work is left, as after the last
            // connection ends with the acceptor closed.
            io->run();
        }
        // The callback refers to the acceptor, which is destroyed at the end of this block, while
        // suspended connections can still hold the server.
        server->on_import = nullptr;
    }
    // Must come before the context is destroyed, or a concurrent notify could stop an object that
    // is gone. The shared mutex makes detach wait for a notify in progress.
    stop->detach();
    // Destroying the runtime ends the connections still being served.
    io.reset();
}

}  // namespace

void StopNotice::notify() {
    std::lock_guard lock(mutex_);
    // The flag stays set, so an attach that follows is refused and an early stop isn't lost.
    stopped_ = true;
    if (io_) io_->stop();
}

bool StopNotice::attach(asio::io_context* io) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    io_ = io;
    return true;
}

void StopNotice::detach() {
    std::lock_guard lock(mutex_);
    io_ = nullptr;
}

Result<ServerThread> ServerThread::spawn(UniqueFd listener, std::vector<UsbDevice> devices,
                                         ServeOptions options) {
    ServerThread t;
    t.stop_ = std::make_shared<StopNotice>();
    try {
        // Copied out because options is moved into the closure within the same call.
        auto name = options.thread_name;
        t.thread_ = NamedThread(
            std::move(name), [listener = std::make_shared<UniqueFd>(std::move(listener)),
                              devices = std::move(devices), options = std::move(options),
                              stop = t.stop_](std::stop_token) mutable {
                thread_body(std::move(*listener), std::move(devices), options, stop);
            });
    } catch (const std::exception& e) {
        return err(Error(e.what()).context("spawn usbip server thread"));
    }
    return t;
}

void ServerThread::stop() {
    // The notice must precede the join, which would otherwise wait for the server to finish by
    // itself. The pointer is null in a moved-from object. Call this from another thread, as a
    // thread can't wait for its own end.
    if (stop_) stop_->notify();
    thread_.join();
}

ServerThread& ServerThread::operator=(ServerThread&& other) noexcept {
    if (this != &other) {
        // The server held so far is ended before its members are replaced, so this assignment can
        // block.
        stop();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

ServerThread::~ServerThread() {
    stop();
}

}  // namespace strevalix_host::usbip
