/*
 * Opens a Wayland connection with an event queue of its own and keeps it serviced without
 * blocking. connect builds display, queue, wrapper and registry in that order, and the destructor
 * undoes them in reverse. A caller adds its registry listener, uses roundtrip during setup, and
 * then calls dispatch_and_flush after queueing requests, which is where a lost connection or
 * protocol error comes to light.
 */
#include "inject/linux/wayland_queue.hpp"

#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace strevalix_host::inject {
namespace {

using vdisplay::wayland_error;

}  // namespace

Result<std::unique_ptr<WaylandQueue>> WaylandQueue::connect(std::string_view connect_context) {
    auto display = vdisplay::connect_session_display();
    if (!display) return err(std::move(display.error()).context(std::string(connect_context)));
    std::unique_ptr<WaylandQueue> q(new WaylandQueue());
    q->display_ = std::move(*display);
    q->queue_ = wl_display_create_queue(q->display_.get());
    if (q->queue_)
        q->wrapper_ = static_cast<wl_display*>(wl_proxy_create_wrapper(q->display_.get()));
    if (!q->wrapper_) return err(Error(std::strerror(ENOMEM)).context("Wayland event queue"));
    // Proxies created through the wrapper inherit its queue, so the registry and what is bound
    // from it deliver events here, while the display itself keeps its default queue.
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(q->wrapper_), q->queue_);
    q->registry_ = wl_display_get_registry(q->wrapper_);
    if (!q->registry_) return err(Error(std::strerror(ENOMEM)).context("Wayland registry"));
    return q;
}

// The proxies go before the queue they are attached to; display_ is a member, so the connection
// closes only after this body has run.
WaylandQueue::~WaylandQueue() {
    if (registry_) wl_registry_destroy(registry_);
    if (wrapper_) wl_proxy_wrapper_destroy(wrapper_);
    if (queue_) wl_event_queue_destroy(queue_);
}

bool WaylandQueue::healthy() const {
    return wl_display_get_error(display_.get()) == 0;
}

Result<> WaylandQueue::roundtrip() {
    if (wl_display_roundtrip_queue(display_.get(), queue_) < 0) {
        return err(wayland_error(display_.get()));
    }
    return {};
}

Result<> WaylandQueue::dispatch_and_flush() {
    wl_display* d = display_.get();
    auto dispatch_failed = [&] { return err(Error(wayland_error(d)).context("wayland dispatch")); };
    // Take in whatever has arrived, so a protocol error or a closed
    // connection shows up here rather than only when a write fails.
    while (wl_display_prepare_read_queue(d, queue_) != 0) {
        // wl_display_prepare_read_queue refuses while events are still undispatched, so the loop
        // empties the queue until the read is granted.
        if (wl_display_dispatch_queue_pending(d, queue_) < 0) return dispatch_failed();
    }
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    // The zero timeout keeps inject from waiting. A hang-up also makes poll return above 0, so the
    // read then reports the closed connection.
    if (::poll(&p, 1, 0) > 0) {
        if (wl_display_read_events(d) < 0) return dispatch_failed();
    } else {
        // A prepared read must end in a read or a cancel, or other threads reading this display
        // would wait for it.
        wl_display_cancel_read(d);
    }
    if (wl_display_dispatch_queue_pending(d, queue_) < 0) return dispatch_failed();
    if (wl_display_flush(d) < 0) {
        const int e = errno;
        if (e == EAGAIN) return {};
        // libwayland leaves a broken pipe out of the display's error state.
        const std::string cause = healthy() ? std::string(std::strerror(e)) : wayland_error(d);
        return err(Error(cause).context("wayland flush"));
    }
    return {};
}

void WaylandQueue::flush_quietly() {
    (void)wl_display_flush(display_.get());
}

wl_fixed_t fixed_from_double(double v) {
    if (std::isnan(v)) return 0;
    // For example 1.5 becomes 384 and -0.001 becomes 0. The range check below comes before the
    // cast, because converting an out-of-range double to an integer is undefined.
    const double scaled = std::trunc(v * 256.0);
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    if (scaled <= lo) return std::numeric_limits<std::int32_t>::min();
    if (scaled >= hi) return std::numeric_limits<std::int32_t>::max();
    return static_cast<wl_fixed_t>(scaled);
}

}  // namespace strevalix_host::inject
