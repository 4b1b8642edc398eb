// The D-Bus sources of an EIS socket: Mutter's RemoteDesktop API and the
// RemoteDesktop portal.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "inject/ei/log_target.hpp"
#include "inject/ei/sources.hpp"
#include "strevalix/log.hpp"
#include "vdisplay/linux/portal_client.hpp"
#include "vdisplay/linux/session_bus.hpp"

namespace strevalix_host::inject::ei {
namespace {

using strevalix::log::kv;
using vdisplay::bus_error;

// Obtains a connected EIS socket together with the objects that must outlive it. Both D-Bus routes
// follow the same order: reach the service, create a session, start it, then ask for the socket.
// They collect the long-lived objects in a shared holder, which leaves through the result as an
// untyped keep-alive pointer. An early return drops that holder, and with it the bus connection,
// and the error carries a phrase naming the failed step. connect_source picks the route; a relay
// or handed-in socket has nothing to keep alive.
constexpr const char* kMutterBus = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kMutterPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kMutterSession = "org.gnome.Mutter.RemoteDesktop.Session";

// What keeps a Mutter remote-desktop session alive: our bus connection and
// the session's proxy (Mutter ends the session when its creator leaves the
// bus).
struct MutterKeepAlive {
    // The proxy works through a reference to this connection. Members are destroyed in reverse
    // order, so declaring the connection first lets the proxy go before it; swapping the two would
    // leave the proxy with a dangling reference.
    std::unique_ptr<sdbus::IConnection> bus;
    std::unique_ptr<sdbus::IProxy> session;
};

// The time left before DEADLINE, at least 1 ms, as a D-Bus call timeout.
std::chrono::microseconds left(Clock::time_point deadline) {
    // Once the deadline has passed the difference is negative: 3 ms late gives -3000 µs, which is
    // raised to 1000 µs. The floor also avoids zero, which sd-bus reads as its default timeout
    // rather than as no time at all. A call made after the deadline therefore still runs, but only
    // briefly.
    const auto d = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    return std::max(d, std::chrono::microseconds(1000));
}

Error with_context(Error e, std::string phrase) {
    return std::move(e).context(std::move(phrase));
}

}  // namespace

// The calls share one deadline, so each step gets only what the earlier ones left over. sdbus-c++
// reports failures by throwing; each step has its own try block so that the returned error can
// name it.
Result<EisConnection> connect_mutter(Clock::time_point deadline) {
    auto keep = std::make_shared<MutterKeepAlive>();
    auto bus = vdisplay::open_session_bus();
    if (!bus) {
        return err(
            with_context(std::move(bus.error()), "connect session D-Bus (Mutter RemoteDesktop)"));
    }
    // The holder owns the connection before any proxy refers to it. The top proxy is a later
    // local, so every return path destroys it ahead of the holder.
    keep->bus = std::move(*bus);
    std::unique_ptr<sdbus::IProxy> top;
    try {
        top = sdbus::createProxy(*keep->bus, kMutterBus, kMutterPath);
    } catch (const sdbus::Error& e) {
        return err(
            with_context(bus_error(e), "Mutter RemoteDesktop proxy (is gnome-shell running?)"));
    }
    sdbus::ObjectPath session_path;
    try {
        // The service's bus name is also the name of its main interface, so one constant serves
        // for both. The reply is the object path of the new session, on which the remaining calls
        // are made.
        top->callMethod("CreateSession")
            .onInterface(kMutterBus)
            .withTimeout(left(deadline))
            .storeResultsTo(session_path);
    } catch (const sdbus::Error& e) {
        return err(with_context(bus_error(e), "Mutter RemoteDesktop.CreateSession"));
    }
    try {
        keep->session = sdbus::createProxy(*keep->bus, kMutterBus, session_path);
    } catch (const sdbus::Error& e) {
        return err(with_context(bus_error(e), "Mutter RemoteDesktop.Session proxy"));
    }
    try {
        // Without storeResultsTo, sdbus-c++ sends the call when the temporary invoker is destroyed
        // at the end of this statement. A failure is thrown from there and still lands in this try
        // block.
        keep->session->callMethod("Start").onInterface(kMutterSession).withTimeout(left(deadline));
    } catch (const sdbus::Error& e) {
        return err(with_context(bus_error(e), "Mutter RemoteDesktop.Session.Start"));
    }
    UniqueFd socket;
    try {
        sdbus::UnixFd fd;
        keep->session->callMethod("ConnectToEIS")
            .onInterface(kMutterSession)
            .withTimeout(left(deadline))
            .withArguments(std::map<std::string, sdbus::Variant>{})
            .storeResultsTo(fd);
        // The received descriptor belongs to fd, which closes it at the end of the block, so the
        // socket has to be a duplicate. The minimum of 3 keeps it off the standard streams, and
        // close-on-exec keeps it out of child programs.
        socket.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
        if (!socket) {
            return errf("Mutter RemoteDesktop.Session.ConnectToEIS: duplicate the EIS socket: {}",
                        std::strerror(errno));
        }
    } catch (const sdbus::Error& e) {
        return err(with_context(bus_error(e), "Mutter RemoteDesktop.Session.ConnectToEIS"));
    }
    SX_INFO(kLogTarget,
            "libei: connected to Mutter's direct RemoteDesktop EIS (no portal approval)");
    // Converting to shared_ptr<void> keeps the original deleter, so dropping the last copy still
    // destroys the session proxy and then the bus connection.
    return EisConnection{std::move(socket), keep};
}

namespace {

// What keeps a portal remote-desktop session alive: the portal client (its
// bus connection) and the session's handle.
struct PortalKeepAlive {
    std::unique_ptr<vdisplay::portal::PortalClient> client;
    sdbus::ObjectPath session;
};

// Serves only the log line. A missing entry, or one of another type (get throws), yields 0, so 0
// does not prove that nothing was granted.
std::uint32_t granted_devices(const vdisplay::portal::Response& r) {
    auto it = r.results.find("devices");
    if (it == r.results.end()) return 0;
    try {
        return it->second.get<std::uint32_t>();
    } catch (const sdbus::Error&) {
        return 0;
    }
}

}  // namespace

Result<EisConnection> connect_portal(Clock::time_point deadline) {
    namespace portal = vdisplay::portal;
    auto keep = std::make_shared<PortalKeepAlive>();
    // The predicate is stored in a client that outlives this call, so it captures the deadline by
    // value; a reference to the parameter would dangle.
    keep->client = std::make_unique<portal::PortalClient>(
        kLogTarget, [deadline] { return Clock::now() >= deadline; });
    auto& client = *keep->client;
    if (auto r = client.connect(portal::kRemoteDesktop); !r) {
        return err(with_context(std::move(r.error()),
                                "open RemoteDesktop portal (is xdg-desktop-portal-kde/gnome "
                                "running and XDG_CURRENT_DESKTOP set?)"));
    }
    auto session = client.create_session(portal::kRemoteDesktop);
    if (!session) {
        return err(with_context(std::move(session.error()), "create RemoteDesktop session"));
    }
    keep->session = *session;

    portal::Options select;
    // The types are bit flags: 1 + 2 + 4 = 7.
    select["types"] = sdbus::Variant(std::uint32_t{7});  // keyboard, pointer, touchscreen
    select["persist_mode"] = sdbus::Variant(std::uint32_t{0});
    auto selected =
        client.request(portal::kRemoteDesktop, "SelectDevices", std::move(select), *session);
    if (!selected) return err(with_context(std::move(selected.error()), "select_devices"));
    // A request can fail in two ways: the exchange itself fails, or the portal answers with a
    // non-zero code. Both must be checked, here and after Start, because a refusal arrives as a
    // normal response.
    if (selected->code != 0) {
        return err(
            with_context(Error(portal::response_text(selected->code)), "select_devices response"));
    }

    auto started =
        client.request(portal::kRemoteDesktop, "Start", portal::Options{}, *session, std::string());
    if (!started) {
        return err(with_context(std::move(started.error()), "start RemoteDesktop session"));
    }
    if (started->code != 0) {
        return err(with_context(Error(portal::response_text(started->code)),
                                "RemoteDesktop start denied"));
    }
    SX_INFO(kLogTarget, "libei: portal granted devices", kv("devices", granted_devices(*started)));

    // Comes after Start has succeeded, since the portal hands out the socket only for a started
    // session.
    auto socket = client.connect_to_eis(*session);
    if (!socket) {
        return err(with_context(std::move(socket.error()),
                                "connect_to_eis (RemoteDesktop portal version < 2?)"));
    }
    return EisConnection{std::move(*socket), keep};
}

// Only the relay route uses the limits; the D-Bus routes get just the deadline.
Result<EisConnection> connect_source(const EisSource& source, const EiLimits& limits,
                                     Clock::time_point deadline) {
    switch (source.kind) {
        case EisSource::Kind::Mutter:
            return connect_mutter(deadline);
        case EisSource::Kind::Portal:
            return connect_portal(deadline);
        case EisSource::Kind::SocketFile: {
            auto fd = connect_socket_file(source.path, limits, deadline);
            if (!fd) return err(std::move(fd.error()));
            return EisConnection{std::move(*fd), nullptr};
        }
        case EisSource::Kind::Socket:
            // Covers both a null holder and an empty descriptor. The const source does not protect
            // the descriptor behind its shared pointer: the next line moves it out, so a handed-in
            // socket serves one connection.
            if (!source.socket || !*source.socket) return err("no EIS socket was handed in");
            return EisConnection{std::move(*source.socket), nullptr};
    }
    // Reached only if kind holds a value outside the enumeration, as each case returns.
    return err("unknown EIS source");
}

}  // namespace strevalix_host::inject::ei
