/*
 * Plays a compositor that offers the KWin screencast global and answers virtual-output requests as
 * its Script says. A request creates a Stream, is recorded and arms a timer; the timer callback
 * then sends created, failed or closed, or stays silent, and a second timer can close a created
 * stream. The protocol handlers run on the thread in serve() until the destructor has joined it.
 * Tests look on from their own thread through seen() and wait_for(), so the shared Seen is changed
 * under the mutex in record().
 */
#include "fake_kwin.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <wayland-server.h>

#include "zkde-screencast-unstable-v1-server-protocol.h"

namespace kwintest {

// Belongs to its wl_resource as user data and is deleted in stream_gone. Each timer stays null
// until it is created.
struct FakeKwin::Stream {
    FakeKwin* owner = nullptr;
    wl_resource* resource = nullptr;
    wl_event_source* answer_timer = nullptr;
    wl_event_source* closed_timer = nullptr;
};

namespace {

// Fires once per call: a delay of 0 or less becomes 1 ms, and 250 stays 250.
void arm(wl_event_source* timer, std::chrono::milliseconds delay) {
    // A zero delay disarms a timerfd; one millisecond is "at once".
    wl_event_source_timer_update(timer, std::max<int>(1, static_cast<int>(delay.count())));
}

int send_closed(void* data) {
    auto* s = static_cast<FakeKwin::Stream*>(data);
    zkde_screencast_stream_unstable_v1_send_closed(s->resource);
    // The event is only queued at this point and serve() flushes it after the dispatch, so a test
    // woken by this count may run before the client has the event.
    s->owner->record([](Seen& seen) { ++seen.answers_sent; });
    return 0;
}

int send_answer(void* data) {
    auto* s = static_cast<FakeKwin::Stream*>(data);
    const Script& script = s->owner->script();
    switch (script.answer) {
        case Answer::Created:
            zkde_screencast_stream_unstable_v1_send_created(s->resource, script.node);
            if (script.closed_after_created) {
                // Started only once created is sent, so closed cannot overtake it and the delay
                // counts from there. Such a stream can add two to answers_sent.
                s->closed_timer = wl_event_loop_add_timer(s->owner->loop(), send_closed, s);
                arm(s->closed_timer, *script.closed_after_created);
            }
            break;
        case Answer::Failed:
            zkde_screencast_stream_unstable_v1_send_failed(s->resource, script.failed_text.c_str());
            break;
        case Answer::Closed:
            zkde_screencast_stream_unstable_v1_send_closed(s->resource);
            break;
        case Answer::Silent:
            return 0;
    }
    s->owner->record([](Seen& seen) { ++seen.answers_sent; });
    return 0;
}

void stream_close(wl_client*, wl_resource* resource) {
    wl_resource_destroy(resource);
}

const struct zkde_screencast_stream_unstable_v1_interface kStreamImpl { stream_close };

// Runs when the client closes the stream and also when it disconnects. The timers hold the Stream
// pointer, so they are removed before it is deleted, whether or not they have fired.
void stream_gone(wl_resource* resource) {
    auto* s = static_cast<FakeKwin::Stream*>(wl_resource_get_user_data(resource));
    if (s->answer_timer) wl_event_source_remove(s->answer_timer);
    if (s->closed_timer) wl_event_source_remove(s->closed_timer);
    s->owner->record([](Seen& seen) { ++seen.streams_gone; });
    delete s;
}

// A protocol error ends the client's connection, so the handlers that call this need not create
// the stream object whose id the request carries.
void unsupported(wl_resource* resource) {
    wl_resource_post_error(resource, 0, "not offered by the stand-in");
}

void stream_output(wl_client*, wl_resource* r, std::uint32_t, wl_resource*, std::uint32_t) {
    unsupported(r);
}
void stream_window(wl_client*, wl_resource* r, std::uint32_t, const char*, std::uint32_t) {
    unsupported(r);
}
void manager_destroy(wl_client*, wl_resource* r) {
    wl_resource_destroy(r);
}
void stream_region(wl_client*, wl_resource* r, std::uint32_t, std::int32_t, std::int32_t,
                   std::uint32_t, std::uint32_t, wl_fixed_t, std::uint32_t) {
    unsupported(r);
}
void stream_described(wl_client*, wl_resource* r, std::uint32_t, const char*, const char*,
                      std::int32_t, std::int32_t, wl_fixed_t, std::uint32_t) {
    unsupported(r);
}

void stream_virtual_output(wl_client* client, wl_resource* manager, std::uint32_t id,
                           const char* name, std::int32_t width, std::int32_t height,
                           wl_fixed_t scale, std::uint32_t pointer) {
    auto* owner = static_cast<FakeKwin*>(wl_resource_get_user_data(manager));
    const int version = wl_resource_get_version(manager);
    wl_resource* resource =
        wl_resource_create(client, &zkde_screencast_stream_unstable_v1_interface, version, id);
    if (!resource) {
        wl_client_post_no_memory(client);
        return;
    }
    auto* s = new FakeKwin::Stream{owner, resource, nullptr, nullptr};
    wl_resource_set_implementation(resource, &kStreamImpl, s, stream_gone);
    owner->record([&](Seen& seen) {
        seen.requests.push_back({name, width, height, scale, pointer, version});
    });
    s->answer_timer = wl_event_loop_add_timer(owner->loop(), send_answer, s);
    arm(s->answer_timer, owner->script().answer_delay);
}

// The entries are positional and must follow the order of requests in the protocol.
const struct zkde_screencast_unstable_v1_interface kManagerImpl {
    stream_output, stream_window, manager_destroy, stream_virtual_output, stream_region,
        stream_described
};

void bind_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    auto* owner = static_cast<FakeKwin*>(data);
    wl_resource* resource = wl_resource_create(client, &zkde_screencast_unstable_v1_interface,
                                               static_cast<int>(version), id);
    if (!resource) {
        wl_client_post_no_memory(client);
        return;
    }
    // No destroy handler is needed: the manager resource owns nothing, and streams point at the
    // FakeKwin itself, so they can outlive their manager.
    wl_resource_set_implementation(resource, &kManagerImpl, owner, nullptr);
    owner->record([&](Seen& seen) { seen.bound_versions.push_back(static_cast<int>(version)); });
}

}  // namespace

