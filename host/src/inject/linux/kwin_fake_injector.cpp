/*
 * Plays input events into KWin over its fake-input Wayland protocol. Registry events, handled
 * while the queue dispatches, fill a KwinState with the outputs and the bound globals; open hands
 * out an injector once fake_input is bound and authenticated. From then on inject passes an event
 * to play, which turns it into requests and records what is held down, so that the destructor can
 * release it. Absolute positions take a detour through map_absolute, which refreshes the output
 * geometry and scales into the logical rectangle of a matching output.
 */
#include "inject/linux/kwin_fake_injector.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <wayland-client.h>

#include "fake-input-client-protocol.h"
#include "inject/key_table.hpp"
#include "inject/linux/mouse.hpp"
#include "inject/linux/wayland_queue.hpp"
#include "strevalix/log.hpp"
#include "vdisplay/linux/kwin.hpp"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace strevalix_host::inject {

struct KwinState;

// The user data of a track's objects: its registry name and the state that
// holds the track, so that events find the track by name.
struct TrackKey {
    KwinState* state;
    std::uint32_t global_name;
};

// One wl_output the injector follows.
struct OutputTrack {
    // On the heap because libwayland keeps the key's address as listener data: the address stays
    // the same while the track itself moves as the vector grows or shrinks.
    std::unique_ptr<TrackKey> key;
    wl_output* output = nullptr;
    zxdg_output_v1* xdg_output = nullptr;
    std::uint32_t global_name = 0;
    // Stays 0 until on_mode has seen the current mode; map_absolute compares it with the reference
    // size of an event.
    std::int32_t mode_width = 0, mode_height = 0;
    // Filled from xdg-output events. A width of 0 means the geometry has not arrived, which makes
    // refresh_geometry wait for another roundtrip and map_absolute pass over the track.
    std::int32_t logical_x = 0, logical_y = 0, logical_width = 0, logical_height = 0;
};

// The registry state of the injector's queue.
struct KwinState {
    std::vector<OutputTrack> outputs;  // in announcement order
    org_kde_kwin_fake_input* fake_input = nullptr;
    std::uint32_t fake_input_version = 0;
    zxdg_output_manager_v1* xdg_output_manager = nullptr;

    // Needs a connection that is still open. KwinFakeInjector declares state_ after queue_, so
    // state_ is destroyed first; swapping the two members would break that order.
    ~KwinState() {
        for (auto& t : outputs) drop(t);
        if (fake_input) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(fake_input));
        if (xdg_output_manager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(xdg_output_manager));
    }
    // OutputTrack has no destructor that frees its proxies, so drop has to run once before a track
    // is discarded.
    static void drop(OutputTrack& t) {
        if (t.xdg_output) zxdg_output_v1_destroy(t.xdg_output);
        if (t.output) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(t.output));
    }
    OutputTrack* find(std::uint32_t name) {
        auto it = std::find_if(outputs.begin(), outputs.end(),
                               [&](const OutputTrack& t) { return t.global_name == name; });
        return it == outputs.end() ? nullptr : &*it;
    }
    void ensure_xdg_output(OutputTrack& t);
};

namespace {

constexpr std::string_view kKwinLogTarget = "strevalix_host::inject::kwin";
constexpr auto kRefreshInterval = std::chrono::milliseconds(500);
// Includes the first, unconditional roundtrip, so the loop in refresh_geometry adds at most two.
constexpr int kMaxRefreshRoundtrips = 3;

using strevalix::log::kv;

// Finds the track by name, since a pointer into outputs would dangle once the vector reallocates.
// The result is null when the output is gone, so the handlers check it.
OutputTrack* track_of(void* data) {
    const auto* key = static_cast<const TrackKey*>(data);
    return key->state->find(key->global_name);
}

// libwayland aborts when an event meets a null listener entry, so events of no interest still get
// an empty handler.
void on_geometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                 std::int32_t, const char*, const char*, std::int32_t) {}
void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h,
             std::int32_t) {
    // An output may announce several modes; without this test one that is not in use could
    // overwrite the size used for matching.
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    if (auto* t = track_of(data)) {
        t->mode_width = w;
        t->mode_height = h;
    }
}
void on_done(void*, wl_output*) {}
void on_scale(void*, wl_output*, std::int32_t) {}
void on_name(void*, wl_output*, const char*) {}
void on_description(void*, wl_output*, const char*) {}
constexpr wl_output_listener kOutputListener{on_geometry, on_mode, on_done,
                                             on_scale,    on_name, on_description};

