/*
 * Builds a Capturer either from a monitor granted by the desktop portal or from a virtual output
 * that already exists. For a monitor, a detached thread runs the whole D-Bus exchange and sends
 * one message back: the PipeWire descriptor with its node, or an error text. The opener then
 * starts the PipeWire stream while that thread keeps the session open, and a shared flag tells it
 * to close the session. A virtual output needs no portal thread, so its keep-alive guard takes the
 * flag's place.
 */
#include "capture/linux/portal_setup.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "capture/linux/log_target.hpp"
#include "strevalix/log.hpp"
#include "util/channel.hpp"
#include "util/named_thread.hpp"
#include "vdisplay/linux/portal_client.hpp"

namespace strevalix_host::capture {
namespace {

using strevalix::log::kv;
namespace portal_api = vdisplay::portal;
using pw::kTarget;

constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
constexpr std::uint32_t kPersistNone = 0;
// A bit mask: keyboard 1 plus pointer 2. Touchscreen, 4, is not asked for.
constexpr std::uint32_t kKeyboardAndPointer = 3;
// Also bounds how late the portal thread notices the release flag: it looks at it between
// serve_for calls of this length.
constexpr std::chrono::milliseconds kPollInterval{200};

// Owns the descriptor while it travels through the channel, so a message that is destroyed unread
// closes it.
struct Granted {
    UniqueFd fd;
    std::uint32_t node_id = 0;
};
// The single hand-over: the remote and node, or an error text.
using Handover = std::variant<Granted, std::string>;

// What a session set-up yields. The descriptor and node go to the opener; the session path stays
// on the portal thread, which needs it for close_session.
struct Opened {
    sdbus::ObjectPath session;
    std::uint32_t node_id = 0;
    UniqueFd fd;
};

// Shared by both kinds of session. With multiple set to false a single stream is expected, which
// is why the callers read only the front of the stream list.
portal_api::Options select_sources_options() {
    portal_api::Options o;
    o["types"] = sdbus::Variant(kSourceMonitor);
    o["multiple"] = sdbus::Variant(false);
    o["cursor_mode"] = sdbus::Variant(kCursorEmbedded);
    o["persist_mode"] = sdbus::Variant(kPersistNone);
    return o;
}

// The ScreenCast-only session.
Result<Opened> screencast_session(portal_api::PortalClient& portal) {
    // The order is fixed by the portal: a session must exist before sources are selected,
    // selection comes before Start, and the remote is opened only once Start has succeeded.
    if (auto r = portal.connect(portal_api::kScreenCast); !r) {
        return err(std::move(r.error()).context("connect ScreenCast portal"));
    }
    auto session = portal.create_session(portal_api::kScreenCast);
    if (!session) return err(std::move(session.error()).context("create_session"));
    Opened out{*session, 0, {}};
    auto selected = portal.request(portal_api::kScreenCast, "SelectSources",
                                   select_sources_options(), *session);
    // Two failures are told apart: an error here means the request itself did not complete, while
    // a non-zero code below means the portal answered and refused.
    if (!selected) return err(std::move(selected.error()).context("select_sources"));
    if (selected->code != 0) {
        return err(
            Error(portal_api::response_text(selected->code))
                .context("select_sources rejected (unsupported source type / cursor mode?)"));
    }
    auto started = portal.request(portal_api::kScreenCast, "Start", portal_api::Options{}, *session,
                                  std::string());
    if (!started) return err(std::move(started.error()).context("start cast"));
    if (started->code != 0) {
        return err(Error(portal_api::response_text(started->code))
                       .context("start response (chooser cancelled? portal misconfigured?)"));
    }
    auto streams = portal_api::response_streams(*started);
    if (!streams) return err(std::move(streams.error()));
    if (streams->empty()) return err("portal returned no streams");
    out.node_id = streams->front().get<0>();
    auto remote = portal.open_remote(*session);
    if (!remote) return err(std::move(remote.error()).context("open_pipe_wire_remote"));
    out.fd = std::move(*remote);
    return out;
}

// The combined RemoteDesktop + ScreenCast session.
Result<Opened> remote_desktop_session(portal_api::PortalClient& portal) {
    if (auto r = portal.connect(portal_api::kRemoteDesktop); !r) {
        return err(std::move(r.error()).context("connect RemoteDesktop portal"));
    }
    if (auto r = portal.connect(portal_api::kScreenCast); !r) {
        return err(std::move(r.error()).context("connect ScreenCast portal"));
    }
    // One session serves both portals: RemoteDesktop creates and starts it, and ScreenCast only
    // adds its sources to it. Both selections must come before Start, which can show one dialog
    // for the input devices and the screen together.
    auto session = portal.create_session(portal_api::kRemoteDesktop);
    if (!session) return err(std::move(session.error()).context("create RemoteDesktop session"));
    Opened out{*session, 0, {}};
    portal_api::Options devices;
    devices["types"] = sdbus::Variant(kKeyboardAndPointer);
    devices["persist_mode"] = sdbus::Variant(kPersistNone);
    auto selected =
        portal.request(portal_api::kRemoteDesktop, "SelectDevices", std::move(devices), *session);
    if (!selected) return err(std::move(selected.error()).context("select_devices"));
    if (selected->code != 0) {
        return err(
            Error(portal_api::response_text(selected->code)).context("select_devices rejected"));
    }
    auto sources = portal.request(portal_api::kScreenCast, "SelectSources",
                                  select_sources_options(), *session);
    if (!sources) return err(std::move(sources.error()).context("select_sources"));
    if (sources->code != 0) {
        return err(Error(portal_api::response_text(sources->code))
                       .context("select_sources rejected (unsupported source type?)"));
    }
    auto started = portal.request(portal_api::kRemoteDesktop, "Start", portal_api::Options{},
                                  *session, std::string());
    if (!started) return err(std::move(started.error()).context("start RemoteDesktop+ScreenCast"));
    if (started->code != 0) {
        return err(Error(portal_api::response_text(started->code))
                       .context("start response (grant not pre-authorized / headless dialog?)"));
    }
    auto streams = portal_api::response_streams(*started);
    if (!streams) return err(std::move(streams.error()));
    if (streams->empty()) return err("portal returned no screencast streams");
    out.node_id = streams->front().get<0>();
    auto remote = portal.open_remote(*session);
    if (!remote) return err(std::move(remote.error()).context("open_pipe_wire_remote"));
    out.fd = std::move(*remote);
    return out;
}

// The body of "strevalix-portal": sets the session up, hands the remote
// over, then holds the session until the capturer is released and closes
// it. Ending the thread ends its bus connection.
void portal_thread(chan::Sender<Handover> tx, bool remote_desktop,
                   std::shared_ptr<std::atomic<bool>> release) {
    // No wait of its own: the opener's 20 s bound is the only time-out, and a
    // late answer is refused when the hand-over finds nobody listening.
    portal_api::PortalClient portal(kTarget, nullptr, kPollInterval);
    auto opened = remote_desktop ? remote_desktop_session(portal) : screencast_session(portal);
    // Nothing is left to hold after a failure, so the thread sends the text and ends; it does not
    // wait for the release flag.
    if (!opened) {
        (void)tx.send(Handover(opened.error().message()));
        return;
    }
    const std::uint32_t node_id = opened->node_id;
    const auto status = tx.send(Handover(Granted{std::move(opened->fd), node_id}));
    if (status != chan::SendStatus::sent) {
        // The opener timed out: the descriptor went with the refused message.
        SX_DEBUG(kTarget, "capturer dropped before setup completed", kv("node_id", node_id));
        portal.close_session(opened->session);
        return;
    }
    // The channel carries one message, so the sender is given up before the long wait. The bus
    // connection must stay alive and served from here on, since a portal session ends with the
    // connection that made it.
    tx.reset();
    while (!release->load()) portal.serve_for(kPollInterval);
    portal.close_session(opened->session);
    SX_DEBUG(kTarget, "ScreenCast portal session closed", kv("node_id", node_id));
}

}  // namespace

Result<std::unique_ptr<Capturer>> open_portal_monitor(bool remote_desktop) {
    return open_portal_monitor(remote_desktop, PortalSetupOptions{});
}

Result<std::unique_ptr<Capturer>> open_portal_monitor(bool remote_desktop,
                                                      const PortalSetupOptions& options) {
    auto [tx, rx] = chan::unbounded<Handover>();
    // Shared by the portal thread and the capturer's callback, so it stays valid whichever of them
    // ends last.
    auto release = std::make_shared<std::atomic<bool>>(false);
    try {
        // Detached, because the session outlives this call and nobody joins the thread. It holds
        // only what it captured by value or move, never a reference to this stack frame.
        std::thread([tx = std::move(tx), remote_desktop, release]() mutable {
            set_current_thread_name("strevalix-portal");
            portal_thread(std::move(tx), remote_desktop, release);
        }).detach();
    } catch (const std::system_error& e) {
        return err(Error(e.what()).context("spawn portal thread"));
    }
    // The wait covers the whole exchange, including the time a user takes to answer a chooser.
    auto got = rx.recv_for(options.handover_wait);
    if (!got) return err("timed out waiting for the ScreenCast portal");
    if (auto* text = std::get_if<std::string>(&*got)) {
        return err("ScreenCast portal setup failed: " + *text);
    }
    auto& granted = std::get<Granted>(*got);
    const std::uint32_t node_id = granted.node_id;
    SX_INFO(kTarget, "ScreenCast portal session started; connecting PipeWire",
            kv("node_id", node_id));
    rx.reset();
    pw::StreamRequest req;
    req.node_id = node_id;
    req.remote_fd = std::move(granted.fd);
    // Only a permission: spawn_pipewire also requires STREVALIX_ZEROCOPY to be switched on.
    req.allow_zero_copy = true;
    req.fail_thread_start = options.fail_stream_start;
    auto stream = pw::spawn_pipewire(std::move(req));
    if (!stream) {
        // No capturer exists to set the flag on this path; without this the detached thread would
        // keep the session open for the life of the process.
        release->store(true);
        return err(std::move(stream.error()));
    }
    return std::unique_ptr<Capturer>(std::make_unique<PortalCapturer>(
        std::move(*stream), node_id, vdisplay::KeepAlive{}, [release] { release->store(true); },
        options.timing));
}

Result<std::unique_ptr<Capturer>> capture_virtual_output(vdisplay::VirtualOutput output,
                                                         bool allow_zerocopy) {
    return capture_virtual_output(std::move(output), allow_zerocopy, PortalSetupOptions{});
}

Result<std::unique_ptr<Capturer>> capture_virtual_output(vdisplay::VirtualOutput output,
                                                         bool allow_zerocopy,
                                                         const PortalSetupOptions& options) {
    SX_INFO(kTarget, "connecting PipeWire to virtual output", kv("node_id", output.node_id),
            kv("allow_zerocopy", allow_zerocopy));
    pw::StreamRequest req;
    req.node_id = output.node_id;
    req.remote_fd = std::move(output.remote_fd);
    req.preferred_mode = output.mode;
    req.allow_zero_copy = allow_zerocopy;
    req.fail_thread_start = options.fail_stream_start;
    auto stream = pw::spawn_pipewire(std::move(req));
    if (!stream) {
        output.keepalive.reset();  // the output goes before the error is returned
        return err(std::move(stream.error()));
    }
    // The reverse of the monitor case: the guard comes from the output and the release callback is
    // empty, as no portal thread waits.
    return std::unique_ptr<Capturer>(std::make_unique<PortalCapturer>(
        std::move(*stream), output.node_id, std::move(output.keepalive), std::function<void()>{},
        options.timing));
}

}  // namespace strevalix_host::capture
