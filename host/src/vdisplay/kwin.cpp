/*
 * Makes a virtual output in KWin over a private Wayland connection and keeps it alive from a
 * worker thread. create_output starts run_worker, which opens a Session, requests the stream,
 * waits for the created event and reports the PipeWire node; create_output then adjusts the
 * refresh rate and the primary output and returns a keep-alive guard. The listener callbacks write
 * into State, and the worker reads it after dispatching on the same thread, so State needs no
 * lock. probe shares open_session and stops after the registry lookup.
 */
#include "vdisplay/kwin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <wayland-client.h>

#include "strevalix/log.hpp"
#include "util/text.hpp"
#include "vdisplay/kwin_config.hpp"
#include "vdisplay/session_env.hpp"
#include "zkde-screencast-unstable-v1-client-protocol.h"

namespace strevalix_host::vdisplay {
namespace kwin {
namespace {

constexpr std::string_view kLogTarget = "strevalix_host::vdisplay::kwin";
constexpr std::string_view kConnectContext =
    "connect to KWin Wayland (is WAYLAND_DISPLAY set to the KWin socket?)";

using strevalix::log::kv;

// The deleters below let unique_ptr release libwayland objects on every return path; unique_ptr
// skips them for null pointers.
struct DisplayDeleter {
    void operator()(wl_display* d) const { wl_display_disconnect(d); }
};
struct QueueDeleter {
    void operator()(wl_event_queue* q) const { wl_event_queue_destroy(q); }
};
struct RegistryDeleter {
    void operator()(wl_registry* r) const { wl_registry_destroy(r); }
};
struct ScreencastDeleter {
    void operator()(zkde_screencast_unstable_v1* s) const {
        zkde_screencast_unstable_v1_destroy(s);
    }
};
struct StreamDeleter {
    // Dropping a stream object without `close` only forgets it locally; the
    // connection's end withdraws it in KWin.
    void operator()(zkde_screencast_stream_unstable_v1* s) const {
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(s));
    }
};

using DisplayPtr = std::unique_ptr<wl_display, DisplayDeleter>;
using QueuePtr = std::unique_ptr<wl_event_queue, QueueDeleter>;
using RegistryPtr = std::unique_ptr<wl_registry, RegistryDeleter>;
using ScreencastPtr = std::unique_ptr<zkde_screencast_unstable_v1, ScreencastDeleter>;
using StreamPtr = std::unique_ptr<zkde_screencast_stream_unstable_v1, StreamDeleter>;

std::string os_error(int e) {
    return std::strerror(e);
}

// The cause of a failed libwayland call on DISPLAY.
std::string wayland_error(wl_display* display) {
    // The display remembers its first fatal error. EPROTO means that the compositor rejected a
    // request, and then the interface, object id and code say more than the errno text would.
    const int e = wl_display_get_error(display);
    if (e == EPROTO) {
        const wl_interface* iface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(display, &iface, &id);
        return fmt::format("protocol error {} on {}@{}", code, iface ? iface->name : "?", id);
    }
    // A failed call may leave no error on the display; EIO then stands in, so the message does not
    // read as success.
    return os_error(e != 0 ? e : EIO);
}

// Connects the way libwayland does, but from the session store: a socket
// handed over in WAYLAND_SOCKET (taken once, then removed), else
// WAYLAND_DISPLAY (default "wayland-0"), relative to XDG_RUNTIME_DIR unless
// absolute.
Result<DisplayPtr> connect_display() {
    // Reading and removing happen under one lock, so two connecting threads cannot both take the
    // same descriptor. The variable is gone even if its value is refused below, and later
    // connections go by WAYLAND_DISPLAY.
    auto handed = with_env_lock([](EnvAccess& env) -> std::optional<std::string> {
        auto v = env.get("WAYLAND_SOCKET");
        if (v) env.unset("WAYLAND_SOCKET");
        return v;
    });
    int fd = -1;
    if (handed) {
        const auto t = text::trim(*handed);
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), fd);
        // The number must fill the whole trimmed text: "7" passes, "7x" and "-1" do not. The fcntl
        // call does two jobs: it fails when the descriptor is not open, and it sets close-on-exec
        // so that programs the host starts do not inherit the connection.
        if (ec != std::errc() || end != t.data() + t.size() || fd < 0 ||
            ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
            return errf("WAYLAND_SOCKET '{}' is not an open descriptor", *handed);
        }
    } else {
        const std::string name = session_var("WAYLAND_DISPLAY").value_or("wayland-0");
        std::string path;
        if (name.starts_with('/')) {
            path = name;
        } else {
            auto runtime = session_var("XDG_RUNTIME_DIR");
            if (!runtime) return err("XDG_RUNTIME_DIR is not set");
            path = *runtime + "/" + name;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Uses >= because the terminating NUL must fit too: with the 108-byte sun_path of Linux,
        // the longest accepted path has 107 bytes.
        if (path.size() >= sizeof(addr.sun_path)) {
            return errf("{}: {}", path, os_error(ENAMETOOLONG));
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // The wrapper closes the socket if connect fails; release() below gives up that ownership
        // just before libwayland takes the descriptor.
        UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!sock) return errf("socket: {}", os_error(errno));
        if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
            return errf("{}: {}", path, os_error(errno));
        }
        fd = sock.release();
    }
    wl_display* display = wl_display_connect_to_fd(fd);  // owns fd from here on
    if (!display) return errf("wl_display_connect_to_fd: {}", os_error(errno));
    return DisplayPtr(display);
}