void on_logical_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    if (auto* t = track_of(data)) {
        t->logical_x = x;
        t->logical_y = y;
    }
}
void on_logical_size(void* data, zxdg_output_v1*, std::int32_t w, std::int32_t h) {
    if (auto* t = track_of(data)) {
        t->logical_width = w;
        t->logical_height = h;
    }
}
void on_xdg_done(void*, zxdg_output_v1*) {}
void on_xdg_name(void*, zxdg_output_v1*, const char*) {}
void on_xdg_description(void*, zxdg_output_v1*, const char*) {}
constexpr zxdg_output_v1_listener kXdgOutputListener{on_logical_position, on_logical_size,
                                                     on_xdg_done, on_xdg_name, on_xdg_description};

void on_kwin_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                    std::uint32_t version) {
    auto* s = static_cast<KwinState*>(data);
    if (std::strcmp(interface, wl_output_interface.name) == 0) {
        // Binding above the announced version is a protocol error, and kOutputListener has
        // handlers up to version 4: an announced 3 is bound as 3, a 6 as 4.
        auto* output = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
        auto key = std::make_unique<TrackKey>(TrackKey{s, name});
        wl_output_add_listener(output, &kOutputListener, key.get());
        s->outputs.push_back(
            OutputTrack{.key = std::move(key), .output = output, .global_name = name});
        // Globals come in no guaranteed order. If the manager is already bound, the new output
        // gets its xdg_output here; if it comes later, its own branch catches up on the outputs
        // collected so far.
        if (s->xdg_output_manager) s->ensure_xdg_output(s->outputs.back());
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
        if (s->xdg_output_manager) {
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(s->xdg_output_manager));
        }
        s->xdg_output_manager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
            registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
        for (auto& t : s->outputs) s->ensure_xdg_output(t);
    } else if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
        if (s->fake_input) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(s->fake_input));
        // Kept because allowed has to compare against the version bound, which can be lower than
        // the one announced.
        s->fake_input_version = std::min(version, 4u);
        s->fake_input = static_cast<org_kde_kwin_fake_input*>(wl_registry_bind(
            registry, name, &org_kde_kwin_fake_input_interface, s->fake_input_version));
    }
}

void on_kwin_global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto* s = static_cast<KwinState*>(data);
    // The proxies are dropped inside the predicate, while the track is still intact. erase_if
    // tests each element once, so nothing is destroyed twice, and the key is freed after the
    // proxies that point to it.
    std::erase_if(s->outputs, [&](OutputTrack& t) {
        if (t.global_name != name) return false;
        KwinState::drop(t);
        return true;
    });
}

constexpr wl_registry_listener kKwinRegistryListener{on_kwin_global, on_kwin_global_remove};

}  // namespace

void KwinState::ensure_xdg_output(OutputTrack& t) {
    // Both registry branches call this, so the manager may be missing or the work already done;
    // returning early keeps a track to one xdg_output. The geometry itself arrives with a later
    // dispatch.
    if (t.xdg_output || !xdg_output_manager) return;
    t.xdg_output = zxdg_output_manager_v1_get_xdg_output(xdg_output_manager, t.output);
    zxdg_output_v1_add_listener(t.xdg_output, &kXdgOutputListener, t.key.get());
}

// Defined here because the header only declares WaylandQueue and KwinState, and the unique_ptr
// members need the complete types.
KwinFakeInjector::KwinFakeInjector() = default;

Result<InjectorPtr> KwinFakeInjector::open() {
    std::unique_ptr<KwinFakeInjector> self(new KwinFakeInjector());
    auto queue = WaylandQueue::connect(
        "connect to KWin Wayland (is WAYLAND_DISPLAY set to the KWin socket?)");
    if (!queue) return err(std::move(queue.error()));
    self->queue_ = std::move(*queue);
    self->state_ = std::make_unique<KwinState>();
    // The listener must be in place before the roundtrip that delivers the globals. It stores the
    // bare KwinState address, which holds because state_ owns the object on the heap.
    wl_registry_add_listener(self->queue_->registry(), &kKwinRegistryListener, self->state_.get());
    if (auto r = self->queue_->roundtrip(); !r) {
        return err(std::move(r.error()).context("Wayland registry roundtrip"));
    }
    if (!self->state_->fake_input) {
        return errf(
            "KWin does not expose org_kde_kwin_fake_input to this client — install the host's "
            ".desktop ({}, X-KDE-Wayland-Interfaces) and re-login so KWin authorizes it (the "
            "grant is cached per-exe on first connect), or this is not a KWin session",
            vdisplay::kwin::desktop_file_name());
    }
    org_kde_kwin_fake_input_authenticate(self->state_->fake_input, "strevalix",
                                         "remote streaming input");
    // Makes KWin process the authentication before open returns, so that a connection broken by
    // then fails open and not the first event.
    if (auto r = self->queue_->roundtrip(); !r) {
        return err(std::move(r.error()).context("fake_input authenticate roundtrip"));
    }
    self->queue_->flush_quietly();
    // Has no result to check: open succeeds even if the geometry is incomplete, and map_absolute
    // refreshes it again later.
    self->refresh_geometry();
    SX_INFO(kKwinLogTarget, "KWin fake_input ready (headless keyboard/mouse/touch — no portal)",
            kv("outputs", self->state_->outputs.size()));
    return InjectorPtr(std::move(self));
}