FakeKwin::FakeKwin(const std::filesystem::path& dir, Script script)
    : script_(std::move(script)), socket_path_((dir / "wayland-kwin").string()) {
    display_ = wl_display_create();
    if (!display_) throw std::runtime_error("wl_display_create");
    loop_ = wl_display_get_event_loop(display_);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof(addr.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
        ::listen(fd, 16) < 0 || wl_display_add_socket_fd(display_, fd) < 0) {
        throw std::runtime_error("listen on " + socket_path_);
    }
    if (script_.global_version) {
        wl_global_create(display_, &zkde_screencast_unstable_v1_interface,
                         static_cast<int>(*script_.global_version), this, bind_manager);
    }
    // Started last, when the socket already listens and any global exists, so a client may connect
    // as soon as the constructor returns and no second thread touches the display during setup.
    thread_ = std::thread([this] { serve(); });
}

// The thread is joined first because the display must not be used from two threads at once.
// Destroying the clients runs stream_gone, which calls record() and removes timers, so the mutex
// must be free and the event loop still alive.
FakeKwin::~FakeKwin() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    ::unlink(socket_path_.c_str());
}

void FakeKwin::serve() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        // Waits at most 20 ms, so that a set stop_ is noticed soon. The lock is released by now
        // because handlers call record(), which takes it.
        wl_event_loop_dispatch(loop_, 20);
        wl_display_flush_clients(display_);
    }
}

// CHANGE runs with the mutex held, so it must not call record(), seen() or wait_for().
void FakeKwin::record(const std::function<void(Seen&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(seen_);
    cv_.notify_all();
}

Seen FakeKwin::seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

// PRED runs under the mutex too. A condition that already holds returns at once; false means the
// timeout passed with it still unmet.
bool FakeKwin::wait_for(const std::function<bool(const Seen&)>& pred,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(seen_); });
}

}  // namespace kwintest
