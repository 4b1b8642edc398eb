#include "vdisplay/linux/kwin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <wayland-client.h>

#include "strevalix/log.hpp"
#include "util/child_process.hpp"
#include "util/switch_word.hpp"
#include "util/text.hpp"
#include "vdisplay/linux/kwin_config.hpp"
#include "vdisplay/linux/wayland_connect.hpp"
#include "vdisplay/session_env.hpp"
#include "zkde-screencast-unstable-v1-client-protocol.h"

namespace strevalix_host::vdisplay {
namespace kwin {
namespace {

constexpr std::string_view kKwinLogTarget = "strevalix_host::vdisplay::kwin";
constexpr std::string_view kConnectContext =
    "connect to KWin Wayland (is WAYLAND_DISPLAY set to the KWin socket?)";

using strevalix::log::kv;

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

using DisplayPtr = WlDisplayPtr;
using QueuePtr = std::unique_ptr<wl_event_queue, QueueDeleter>;
using RegistryPtr = std::unique_ptr<wl_registry, RegistryDeleter>;
using ScreencastPtr = std::unique_ptr<zkde_screencast_unstable_v1, ScreencastDeleter>;
using StreamPtr = std::unique_ptr<zkde_screencast_stream_unstable_v1, StreamDeleter>;

std::string kwin_os_error(int e) {
    return std::strerror(e);
}

// ---- dispatch state ----

struct State {
    std::optional<std::string> failed;
    std::optional<std::uint32_t> created;
    ScreencastPtr screencast;
    bool closed = false;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
    auto* state = static_cast<State*>(data);
    if (std::strcmp(interface, zkde_screencast_unstable_v1_interface.name) != 0) return;
    const std::uint32_t bind_version = std::min(version, kScreencastMaxVersion);
    // A later offer of the same interface replaces the earlier binding.
    state->screencast.reset(static_cast<zkde_screencast_unstable_v1*>(
        wl_registry_bind(registry, name, &zkde_screencast_unstable_v1_interface, bind_version)));
}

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

// Waits up to TIMEOUT for events on the queue and dispatches them. Returns
// -1 on a connection or protocol error, else the number of events
// dispatched (0 when the time ran out).
int dispatch_queue_for(wl_display* display, wl_event_queue* queue,
                       std::chrono::milliseconds timeout) {
    if (wl_display_prepare_read_queue(display, queue) != 0) {
        return wl_display_dispatch_queue_pending(display, queue);
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return -1;
    }
    pollfd pfd{wl_display_get_fd(display), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) {
        wl_display_cancel_read(display);
        return (ready < 0 && errno != EINTR) ? -1 : 0;
    }
    if (wl_display_read_events(display) < 0) return -1;
    return wl_display_dispatch_queue_pending(display, queue);
}

// One connection with the screencast global looked up. Members are declared
// so that proxies go before their queue and the queue before the display.
struct Session {
    DisplayPtr display;
    QueuePtr queue;
    State state;  // holds the bound global
    RegistryPtr registry;
};

// How long a round trip waits for the compositor, and what may end it early.
struct Patience {
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds limit;  // named in the time-out text
    std::function<bool()> given_up;   // checked at least every 200 ms
};

void on_sync_done(void* data, wl_callback*, std::uint32_t) {
    *static_cast<bool*>(data) = true;
}
constexpr wl_callback_listener kSyncListener{on_sync_done};

struct CallbackDeleter {
    void operator()(wl_callback* c) const { wl_callback_destroy(c); }
};

// A display proxy whose requests' new objects land on QUEUE.
wl_display* queued_display(wl_display* display, wl_event_queue* queue) {
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    if (wrapper) wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    return wrapper;
}

// A sync request, dispatching the queue until its callback fires. A
// compositor that accepts the connection but never answers ends the wait at
// the deadline, or earlier when the caller gives up.
Result<void> roundtrip(wl_display* display, wl_event_queue* queue, const Patience& patience) {
    auto* wrapper = queued_display(display, queue);
    if (!wrapper) return err(kwin_os_error(ENOMEM));
    std::unique_ptr<wl_callback, CallbackDeleter> callback(wl_display_sync(wrapper));
    wl_proxy_wrapper_destroy(wrapper);
    if (!callback) return err(kwin_os_error(ENOMEM));
    bool done = false;
    wl_callback_add_listener(callback.get(), &kSyncListener, &done);
    while (!done) {
        if (patience.given_up && patience.given_up()) return err("virtual-output opener went away");
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            patience.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return errf("KWin did not answer within {}", proc::limit_text(patience.limit));
        }
        if (dispatch_queue_for(display, queue, std::min(left, kStopPollInterval)) < 0) {
            return err(wayland_error(display));
        }
    }
    return {};
}

// Connects, makes a queue and does the registry round trip on it.
Result<void> open_session(Session& s, const Patience& patience) {
    // The connect counts against the caller's deadline, and never waits
    // longer than a connect may.
    auto limit = kWaylandConnectLimit;
    if (patience.deadline != std::chrono::steady_clock::time_point::max()) {
        limit = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(
                               patience.deadline - std::chrono::steady_clock::now()),
                           std::chrono::milliseconds(0), limit);
    }
    auto display = connect_session_display(limit);
    if (!display) return err(std::move(display.error()).context(std::string(kConnectContext)));
    s.display = std::move(*display);
    s.queue.reset(wl_display_create_queue(s.display.get()));
    if (!s.queue) return err(Error(kwin_os_error(ENOMEM)).context("registry roundtrip"));