KwinFakeInjector::~KwinFakeInjector() {
    // Also runs for an injector that open abandons halfway, when queue_, state_ or fake_input may
    // still be null.
    if (queue_ && queue_->healthy() && state_ && state_->fake_input) release_held();
}

// Sends without asking allowed, because keys and touches enter the sets only after that check has
// passed. The sets hold the codes and ids as sent, so they can be replayed directly.
void KwinFakeInjector::release_held() {
    if (held_keys_.empty() && held_buttons_.empty() && held_touches_.empty()) return;
    auto* fi = state_->fake_input;
    for (auto code : held_keys_) org_kde_kwin_fake_input_keyboard_key(fi, code, 0);
    for (auto code : held_buttons_) org_kde_kwin_fake_input_button(fi, code, 0);
    if (!held_touches_.empty()) {
        for (auto id : held_touches_) org_kde_kwin_fake_input_touch_up(fi, id);
        org_kde_kwin_fake_input_touch_frame(fi);
    }
    queue_->flush_quietly();
}

void KwinFakeInjector::refresh_geometry() {
    const auto now = Clock::now();
    // The first call finds last_refresh_ empty and goes ahead. After a refresh at 0 ms, a call at
    // 300 ms returns without moving the mark, and one at 500 ms refreshes again.
    if (last_refresh_ && !(now >= *last_refresh_ && now - *last_refresh_ >= kRefreshInterval)) {
        return;
    }
    // Set before the roundtrip, so a failed attempt also counts and a burst of moves does not
    // retry it for every event.
    last_refresh_ = now;
    bool ok = static_cast<bool>(queue_->roundtrip());
    // An output bound during one roundtrip reports its logical size in a later one, hence the
    // repeats. Without the manager no size would ever come, so the loop is skipped.
    for (int made = 1; ok && made < kMaxRefreshRoundtrips && state_->xdg_output_manager; ++made) {
        const bool incomplete =
            std::any_of(state_->outputs.begin(), state_->outputs.end(),
                        [](const OutputTrack& t) { return t.logical_width == 0; });
        if (!incomplete) break;
        ok = static_cast<bool>(queue_->roundtrip());
    }
}

// Maps a position in the event's reference size to logical desktop coordinates; an empty reference
// size gives no point and the caller drops the event. Example: reference 3840 × 2160, position
// (1920, 1080), output with that mode and logical rectangle 1920 × 1080 at (1920, 0). Both
// fractions are 0.5, so the point is (2880, 540).
std::optional<KwinFakeInjector::Point> KwinFakeInjector::map_absolute(const InputEvent& ev) {
    const auto size = strevalix::unpack_reference_size(ev.d);
    if (size.width == 0 || size.height == 0) return std::nullopt;
    // Must come before the loop: the roundtrips may add or erase outputs, which would invalidate
    // the pointers taken below.
    refresh_geometry();
    double ox = 0, oy = 0, w = size.width, h = size.height;
    const OutputTrack* match = nullptr;
    const OutputTrack* only = nullptr;
    int candidates = 0;
    for (const auto& t : state_->outputs) {
        if (t.logical_width <= 0 || t.logical_height <= 0) continue;
        ++candidates;
        only = &t;
        if (!match && t.mode_width == size.width && t.mode_height == size.height) match = &t;
    }
    // The first output whose mode equals the reference size wins, in announcement order. Failing
    // that, a single usable output is taken whatever its mode; with several or none, the reference
    // size itself serves as a rectangle at the origin.
    const OutputTrack* target = match ? match : candidates == 1 ? only : nullptr;
    if (target) {
        ox = target->logical_x;
        oy = target->logical_y;
        w = target->logical_width;
        h = target->logical_height;
    }
    // Negative positions become 0 and those beyond the reference size 1, so the point cannot leave
    // the target rectangle.
    const double fx = std::clamp(static_cast<double>(as_i32(ev.b)) / size.width, 0.0, 1.0);
    const double fy = std::clamp(static_cast<double>(as_i32(ev.c)) / size.height, 0.0, 1.0);
    return Point{ox + w * fx, oy + h * fy};
}