// ---- dispatch state ----

struct State {
    // Text of KWin's failed event; its presence, not its content, marks the failure, since
    // on_failed stores an empty text for a null message.
    std::optional<std::string> failed;
    // PipeWire node id from the created event, empty until that event has been dispatched.
    std::optional<std::uint32_t> created;
    // The bound global, null when KWin did not offer the interface to this client.
    ScreencastPtr screencast;
    bool closed = false;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
    auto* state = static_cast<State*>(data);
    if (std::strcmp(interface, zkde_screencast_unstable_v1_interface.name) != 0) return;
    // Binding above the offered version is a protocol error, and above kScreencastMaxVersion the
    // host does not go: an offer of 3 binds 3, an offer of 7 binds 5.
    const std::uint32_t bind_version = std::min(version, kScreencastMaxVersion);
    // A later offer of the same interface replaces the earlier binding.
    state->screencast.reset(static_cast<zkde_screencast_unstable_v1*>(
        wl_registry_bind(registry, name, &zkde_screencast_unstable_v1_interface, bind_version)));
}

// Does nothing, but must exist: libwayland aborts the process when an event arrives for a null
// listener entry. The same holds for on_serial.
void on_global_remove(void*, wl_registry*, std::uint32_t) {}

constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

void on_closed(void* data, zkde_screencast_stream_unstable_v1*) {
    static_cast<State*>(data)->closed = true;
}
void on_created(void* data, zkde_screencast_stream_unstable_v1*, std::uint32_t node) {
    static_cast<State*>(data)->created = node;
}
void on_failed(void* data, zkde_screencast_stream_unstable_v1*, const char* error) {
    static_cast<State*>(data)->failed = std::string(error ? error : "");
}
void on_serial(void*, zkde_screencast_stream_unstable_v1*, std::uint32_t, std::uint32_t) {}

constexpr zkde_screencast_stream_unstable_v1_listener kStreamListener{on_closed, on_created,
                                                                      on_failed, on_serial};

// One connection with the screencast global looked up. Members are declared
// so that proxies go before their queue and the queue before the display.
struct Session {
    DisplayPtr display;
    QueuePtr queue;
    // The registry and stream listeners keep a pointer to this member, so a Session must stay at
    // its address once open_session has run.
    State state;  // holds the bound global
    RegistryPtr registry;
};

// Connects, makes a queue and does the registry round trip on it.
Result<void> open_session(Session& s) {
    auto display = connect_display();
    if (!display) return err(std::move(display.error()).context(std::string(kConnectContext)));
    s.display = std::move(*display);
    s.queue.reset(wl_display_create_queue(s.display.get()));
    if (!s.queue) return err(Error(os_error(ENOMEM)).context("registry roundtrip"));

    // Requests sent through the wrapper create objects on the private queue from the start.
    // Setting the queue on the registry afterwards would leave a gap in which its events could
    // land on the default queue, which nothing here dispatches. The screencast object and the
    // stream inherit the queue from the registry in turn.
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(s.display.get()));
    if (!wrapper) return err(Error(os_error(ENOMEM)).context("registry roundtrip"));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), s.queue.get());
    s.registry.reset(wl_display_get_registry(wrapper));
    wl_proxy_wrapper_destroy(wrapper);
    if (!s.registry) return err(Error(os_error(ENOMEM)).context("registry roundtrip"));
    wl_registry_add_listener(s.registry.get(), &kRegistryListener, &s.state);
    // The compositor announces its present globals before it answers the round trip, so on_global
    // has run for each of them when this returns. A missing interface is no error here; the
    // callers test state.screencast.
    if (wl_display_roundtrip_queue(s.display.get(), s.queue.get()) < 0) {
        return err(Error(wayland_error(s.display.get())).context("registry roundtrip"));
    }
    return {};
}