    auto* wrapper = queued_display(s.display.get(), s.queue.get());
    if (!wrapper) return err(Error(kwin_os_error(ENOMEM)).context("registry roundtrip"));
    s.registry.reset(wl_display_get_registry(wrapper));
    wl_proxy_wrapper_destroy(wrapper);
    if (!s.registry) return err(Error(kwin_os_error(ENOMEM)).context("registry roundtrip"));
    wl_registry_add_listener(s.registry.get(), &kRegistryListener, &s.state);
    if (auto r = roundtrip(s.display.get(), s.queue.get(), patience); !r) {
        return err(std::move(r.error()).context("registry roundtrip"));
    }
    return {};
}

// Sends `close` on the stream (releasing the proxy) and flushes; a flush
// failure changes nothing, the connection's end withdraws the output anyway.
void close_stream(wl_display* display, StreamPtr& stream) {
    zkde_screencast_stream_unstable_v1_close(stream.release());
    (void)wl_display_flush(display);
}

// ---- the host's KWin outputs, across all its sessions ----

// Several sessions may stream KWin virtual outputs at once. Each output gets
// a stream name of its own, so that kscreen-doctor addresses the right one,
// and an output that one session's primary switch disabled stays disabled
// until the last session that wants it so has ended.
struct HostOutputs {
    std::mutex mutex;
    std::vector<std::string> streams;          // stream names of live outputs
    std::map<std::string, unsigned> disabled;  // output name -> sessions holding it disabled
};

// Used by worker threads until the process ends: never destroyed.
HostOutputs& host_outputs() {
    static auto* outputs = new HostOutputs;
    return *outputs;
}

std::string output_name_of(std::string_view stream) {
    return std::string(kOutputPrefix) + std::string(stream);
}

// A stream name no other live output of the host uses: "strevalix", else
// "strevalix-2", "strevalix-3", ... Released when the lease is destroyed.
class StreamNameLease {
  public:
    StreamNameLease() {
        auto& h = host_outputs();
        std::lock_guard lock(h.mutex);
        for (unsigned n = 1;; ++n) {
            name_ = n == 1 ? std::string(kStreamName) : fmt::format("{}-{}", kStreamName, n);
            if (std::find(h.streams.begin(), h.streams.end(), name_) == h.streams.end()) break;
        }
        h.streams.push_back(name_);
    }
    StreamNameLease(const StreamNameLease&) = delete;
    StreamNameLease& operator=(const StreamNameLease&) = delete;
    ~StreamNameLease() {
        auto& h = host_outputs();
        std::lock_guard lock(h.mutex);
        std::erase(h.streams, name_);
    }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

// The output names of the host's live virtual outputs other than OWN.
std::vector<std::string> other_virtual_outputs(std::string_view own) {
    auto& h = host_outputs();
    std::lock_guard lock(h.mutex);
    std::vector<std::string> names;
    for (const auto& stream : h.streams) {
        if (stream != own) names.push_back(output_name_of(stream));
    }
    return names;
}

// Takes a hold on the outputs just DISABLED and on every output another
// session holds disabled; returns all of them (the ones to give back later).
std::vector<std::string> hold_disabled(std::vector<std::string> disabled) {
    auto& h = host_outputs();
    std::lock_guard lock(h.mutex);
    for (const auto& [name, holders] : h.disabled) {
        if (std::find(disabled.begin(), disabled.end(), name) == disabled.end()) {
            disabled.push_back(name);
        }
    }
    for (const auto& name : disabled) ++h.disabled[name];
    return disabled;
}

// Drops the holds on HELD; returns the outputs nobody holds any more.
std::vector<std::string> release_disabled(const std::vector<std::string>& held) {
    auto& h = host_outputs();
    std::lock_guard lock(h.mutex);
    std::vector<std::string> free;
    for (const auto& name : held) {
        auto it = h.disabled.find(name);
        if (it == h.disabled.end()) continue;
        if (--it->second == 0) {
            h.disabled.erase(it);
            free.push_back(name);
        }
    }
    return free;
}

// The worker body; every failure is returned (and reported by the caller).
// BEFORE_CLOSE runs when the stop flag ends the stream, before `close` is
// sent. Returns after a successful report only when the stream has ended.
Result<void> run_worker(OutputWorker& worker, const std::string& stream_name, std::int32_t width,
                        std::int32_t height, const std::function<void()>& before_close) {
    Session s;
    // Bounded by create(): it sets the stop flag when it stops waiting.
    const Patience patience{std::chrono::steady_clock::time_point::max(), kReportTimeout,
                            [&worker] { return worker.stop_requested(); }};
    if (auto opened = open_session(s, patience); !opened) return opened;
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
        s.state.screencast.get(), stream_name.c_str(), width, height, wl_fixed_from_int(1),
        kPointerEmbedded));
    if (!stream) return err(Error(kwin_os_error(ENOMEM)).context("stream_virtual_output"));
    zkde_screencast_stream_unstable_v1_add_listener(stream.get(), &kStreamListener, &s.state);
    SX_INFO(kKwinLogTarget, "KWin: requested virtual output; awaiting PipeWire node",
            kv("width", width), kv("height", height));