// The warning flag is shared by all requests: after the first skipped one is logged, later ones
// are dropped silently, even of another kind.
bool KwinFakeInjector::allowed(std::uint32_t since, const char* request) {
    if (state_->fake_input_version >= since) return true;
    if (!warned_version_) {
        warned_version_ = true;
        SX_WARN(kKwinLogTarget, "KWin fake_input too old for this request — skipped",
                kv("request", request), kv("version", state_->fake_input_version));
    }
    return false;
}

void KwinFakeInjector::play(const InputEvent& ev) {
    auto* fi = state_->fake_input;
    switch (ev.kind) {
        case InputEvent::KeyDown:
        case InputEvent::KeyUp: {
            const auto code = vk_to_evdev(ev.a);
            if (!code) {
                SX_DEBUG(kKwinLogTarget, "unmapped VK keycode — dropped", kv("vk", ev.a));
                return;
            }
            if (!allowed(ORG_KDE_KWIN_FAKE_INPUT_KEYBOARD_KEY_SINCE_VERSION, "keyboard_key"))
                return;
            const bool down = ev.kind == InputEvent::KeyDown;
            org_kde_kwin_fake_input_keyboard_key(fi, *code, down ? 1 : 0);
            if (down) {
                // Stores the evdev code, not the VK. A repeated KeyDown is sent again but stored
                // once, so the destructor releases the key once.
                held_keys_.insert(*code);
            } else {
                held_keys_.erase(*code);
            }
            return;
        }
        case InputEvent::MouseMove:
            org_kde_kwin_fake_input_pointer_motion(fi, fixed_from_double(as_i32(ev.b)),
                                                   fixed_from_double(as_i32(ev.c)));
            return;
        case InputEvent::MouseMoveAbs: {
            const auto p = map_absolute(ev);
            if (!p) return;
            if (!allowed(ORG_KDE_KWIN_FAKE_INPUT_POINTER_MOTION_ABSOLUTE_SINCE_VERSION,
                         "pointer_motion_absolute")) {
                return;
            }
            org_kde_kwin_fake_input_pointer_motion_absolute(fi, fixed_from_double(p->x),
                                                            fixed_from_double(p->y));
            return;
        }
        case InputEvent::MouseButtonDown:
        case InputEvent::MouseButtonUp: {
            const auto code = linux_button(ev.a);
            if (!code) return;
            const bool down = ev.kind == InputEvent::MouseButtonDown;
            // Buttons, relative motion and scrolling need no version check, as they belong to the
            // protocol's first version.
            org_kde_kwin_fake_input_button(fi, *code, down ? 1 : 0);
            if (down) {
                held_buttons_.insert(*code);
            } else {
                held_buttons_.erase(*code);
            }
            return;
        }
        case InputEvent::Scroll: {
            const auto s = scroll_value(ev);
            org_kde_kwin_fake_input_axis(fi, s.axis, fixed_from_double(s.value));
            return;
        }
        case InputEvent::TouchDown:
        case InputEvent::TouchMotion: {
            const auto p = map_absolute(ev);
            if (!p) return;
            if (!allowed(ORG_KDE_KWIN_FAKE_INPUT_TOUCH_DOWN_SINCE_VERSION, "touch")) return;
            if (ev.kind == InputEvent::TouchDown) {
                org_kde_kwin_fake_input_touch_down(fi, ev.a, fixed_from_double(p->x),
                                                   fixed_from_double(p->y));
                held_touches_.insert(ev.a);
            } else {
                org_kde_kwin_fake_input_touch_motion(fi, ev.a, fixed_from_double(p->x),
                                                     fixed_from_double(p->y));
            }
            // Closes the frame after a single touch point, so each touch event takes effect by
            // itself.
            org_kde_kwin_fake_input_touch_frame(fi);
            return;
        }
        // Needs no position, so a lift goes out even when the reference size is empty, and also
        // for an id that is not in held_touches_.
        case InputEvent::TouchUp:
            if (!allowed(ORG_KDE_KWIN_FAKE_INPUT_TOUCH_UP_SINCE_VERSION, "touch")) return;
            org_kde_kwin_fake_input_touch_up(fi, ev.a);
            org_kde_kwin_fake_input_touch_frame(fi);
            held_touches_.erase(ev.a);
            return;
        default:
            return;  // gamepad kinds: nothing to send
    }
}

// play reports nothing, so the result comes from the dispatch and flush alone; a dropped event,
// such as an unmapped key, does not count as an error.
Result<> KwinFakeInjector::inject(const InputEvent& ev) {
    if (queue_->healthy()) play(ev);  // requests on a dead connection are skipped
    return queue_->dispatch_and_flush();
}

}  // namespace strevalix_host::inject
