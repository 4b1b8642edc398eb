/*
 * Talks to the desktop portal over one session-bus connection, on which signals are handled as the
 * methods here process pending messages. connect() has to succeed first: it sets the connection,
 * the desktop proxy and the sender name from which request() builds its object paths.
 * create_session() then yields the handle that the two descriptor calls and close_session() take.
 * Methods that return a Result turn bus exceptions into error values, so callers need no try block
 * for them.
 */
#include "vdisplay/linux/portal_client.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace strevalix_host::vdisplay::portal {

// The generator is thread_local, so concurrent callers need no lock and each thread seeds its own.
// The number is padded to 16 hex digits, for example 255 gives strevalix_00000000000000ff, and the
// token holds only characters allowed in an object path element.
std::string fresh_token() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("strevalix_{:016x}", rng());
}

std::string response_text(std::uint32_t code) {
    switch (code) {
        case 1:
            return "the portal answered 1 (cancelled)";
        case 2:
            return "the portal answered 2 (the interaction ended some other way)";
        default:
            return fmt::format("the portal answered {}", code);
    }
}

Result<void> PortalClient::connect(const char* interface) {
    auto bus = open_session_bus();
    if (!bus) return err(std::move(bus.error()));
    conn_ = std::move(*bus);
    try {
        desktop_ = sdbus::createProxy(*conn_, kPortalBus, kPortalPath);
        // Fails unless a portal with the interface answers.
        const std::uint32_t version =
            desktop_->getProperty("version").onInterface(interface).get<std::uint32_t>();
        SX_DEBUG(target_, "portal connected", strevalix::log::kv("interface", interface),
                 strevalix::log::kv("version", version));
        // The portal puts the caller's bus name into request paths without the leading colon and
        // with underscores for dots, so ":1.42" becomes "1_42". Without this the Response
        // subscription in request() would be on the wrong path.
        std::string sender = conn_->getUniqueName();
        if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
        for (char& c : sender) {
            if (c == '.') c = '_';
        }
        sender_ = sender;
        return {};
    } catch (const sdbus::Error& e) {
        return err(bus_error(e));
    }
}

Result<sdbus::ObjectPath> PortalClient::create_session(const char* interface) {
    Options options;
    options["session_handle_token"] = sdbus::Variant(fresh_token());
    auto r = request(interface, "CreateSession", std::move(options));
    if (!r) return err(std::move(r.error()));
    if (r->code != 0) return err(response_text(r->code));
    auto it = r->results.find("session_handle");
    if (it == r->results.end()) return err("response without session_handle");
    try {
        // The handle is accepted as a plain string or as an object path; a value of another type
        // makes get() throw and ends as a bus error.
        if (it->second.containsValueOfType<std::string>()) {
            return sdbus::ObjectPath(it->second.get<std::string>());
        }
        return it->second.get<sdbus::ObjectPath>();
    } catch (const sdbus::Error& e) {
        return err(bus_error(e));
    }
}

namespace {

// sdbus-c++ copies received descriptors with a plain dup(), which drops
// close-on-exec; the host's copy must not reach children.
Result<UniqueFd> own_fd(const sdbus::UnixFd& fd, std::string_view what) {
    // The duplicate outlives the UnixFd, which closes its own descriptor when the caller's scope
    // ends. The minimum of 3 keeps the copy off stdin, stdout and stderr.
    UniqueFd own(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!own) return errf("duplicate the {}: {}", what, std::strerror(errno));
    return own;
}

}  // namespace

Result<UniqueFd> PortalClient::open_remote(const sdbus::ObjectPath& session) {
    try {
        sdbus::UnixFd fd;
        desktop_->callMethod("OpenPipeWireRemote")
            .onInterface(kScreenCast)
            .withArguments(session, Options{})
            .storeResultsTo(fd);
        return own_fd(fd, "PipeWire remote");
    } catch (const sdbus::Error& e) {
        return err(bus_error(e));
    }
}

Result<UniqueFd> PortalClient::connect_to_eis(const sdbus::ObjectPath& session) {
    try {
        sdbus::UnixFd fd;
        desktop_->callMethod("ConnectToEIS")
            .onInterface(kRemoteDesktop)
            .withArguments(session, Options{})
            .storeResultsTo(fd);
        return own_fd(fd, "EIS socket");
    } catch (const sdbus::Error& e) {
        return err(bus_error(e));
    }
}

void PortalClient::close_session(const sdbus::ObjectPath& session) {
    try {
        auto proxy = sdbus::createProxy(*conn_, kPortalBus, session);
        proxy->callMethod("Close").onInterface(kSession);
    } catch (const sdbus::Error& e) {
        SX_DEBUG(target_, "portal session close failed",
                 strevalix::log::kv("error", bus_error(e).message()));
    }
}

void PortalClient::serve_for(std::chrono::milliseconds limit) {
    try {
        // Dispatches until nothing is pending before sleeping, because messages already read into
        // the connection's queue would not make the socket readable again. What arrives during the
        // wait is handled by the next call.
        while (conn_->processPendingRequest()) {
        }
    } catch (const sdbus::Error&) {
    }
    wait_readable(limit);
}

void PortalClient::wait_readable(std::chrono::milliseconds limit) {
    auto poll_data = conn_->getEventLoopPollData();
    // Returns early on traffic, on a signal or on an error; the result is ignored because
    // request() checks its own state again after each wait.
    pollfd pfd{poll_data.fd, poll_data.events, 0};
    (void)::poll(&pfd, 1, static_cast<int>(limit.count()));
}

Result<std::vector<Stream>> response_streams(const Response& r) {
    std::vector<Stream> streams;
    // An absent entry gives an empty list, not an error, so the caller has to check for that; only
    // an entry of another type fails.
    if (auto it = r.results.find("streams"); it != r.results.end()) {
        try {
            streams = it->second.get<std::vector<Stream>>();
        } catch (const sdbus::Error& e) {
            return err(bus_error(e).context("streams of the start response"));
        }
    }
    return streams;
}

}  // namespace strevalix_host::vdisplay::portal
