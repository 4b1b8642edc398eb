/*
 * Runs one screen-cast session for an output worker. open_cast() takes the portal through its
 * fixed sequence of connect, create session, select sources, start and open remote, where each
 * step needs the one before. portal_thread() hands the resulting node id and descriptor to the
 * worker, then blocks until it is told to stop. The client lives in portal_thread() because its
 * bus connection keeps the session alive for the whole wait.
 */
#include "vdisplay/linux/screencast_portal.hpp"

#include <fcntl.h>
#include <poll.h>

#include <sdbus-c++/sdbus-c++.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "strevalix/log.hpp"
#include "vdisplay/linux/session_bus.hpp"

namespace strevalix_host::vdisplay::portal {
namespace {

constexpr std::string_view kPortalTarget = "strevalix_host::vdisplay::wlroots";
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kPortalCursorEmbedded = 2;
constexpr std::uint32_t kPersistNone = 0;

struct Opened {
    std::uint32_t node_id = 0;
    UniqueFd remote;
};

// Each step can fail in two ways that get different contexts: an error Result means that the call
// failed or the wait was given up, while a non-zero code means that the portal answered without
// success.
Result<Opened> open_cast(PortalClient& portal) {
    if (auto r = portal.connect(kScreenCast); !r) {
        return err(std::move(r.error()).context(
            "connect ScreenCast portal (is xdg-desktop-portal running with the wlr "
            "backend?)"));
    }
    auto session = portal.create_session(kScreenCast);
    if (!session) return err(std::move(session.error()).context("create_session"));

    Options select;
    select["types"] = sdbus::Variant(kSourceMonitor);
    select["multiple"] = sdbus::Variant(false);
    select["cursor_mode"] = sdbus::Variant(kPortalCursorEmbedded);
    select["persist_mode"] = sdbus::Variant(kPersistNone);
    // request() places the options last, so the session handle passed after them here still comes
    // first in the D-Bus call.
    auto selected = portal.request(kScreenCast, "SelectSources", std::move(select), *session);
    if (!selected) return err(std::move(selected.error()).context("select_sources"));
    if (selected->code != 0) {
        return err(Error(response_text(selected->code)).context("select_sources rejected"));
    }

    auto started = portal.request(kScreenCast, "Start", Options{}, *session, std::string());
    if (!started) return err(std::move(started.error()).context("start cast"));
    if (started->code != 0) {
        return err(
            Error(response_text(started->code))
                .context("start response (chooser declined? check the xdpw config/chooser file)"));
    }
    auto streams = response_streams(*started);
    if (!streams) return err(std::move(streams.error()));
    if (streams->empty()) return err("portal returned no streams");
    // With "multiple" set to false one stream is expected, so the first is taken; the emptiness
    // check above is what makes front() valid.
    const std::uint32_t node_id = streams->front().get<0>();

    auto remote = portal.open_remote(*session);
    if (!remote) return err(std::move(remote.error()).context("open_pipe_wire_remote"));
    return Opened{node_id, std::move(*remote)};
}

}  // namespace

void portal_thread(OutputWorker& worker) {
    // The stop flag is polled during portal waits, so a chooser left unanswered cannot hold the
    // thread after a stop request.
    PortalClient portal(
        kPortalTarget, [&worker] { return worker.stop_requested(); }, kStopPollInterval);
    auto opened = open_cast(portal);
    if (!opened) {
        worker.report_error(opened.error().message());
        return;
    }
    // A false result means that nobody takes the output any more; returning destroys the client
    // and so ends the session.
    if (!worker.report(NodeReport{opened->node_id, std::move(opened->remote)})) {
        SX_DEBUG(kPortalTarget, "virtual-output opener went away",
                 strevalix::log::kv("node_id", opened->node_id));
        return;
    }
    worker.wait_for_stop();
    SX_DEBUG(kPortalTarget, "ScreenCast portal session released",
             strevalix::log::kv("node_id", opened->node_id));
}

}  // namespace strevalix_host::vdisplay::portal