// Waits up to TIMEOUT for events on the queue and dispatches them. Returns
// -1 on a connection or protocol error, else the number of events
// dispatched (0 when the time ran out).
int dispatch_queue_for(wl_display* display, wl_event_queue* queue,
                       std::chrono::milliseconds timeout) {
    // A nonzero result means that events are already queued. They are dispatched at once, because
    // a poll would wait for new bytes while these sit unread.
    if (wl_display_prepare_read_queue(display, queue) != 0) {
        return wl_display_dispatch_queue_pending(display, queue);
    }
    // Requests must leave before the wait, or KWin would have nothing to answer. EAGAIN means a
    // full socket buffer, and the rest goes out with a later flush. A prepared read must end in
    // either a read or a cancel, otherwise other readers of this display would block.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return -1;
    }
    pollfd pfd{wl_display_get_fd(display), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    // A time-out and an interrupting signal both count as zero events, so the caller gets to look
    // at its stop flag.
    if (ready <= 0) {
        wl_display_cancel_read(display);
        return (ready < 0 && errno != EINTR) ? -1 : 0;
    }
    if (wl_display_read_events(display) < 0) return -1;
    return wl_display_dispatch_queue_pending(display, queue);
}

// Sends `close` on the stream (releasing the proxy) and flushes; a flush
// failure changes nothing, the connection's end withdraws the output anyway.
void close_stream(wl_display* display, StreamPtr& stream) {
    // The close request destroys the proxy as well, so the pointer is released first; otherwise
    // StreamDeleter would destroy it a second time.
    zkde_screencast_stream_unstable_v1_close(stream.release());
    (void)wl_display_flush(display);
}

// The worker body; every failure is returned (and reported by the caller).
Result<void> run_worker(OutputWorker& worker, std::int32_t width, std::int32_t height) {
    // Declared before the stream so that it is destroyed after it: the stream proxy must go before
    // its queue and display.
    Session s;
    if (auto opened = open_session(s); !opened) return opened;
    if (!s.state.screencast) {
        return errf(
            "KWin does not expose zkde_screencast_unstable_v1 to this client — install the "
            "host's .desktop ({}, X-KDE-Wayland-Interfaces) and re-login so KWin authorizes it, "
            "or run KWin with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 (headless test)",
            desktop_file_name());
    }
    wl_display* display = s.display.get();
    wl_event_queue* queue = s.queue.get();

    StreamPtr stream(zkde_screencast_unstable_v1_stream_virtual_output(
        s.state.screencast.get(), std::string(kStreamName).c_str(), width, height,
        wl_fixed_from_int(1), kPointerEmbedded));
    if (!stream) return err(Error(os_error(ENOMEM)).context("stream_virtual_output"));
    // The listener is attached before anything is dispatched, so the created or failed event
    // cannot be missed.
    zkde_screencast_stream_unstable_v1_add_listener(stream.get(), &kStreamListener, &s.state);
    SX_INFO(kLogTarget, "KWin: requested virtual output; awaiting PipeWire node",
            kv("width", width), kv("height", height));

    // Requesting. The wait is bounded by the stop flag, which create() sets
    // when it gives up: the worker then drops the connection and KWin
    // withdraws whatever it was making.
    for (;;) {
        if (dispatch_queue_for(display, queue, worker.poll_interval()) < 0) {
            return err(
                Error(wayland_error(display)).context("wayland dispatch (awaiting created)"));
        }
        // Checked ahead of the stop flag: if the node arrives just as create() gives up, report()
        // returns false and the worker ends without entering the streaming loop.
        if (s.state.created) {
            if (!worker.report({*s.state.created, {}})) {
                return err("virtual-output opener went away");
            }
            break;
        }
        if (s.state.failed) {
            std::string text = std::move(*s.state.failed);
            s.state.failed.reset();
            return err("stream_virtual_output failed: " + text);
        }
        if (s.state.closed) return err("KWin closed the stream before it was created");
        if (worker.stop_requested()) return err("virtual-output opener went away");
    }

    // Streaming: keep the output until the guard drops or KWin ends it.
    const int fd = wl_display_get_fd(display);
    // Each turn dispatches what is queued, acts on it, flushes, then waits for at most one poll
    // interval, which also bounds how long a stop request goes unseen during the wait.
    for (;;) {
        if (worker.stop_requested()) {
            close_stream(display, stream);
            return {};
        }
        if (wl_display_dispatch_queue_pending(display, queue) < 0) {
            return err(Error(wayland_error(display)).context("dispatch_pending"));
        }
        // KWin ending the stream is a normal end for the worker: it is logged and returned as
        // success, so no error is reported.
        if (s.state.closed) {
            SX_WARN(kLogTarget, "KWin closed the virtual-output stream");
            close_stream(display, stream);
            return {};
        }
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            return err(Error(wayland_error(display)).context("wayland flush"));
        }
        // Events may have been queued since the dispatch above; going round again handles them
        // before any wait.
        if (wl_display_prepare_read_queue(display, queue) != 0) continue;
        pollfd pfd{fd, POLLIN, 0};
        // A hang-up also makes poll return a positive count, so a lost connection reaches the read
        // and is noticed. A time-out or a poll error goes to the cancel branch.
        if (::poll(&pfd, 1, static_cast<int>(worker.poll_interval().count())) > 0) {
            (void)wl_display_read_events(display);  // a failure shows in the next dispatch
        } else {
            wl_display_cancel_read(display);
        }
    }
}

}  // namespace

