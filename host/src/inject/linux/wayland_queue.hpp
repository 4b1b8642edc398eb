// A private event queue on a Wayland connection, shared by the Wayland
// injectors: the connection, a queue whose objects it owns, and the
// after-event work every inject ends with.
#pragma once

#include <memory>

#include <wayland-client.h>

#include "error.hpp"
#include "vdisplay/linux/wayland_connect.hpp"

namespace strevalix_host::inject {

class WaylandQueue {
  public:
    // Connects (see vdisplay::connect_session_display) and makes the queue
    // and a registry on it. `connect_context` wraps a connect failure.
    [[nodiscard]] static Result<std::unique_ptr<WaylandQueue>> connect(
        std::string_view connect_context);
    ~WaylandQueue();
    WaylandQueue(const WaylandQueue&) = delete;
    WaylandQueue& operator=(const WaylandQueue&) = delete;

    wl_display* display() const { return display_.get(); }
    wl_registry* registry() const { return registry_; }

    // True while the connection has seen no error.
    bool healthy() const;

    // Sends what is queued and waits until the compositor has answered it,
    // dispatching this queue's events meanwhile.
    [[nodiscard]] Result<> roundtrip();

    // Reads what the compositor sent so far without waiting and dispatches
    // this queue's pending events ("wayland dispatch"), then flushes
    // ("wayland flush"). A full socket buffer is not an error: the rest stays
    // queued for the next flush.
    [[nodiscard]] Result<> dispatch_and_flush();

    // Flushes, ignoring the outcome.
    void flush_quietly();

  private:
    WaylandQueue() = default;

    vdisplay::WlDisplayPtr display_;
    wl_event_queue* queue_ = nullptr;
    wl_display* wrapper_ = nullptr;  // the display proxy on queue_
    wl_registry* registry_ = nullptr;
};

// Wayland's 24.8 fixed-point value of V: V × 256 truncated toward zero,
// saturated to the 32-bit range; NaN gives 0.
wl_fixed_t fixed_from_double(double v);

}  // namespace strevalix_host::inject