    // Requesting. The wait is bounded by the stop flag, which create() sets
    // when it gives up: the worker then drops the connection and KWin
    // withdraws whatever it was making.
    for (;;) {
        if (dispatch_queue_for(display, queue, worker.poll_interval()) < 0) {
            return err(
                Error(wayland_error(display)).context("wayland dispatch (awaiting created)"));
        }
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
    for (;;) {
        if (worker.stop_requested()) {
            before_close();
            close_stream(display, stream);
            return {};
        }
        if (wl_display_dispatch_queue_pending(display, queue) < 0) {
            return err(Error(wayland_error(display)).context("dispatch_pending"));
        }
        if (s.state.closed) {
            SX_WARN(kKwinLogTarget, "KWin closed the virtual-output stream");
            close_stream(display, stream);
            return {};
        }
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            return err(Error(wayland_error(display)).context("wayland flush"));
        }
        if (wl_display_prepare_read_queue(display, queue) != 0) continue;
        pollfd pfd{fd, POLLIN, 0};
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

Result<void> probe(std::chrono::milliseconds limit) {
    Session s;
    const Patience patience{std::chrono::steady_clock::now() + limit, limit, {}};
    if (auto opened = open_session(s, patience); !opened) return opened;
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

bool primary_switch_on() {
    return session_switch_on("STREVALIX_KWIN_VIRTUAL_PRIMARY");
}

// What the worker gives back when its output ends: the outputs held
// disabled for it, set by create() once the primary switch has run.
struct Restore {
    std::mutex mutex;
    std::vector<std::string> held;
    bool done = false;

    // Re-enables what nobody else holds disabled; once only.
    void run() {
        std::vector<std::string> held_now;
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            held_now = std::move(held);
        }
        restore_outputs(release_disabled(held_now));
    }
};

StopGuard::StopGuard(WorkerStopGuard stop, std::shared_ptr<Restore> restore)
    : stop_(std::move(stop)), restore_(std::move(restore)) {}

StopGuard::StopGuard(StopGuard&&) noexcept = default;

StopGuard::~StopGuard() = default;

std::vector<std::string> StopGuard::disabled() const {
    if (!restore_) return {};
    std::lock_guard lock(restore_->mutex);
    return restore_->held;
}

void StopGuard::set_disabled(std::vector<std::string> names) {
    std::lock_guard lock(restore_->mutex);
    restore_->held = std::move(names);
}

Result<VirtualOutput> create_output(const strevalix::Mode& mode, WorkerSpec spec) {
    // The protocol carries the size as signed 32-bit ints.
    const auto width = static_cast<std::int32_t>(mode.width);
    const auto height = static_cast<std::int32_t>(mode.height);
    // The worker owns the name for as long as its output can exist.
    auto lease = std::make_shared<StreamNameLease>();
    const std::string output = output_name_of(lease->name());
    auto restore = std::make_shared<Restore>();
    auto started =
        start_output_worker(std::move(spec), [width, height, lease, restore](OutputWorker& w) {
            auto ran = run_worker(w, lease->name(), width, height, [&] { restore->run(); });
            if (!ran) w.report_error(ran.error().message());
            // After a report the outputs held disabled for this one are
            // given back here, on the worker, once the guard has been
            // dropped, also when KWin ended the stream earlier; the thread
            // that drops the guard never waits for kscreen-doctor.
            if (w.reported()) {
                w.wait_for_stop();
                restore->run();
            }
        });
    if (!started) return err(std::move(started.error()));
    const std::uint32_t node = started->report.node_id;
    SX_INFO(kKwinLogTarget, "KWin virtual output ready", kv("node_id", node),
            kv("width", mode.width), kv("height", mode.height));
    // From here on the guard withdraws the output however create ends.
    StopGuard guard(std::move(started->guard), restore);

    std::uint32_t achieved = mode.refresh_hz;
    if (mode.refresh_hz > 60) {
        achieved = set_custom_refresh(output, mode.width, mode.height, mode.refresh_hz);
    }
    if (primary_switch_on()) {
        guard.set_disabled(
            hold_disabled(apply_virtual_primary(output, other_virtual_outputs(lease->name()))));
    }

    VirtualOutput out;
    out.mode = strevalix::Mode{mode.width, mode.height, achieved};
    out.keepalive = KeepAlive(std::move(guard));
    out.node_id = node;
    return out;
}

}  // namespace kwin

Result<VirtualOutput> KwinDisplay::create(const strevalix::Mode& mode) {
    return kwin::create_output(mode, kwin_worker_spec());
}

}  // namespace strevalix_host::vdisplay
