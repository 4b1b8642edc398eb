/*
 * Creates a GNOME virtual monitor over D-Bus and keeps it alive from one worker thread. create()
 * starts that thread with session_thread as its body and turns the node it reports into a
 * VirtualOutput that holds the worker's guard. On the thread, the display state is read before
 * connect() adds the monitor, since the new monitor is later recognised by its absence from that
 * state. The node is reported before the layout is changed, so create() does not wait for the
 * rearranging, and a failure there leaves the stream running.
 */
#include "vdisplay/linux/mutter.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "strevalix/log.hpp"
#include "util/switch_word.hpp"
#include "vdisplay/linux/session_bus.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay {

namespace mutter {

namespace {

constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopInterface = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastInterface = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";

constexpr std::uint32_t kMutterCursorEmbedded = 1;
// A 60 Hz request stays below this limit, so no "modes" entry is sent for it.
constexpr std::uint32_t kMinRefreshForModes = 61;

// Calls METHOD on PROXY and reads one object path from the reply.
sdbus::ObjectPath call_for_path(sdbus::IProxy& proxy, const char* interface, const char* method,
                                const std::optional<VariantMap>& argument) {
    auto call = proxy.createMethodCall(interface, method);
    // No value means a call without parameters; a map, even an empty one, is sent as one argument.
    // The two have different D-Bus signatures, so they are not interchangeable.
    if (argument) call << *argument;
    auto reply = proxy.callMethod(call);
    sdbus::ObjectPath path;
    reply >> path;
    // A reply without a path only lowers the message's flag. Throwing the same type as a failed
    // call lets bus_step treat both alike.
    if (!reply) throw sdbus::Error("org.strevalix.Error.Decode", "reply holds no object path");
    return path;
}

// Waits for the PipeWireStreamAdded signal on the worker's own connection:
// the signal handler runs inside processPendingRequest(), on this thread.
Result<std::uint32_t> wait_for_stream(sdbus::IConnection& connection,
                                      std::optional<Result<std::uint32_t>>& received) {
    // One deadline for the whole wait, on the steady clock: neither unrelated bus traffic nor a
    // change of the system time extends it.
    const auto deadline = std::chrono::steady_clock::now() + kStreamAddedTimeout;
    try {
        for (;;) {
            // Handles what is already queued before sleeping. The signal may have been read from
            // the socket while Start was waiting for its reply, and poll() would not report it
            // again.
            while (!received && connection.processPendingRequest()) {
            }
            // Tested before the deadline, so a signal handled in the last round still counts.
            if (received) return std::move(*received);
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return err("PipeWireStreamAdded did not arrive within 10s");
            // Asked for again in each round, because the events and the timeout the bus wants can
            // change after processing.
            const auto poll_data = connection.getEventLoopPollData();
            // Rounded up: with 0.4 ms left, rounding down would give 0 and make the loop spin
            // until the deadline.
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            const int bus_wait = poll_data.getPollTimeout();
            // The sooner of the two timeouts wins; a negative bus timeout means the bus has none.
            // The result is at most 10000 ms, so the cast to int loses nothing.
            if (bus_wait >= 0) wait = std::min<long long>(wait, bus_wait);
            pollfd pfd{poll_data.fd, poll_data.events, 0};
            // A timeout and an interrupting signal both go round the loop again, where the
            // deadline is checked.
            if (::poll(&pfd, 1, static_cast<int>(wait)) < 0 && errno != EINTR) {
                return errf("poll the session bus: {}", std::strerror(errno));
            }
        }
    } catch (const sdbus::Error&) {
        // The connection went away (Mutter or the bus ended).
        return err("signal stream ended before PipeWireStreamAdded");
    }
}

// The PipeWire node of a PipeWireStreamAdded signal.
Result<std::uint32_t> stream_node(sdbus::Signal& signal) {
    // Two layers of failure: the outer result holds a bus error, the inner optional is empty when
    // the body has no number. Either becomes an error stored in received, so a malformed signal
    // ends the wait at once instead of running into the timeout.
    auto node = bus_step("PipeWireStreamAdded body", [&] {
        std::uint32_t n = 0;
        signal >> n;
        return signal ? std::optional<std::uint32_t>(n) : std::nullopt;
    });
    if (!node) return err(std::move(node.error()));
    if (!*node) return err(Error("empty signal body").context("PipeWireStreamAdded body"));
    return **node;
}

}  // namespace

VariantMap record_virtual_properties(const strevalix::Mode& mode) {
    VariantMap props;
    // The C++ type put into a Variant fixes its D-Bus type. That is why the constant is an
    // unsigned 32-bit value, the size a struct of two of them, and the rate below is converted to
    // double.
    props.emplace("cursor-mode", sdbus::Variant(kMutterCursorEmbedded));
    if (session_switch_on("STREVALIX_MUTTER_VIRTUAL_REFRESH") &&
        mode.refresh_hz >= kMinRefreshForModes) {
        VariantMap one;
        one.emplace("size", sdbus::Variant(sdbus::Struct<std::uint32_t, std::uint32_t>(
                                mode.width, mode.height)));
        one.emplace("refresh-rate", sdbus::Variant(static_cast<double>(mode.refresh_hz)));
        one.emplace("is-preferred", sdbus::Variant(true));
        // The property is a list of maps, so the single mode still has to be wrapped in a vector.
        props.emplace("modes", sdbus::Variant(std::vector<VariantMap>{std::move(one)}));
    }
    return props;
}

// Each step needs the result of an earlier one: the remote-desktop session supplies the id for the
// screen-cast session, which supplies the stream to subscribe to. The first failure returns, and
// the destructors release what was set up. session is declared first, so the local proxies are
// gone before the connection they use.
Result<MutterSession> connect(const strevalix::Mode& mode) {
    MutterSession session;
    auto bus_connection = open_session_bus();
    if (!bus_connection)
        return err(std::move(bus_connection.error()).context("connect session D-Bus"));
    session.connection = std::move(*bus_connection);
    sdbus::IConnection& bus = *session.connection;

    auto remote_desktop =
        bus_step("RemoteDesktop proxy (is gnome-shell / `gnome-shell --headless` running?)",
                 [&] { return sdbus::createProxy(bus, kRemoteDesktopName, kRemoteDesktopPath); });
    if (!remote_desktop) return err(std::move(remote_desktop.error()));
    auto rd_path = bus_step("RemoteDesktop.CreateSession", [&] {
        // The empty braces make an optional without a value, so CreateSession is called without
        // arguments here, unlike the screen-cast call further down.
        return call_for_path(**remote_desktop, kRemoteDesktopInterface, "CreateSession", {});
    });
    if (!rd_path) return err(std::move(rd_path.error()));
    auto rd_session = bus_step("RemoteDesktop session proxy", [&] {
        return sdbus::createProxy(bus, kRemoteDesktopName, *rd_path);
    });
    if (!rd_session) return err(std::move(rd_session.error()));
    session.remote_desktop = std::move(*rd_session);
    auto session_id = bus_step("read SessionId", [&] {
        return session.remote_desktop->getProperty("SessionId")
            .onInterface(kRemoteDesktopSessionInterface)
            .get<std::string>();
    });
    if (!session_id) return err(std::move(session_id.error()));

    auto screen_cast = bus_step("ScreenCast proxy", [&] {
        return sdbus::createProxy(bus, kScreenCastName, kScreenCastPath);
    });
    if (!screen_cast) return err(std::move(screen_cast.error()));
    auto sc_path = bus_step("ScreenCast.CreateSession", [&] {
        VariantMap link;
        // Ties the screen cast to the remote-desktop session, so that one Start and one Stop on
        // the latter are enough for both.
        link.emplace("remote-desktop-session-id", sdbus::Variant(*session_id));
        return call_for_path(**screen_cast, kScreenCastInterface, "CreateSession", link);
    });
    if (!sc_path) return err(std::move(sc_path.error()));
    auto sc_session = bus_step("ScreenCast session proxy",
                               [&] { return sdbus::createProxy(bus, kScreenCastName, *sc_path); });
    if (!sc_session) return err(std::move(sc_session.error()));
    session.screen_cast = std::move(*sc_session);

    auto stream_path = bus_step("Session.RecordVirtual", [&] {
        return call_for_path(*session.screen_cast, kScreenCastSessionInterface, "RecordVirtual",
                             record_virtual_properties(mode));
    });
    if (!stream_path) return err(std::move(stream_path.error()));
    // The stream object belongs to the screen-cast service, hence that bus name with the path
    // RecordVirtual returned.
    auto stream = bus_step("ScreenCast stream proxy",
                           [&] { return sdbus::createProxy(bus, kScreenCastName, *stream_path); });
    if (!stream) return err(std::move(stream.error()));

    // Subscribed before Start, so the signal cannot be missed.
    std::optional<Result<std::uint32_t>> received;
    auto subscribed = bus_step("subscribe PipeWireStreamAdded", [&] {
        (*stream)->registerSignalHandler(kScreenCastStreamInterface, "PipeWireStreamAdded",
                                         [&received](sdbus::Signal& signal) {
                                             // The first signal decides; a later one must not
                                             // replace a result that is already stored.
                                             if (received) return;
                                             received = stream_node(signal);
                                         });
        (*stream)->finishRegistration();
    });
    if (!subscribed) return err(std::move(subscribed.error()));

    // Called on the remote-desktop session because the linked screen cast starts with it. The
    // reply says nothing about the node, which comes by signal.
    auto started = bus_step("RemoteDesktop.Session.Start", [&] {
        auto call =
            session.remote_desktop->createMethodCall(kRemoteDesktopSessionInterface, "Start");
        (void)session.remote_desktop->callMethod(call);
    });
    if (!started) return err(std::move(started.error()));

    auto node = wait_for_stream(bus, received);
    // The handler holds a reference to received, so the stream proxy goes while that variable
    // still exists. The two service proxies were needed only to create the sessions; the session
    // proxies stay in session.
    stream->reset();
    screen_cast->reset();
    remote_desktop->reset();
    if (!node) return err(std::move(node.error()));
    session.node_id = *node;
    return session;
}

void stop_session(MutterSession& session) {
    // No proxy means that no session was set up, or that it was moved elsewhere.
    if (!session.remote_desktop) return;
    try {
        auto call =
            session.remote_desktop->createMethodCall(kRemoteDesktopSessionInterface, "Stop");
        (void)session.remote_desktop->callMethod(call);
    } catch (const sdbus::Error& e) {
        // Mutter may already have ended, and the caller is shutting down anyway, so this is logged
        // at debug level and not passed on.
        SX_DEBUG(kLogTarget, "mutter: RemoteDesktop.Session.Stop failed",
                 strevalix::log::kv("error", bus_error(e).message()));
    }
}

void session_thread(OutputWorker& worker, const strevalix::Mode& mode) {
    // config and before are filled together or not at all, so testing before alone is enough
    // further down. Either failure only gives up the primary switch; the stream is still set up.
    std::optional<DisplayConfig> config;
    std::optional<DisplayState> before;
    if (session_switch_on("STREVALIX_MUTTER_VIRTUAL_PRIMARY")) {
        auto dc = display_config();
        if (!dc) {
            SX_WARN(kLogTarget,
                    fmt::format("mutter: DisplayConfig unavailable ({}); leaving displays as-is",
                                dc.error().message()));
        } else {
            // Has to precede connect(): a state read afterwards could already contain the new
            // monitor, and it would then not be recognised as new.
            auto state = get_state(*dc);
            if (!state) {
                SX_WARN(kLogTarget,
                        fmt::format("mutter: GetCurrentState (pre) failed ({}); leaving displays "
                                    "as-is",
                                    state.error().message()));
            } else {
                config.emplace(std::move(*dc));
                before.emplace(std::move(*state));
            }
        }
    }

    MonitorClaim claim;  // released after the session has stopped
    auto session = connect(mode);
    if (!session) {
        worker.report_error(session.error().message());
        return;
    }

    if (!worker.report(NodeReport{session->node_id, {}})) {
        // create() gave up waiting: nobody will capture this monitor.
        stop_session(*session);
        return;
    }

    if (before) {
        // create() may have returned by now, so a failure can only be logged. The callback lets a
        // stop request cut short the wait for older monitors.
        auto primary = make_virtual_primary(*config, *before, mode, claim,
                                            [&worker] { return worker.stop_requested(); });
        if (primary) {
            SX_INFO(kLogTarget, "mutter: virtual output set as the primary monitor");
        } else {
            SX_WARN(kLogTarget,
                    fmt::format("mutter: could not set the virtual output primary ({}); streaming "
                                "continues — the desktop may render on the physical monitor",
                                primary.error().message()));
        }
    }

    // The sessions are locals of this function, so the thread has to stay here for the monitor to
    // exist.
    worker.wait_for_stop();
    stop_session(*session);
}

}  // namespace mutter

Result<VirtualOutput> MutterDisplay::create(const strevalix::Mode& mode) {
    // mode is captured by value because the worker goes on running after create() has returned and
    // the caller's reference may be gone.
    auto started = start_output_worker(mutter_worker_spec(), [mode](OutputWorker& worker) {
        mutter::session_thread(worker, mode);
    });
    if (!started) return err(std::move(started.error()));
    SX_INFO(mutter::kLogTarget, "Mutter virtual monitor ready",
            strevalix::log::kv("node_id", started->report.node_id),
            strevalix::log::kv("w", mode.width), strevalix::log::kv("h", mode.height));
    VirtualOutput out;
    out.mode = mode;
    out.node_id = started->report.node_id;
    // From here the caller decides the monitor's lifetime: dropping the guard ends the wait in
    // session_thread, which then stops the session.
    out.keepalive = KeepAlive(std::move(started->guard));
    return out;
}

}  // namespace strevalix_host::vdisplay