std::string desktop_file_name() {
    return std::string(kHostAppId) + ".desktop";
}

// The local Session disconnects on every return, so success says that the protocol was offered at
// that moment and holds nothing open. No stream is requested, so KWin creates no output.
Result<void> probe() {
    Session s;
    if (auto opened = open_session(s); !opened) return opened;
    if (!s.state.screencast) {
        return errf(
            "KWin is up but does not expose zkde_screencast_unstable_v1 to this client — KWin "
            "gates it on the host's .desktop X-KDE-Wayland-Interfaces (install {} with "
            "Exec=/usr/bin/strevalix-host, then re-login so KWin re-reads it — the grant is "
            "cached per-exe on first connect), or set KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 for "
            "the headless test; needs KWin ≥ 6.5.6",
            desktop_file_name());
    }
    return {};
}

// An unset variable, bytes that are not UTF-8 and unknown words all count as off; " On " counts as
// on.
bool primary_switch_on() {
    auto v = session_var("STREVALIX_KWIN_VIRTUAL_PRIMARY");
    if (!v || !text::is_valid_utf8(*v)) return false;
    const std::string w = text::ascii_lower(text::trim(*v));
    return w == "1" || w == "yes" || w == "true" || w == "on";
}

// The body runs before the members are destroyed, so the outputs are restored while the worker
// still holds the virtual one. A moved-from guard has an empty list, so moving it into the
// KeepAlive restores nothing early.
StopGuard::~StopGuard() {
    restore_outputs(disabled_);
}

Result<VirtualOutput> create_output(const strevalix::Mode& mode, WorkerSpec spec) {
    // The protocol carries the size as signed 32-bit ints.
    const auto width = static_cast<std::int32_t>(mode.width);
    const auto height = static_cast<std::int32_t>(mode.height);
    // Width and height are captured by value because the worker thread outlives this call. A
    // failure before the node is known comes back through report_error and makes
    // start_output_worker's result an error.
    auto started = start_output_worker(std::move(spec), [width, height](OutputWorker& w) {
        if (auto r = run_worker(w, width, height); !r) w.report_error(r.error().message());
    });
    if (!started) return err(std::move(started.error()));
    const std::uint32_t node = started->report.node_id;
    SX_INFO(kLogTarget, "KWin virtual output ready", kv("node_id", node), kv("width", mode.width),
            kv("height", mode.height));
    // From here on the guard withdraws the output however create ends.
    StopGuard guard(std::move(started->guard), {});

    // For 60 Hz or less no custom mode is set and the requested rate is returned as it is. For 120
    // Hz the returned rate is whatever set_custom_refresh answers, which may differ from the
    // request.
    std::uint32_t achieved = mode.refresh_hz;
    if (mode.refresh_hz > 60) {
        achieved = set_custom_refresh(kOutputName, mode.width, mode.height, mode.refresh_hz);
    }
    // The names go into the guard that already exists, so undoing the switch and stopping the
    // worker stay with one owner.
    if (primary_switch_on()) guard.set_disabled(apply_virtual_primary(kOutputName));

    VirtualOutput out;
    out.mode = strevalix::Mode{mode.width, mode.height, achieved};
    // From here the caller's VirtualOutput owns the output: dropping the keepalive runs
    // StopGuard's destructor.
    out.keepalive = KeepAlive(std::move(guard));
    out.node_id = node;
    return out;
}

}  // namespace kwin

Result<VirtualOutput> KwinDisplay::create(const strevalix::Mode& mode) {
    return kwin::create_output(mode, kwin_worker_spec());
}

}  // namespace strevalix_host::vdisplay
