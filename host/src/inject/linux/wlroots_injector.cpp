/*
 * Plays input events on a wlroots compositor through one virtual pointer and one virtual keyboard.
 * open collects the globals in a registry roundtrip, creates both devices on the seat and uploads
 * the keymap before any key is sent. From then on inject hands each event to play, which queues
 * the requests, and dispatch_and_flush sends them and reports connection errors. The sets of held
 * keys and buttons follow what was sent, so the destructor can release whatever is still down.
 */
#include "inject/linux/wlroots_injector.hpp"

#include <algorithm>
#include <cstring>

#include <wayland-client.h>

#include "inject/key_table.hpp"
#include "inject/linux/mouse.hpp"
#include "inject/linux/wayland_queue.hpp"
#include "inject/linux/xkb_keymap.hpp"
#include "strevalix/log.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace strevalix_host::inject {

constexpr std::string_view kWlrootsLogTarget = "strevalix_host::inject::wlroots";

// The registry state of the injector's queue.
struct WlrGlobals {
    zwlr_virtual_pointer_manager_v1* pointer_manager = nullptr;
    std::uint32_t pointer_manager_version = 0;
    zwp_virtual_keyboard_manager_v1* keyboard_manager = nullptr;
    wl_seat* seat = nullptr;
    wl_output* output = nullptr;  // the first one announced

    // wl_proxy_destroy frees only the client's side and sends no request, unlike the keyboard
    // manager's generated destroy call. These proxies live on the injector's queue, so this has to
    // run while the WaylandQueue still exists.
    ~WlrGlobals() {
        if (pointer_manager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(pointer_manager));
        if (keyboard_manager) zwp_virtual_keyboard_manager_v1_destroy(keyboard_manager);
        if (seat) wl_seat_destroy(seat);
        if (output) wl_output_destroy(output);
    }
};

namespace {

using strevalix::log::kv;

template <class T>
T* bind(wl_registry* registry, std::uint32_t name, const wl_interface* iface,
        std::uint32_t version) {
    return static_cast<T*>(wl_registry_bind(registry, name, iface, version));
}

// A later announcement replaces the stored object.
template <class T>
void replace(T*& slot, T* fresh) {
    if (slot) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(slot));
    slot = fresh;
}

// Runs during a roundtrip, once for each global the compositor announces. The bound version is the
// smaller of the announced one and the highest this code uses, since binding above the announced
// version is a protocol error.
void on_wlroots_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
    auto* g = static_cast<WlrGlobals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0) {
        replace(g->seat, bind<wl_seat>(registry, name, &wl_seat_interface, std::min(version, 7u)));
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
        // Keeps the first output, unlike the other globals, where a later announcement wins.
        if (!g->output) {
            g->output =
                bind<wl_output>(registry, name, &wl_output_interface, std::min(version, 3u));
        }
    } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
        const std::uint32_t v = std::min(version, 2u);
        replace(g->pointer_manager,
                bind<zwlr_virtual_pointer_manager_v1>(
                    registry, name, &zwlr_virtual_pointer_manager_v1_interface, v));
        // Stored because open picks the request that creates the pointer by this number: an
        // announced version 3 is stored as 2, version 1 stays 1.
        g->pointer_manager_version = v;
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        replace(g->keyboard_manager,
                bind<zwp_virtual_keyboard_manager_v1>(
                    registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}

// Removals are ignored, yet the listener needs a function in this slot because libwayland calls it
// when a global goes away.
void on_wlroots_global_remove(void*, wl_registry*, std::uint32_t) {}

constexpr wl_registry_listener kWlrootsRegistryListener{on_wlroots_global,
                                                        on_wlroots_global_remove};

}  // namespace

WlrootsInjector::WlrootsInjector() = default;

Result<InjectorPtr> WlrootsInjector::open() {
    // Each resource moves into self as soon as it exists, so an early return cleans up through the
    // destructor. That works at any stage: the pointers start out null and the held sets are
    // empty, so no release is sent.
    std::unique_ptr<WlrootsInjector> self(new WlrootsInjector());
    auto queue = WaylandQueue::connect(
        "connect to Wayland (is Sway up + WAYLAND_DISPLAY/XDG_RUNTIME_DIR set?)");
    if (!queue) return err(std::move(queue.error()));
    self->queue_ = std::move(*queue);
    self->globals_ = std::make_unique<WlrGlobals>();
    WlrGlobals& g = *self->globals_;
    wl_registry_add_listener(self->queue_->registry(), &kWlrootsRegistryListener, &g);
    // The globals are filled in by callbacks, so g may be tested only after this roundtrip has
    // dispatched them.
    if (auto r = self->queue_->roundtrip(); !r) {
        return err(std::move(r.error()).context("Wayland registry roundtrip"));
    }
    if (!g.pointer_manager) return err("compositor lacks zwlr_virtual_pointer_manager_v1");
    if (!g.keyboard_manager) return err("compositor lacks zwp_virtual_keyboard_manager_v1");
    if (!g.seat) return err("compositor advertised no wl_seat");

    // A version-1 manager has no request that names an output.
    self->pointer_ =
        g.pointer_manager_version >= 2
            ? zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(g.pointer_manager,
                                                                                 g.seat, g.output)
            : zwlr_virtual_pointer_manager_v1_create_virtual_pointer(g.pointer_manager, g.seat);
    self->keyboard_ =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(g.keyboard_manager, g.seat);

    auto xkb = XkbKeymapState::build_us();
    if (!xkb) return err(std::move(xkb.error()));
    self->xkb_ = std::move(*xkb);
    // The protocol demands a keymap before the first key. The request passes the descriptor and
    // the byte count, which includes the closing NUL; xkb_ keeps its own copy of the descriptor
    // open.
    zwp_virtual_keyboard_v1_keymap(self->keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1,
                                   self->xkb_->file.get(), self->xkb_->size);
    // Waits for the compositor to process the new devices and the keymap, so a protocol error
    // fails open instead of the first inject.
    if (auto r = self->queue_->roundtrip(); !r) {
        return err(std::move(r.error()).context("keymap upload roundtrip"));
    }
    self->queue_->flush_quietly();
    SX_INFO(kWlrootsLogTarget, "wlroots virtual input ready (pointer + keyboard)",
            kv("output", g.output != nullptr));
    // Zero point of the event timestamps that time_ms hands out.
    self->created_ = std::chrono::steady_clock::now();
    return InjectorPtr(std::move(self));
}

// Releases are sent first, while both devices still exist, and only if the connection has seen no
// error. Afterwards the members are destroyed in reverse order of declaration, so globals_ goes
// before queue_ and its connection.
WlrootsInjector::~WlrootsInjector() {
    if (queue_ && queue_->healthy()) release_held();
    if (pointer_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(pointer_));
    if (keyboard_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboard_));
}

void WlrootsInjector::release_held() {
    if (held_keys_.empty() && held_buttons_.empty()) return;
    // Iterates over a copy because key erases each code from held_keys_, which would invalidate
    // the loop's iterator. The buttons below need the same.
    const auto keys = held_keys_;
    for (auto code : keys) key(code, false);
    const auto buttons = held_buttons_;
    for (auto code : buttons) button(code, false);
    // The requests above are only buffered, and no later inject will flush them; a failure no
    // longer matters at this point.
    queue_->flush_quietly();
}

// Milliseconds since open finished, taken from the steady clock so that changes of the wall clock
// cannot move timestamps backwards.
std::uint32_t WlrootsInjector::time_ms() const {
    const auto now = std::chrono::steady_clock::now();
    if (now < created_) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - created_).count();
    return static_cast<std::uint32_t>(ms);  // wraps after about 49.7 days
}

// Sends the key and then the complete modifier state that results from it, so pressing Shift is
// followed by a modifiers request with Shift depressed, and releasing it by one without. CODE is
// an evdev code, and xkb_ must see each key sent here or the reported modifiers drift from the
// keys.
void WlrootsInjector::key(std::uint16_t code, bool down) {
    zwp_virtual_keyboard_v1_key(
        keyboard_, time_ms(), code,
        down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    const XkbModifiers m = xkb_->update(code, down);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, m.depressed, m.latched, m.locked, m.group);
    // A set holds a code once however often it is pressed, so a repeated KeyDown still needs just
    // one release.
    if (down) {
        held_keys_.insert(code);
    } else {
        held_keys_.erase(code);
    }
}

void WlrootsInjector::button(std::uint32_t code, bool down) {
    zwlr_virtual_pointer_v1_button(
        pointer_, time_ms(), code,
        down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    // A frame closes a group of pointer events; the compositor may hold the button back until it
    // arrives.
    zwlr_virtual_pointer_v1_frame(pointer_);
    if (down) {
        held_buttons_.insert(code);
    } else {
        held_buttons_.erase(code);
    }
}

// Translates one event into requests and queues them without sending. It returns nothing: an event
// that cannot be mapped is dropped, and connection errors surface in the dispatch_and_flush that
// follows in inject.
void WlrootsInjector::play(const InputEvent& ev) {
    switch (ev.kind) {
        case InputEvent::KeyDown:
        case InputEvent::KeyUp: {
            const auto code = vk_to_evdev(ev.a);
            if (!code) {
                SX_DEBUG(kWlrootsLogTarget, "unmapped VK keycode — dropped", kv("vk", ev.a));
                return;
            }
            key(*code, ev.kind == InputEvent::KeyDown);
            return;
        }
        case InputEvent::MouseMove:
            // The deltas travel as unsigned words and are reread as signed: 0xFFFFFFFF is -1,
            // which becomes -256 in 24.8 fixed point.
            zwlr_virtual_pointer_v1_motion(pointer_, time_ms(), fixed_from_double(as_i32(ev.b)),
                                           fixed_from_double(as_i32(ev.c)));
            zwlr_virtual_pointer_v1_frame(pointer_);
            return;
        case InputEvent::MouseMoveAbs: {
            const auto pos = clamp_to_reference(ev);
            // Without a reference size the position has no scale, so the event is dropped.
            if (!pos) return;
            // Passes the reference size as the extent, and the compositor scales the position to
            // the output: 960 of 1920 is the middle.
            zwlr_virtual_pointer_v1_motion_absolute(pointer_, time_ms(), pos->x, pos->y, pos->width,
                                                    pos->height);
            zwlr_virtual_pointer_v1_frame(pointer_);
            return;
        }
        case InputEvent::MouseButtonDown:
        case InputEvent::MouseButtonUp:
            // Button numbers outside 1..5 have no code here and are skipped without a log line.
            if (auto code = linux_button(ev.a)) {
                button(*code, ev.kind == InputEvent::MouseButtonDown);
            }
            return;
        case InputEvent::Scroll: {
            const auto s = scroll_value(ev);
            // Marks the axis event of the same frame as coming from a wheel. One notch forward, an
            // amount of 120, gives -15 on the vertical axis, sent as -3840 in fixed point.
            zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
            zwlr_virtual_pointer_v1_axis(pointer_, time_ms(), s.axis, fixed_from_double(s.value));
            zwlr_virtual_pointer_v1_frame(pointer_);
            return;
        }
        default:
            return;  // gamepad kinds and touch: nothing to send
    }
}

// A success means the requests were queued and flushed as far as the socket allowed, not that the
// compositor acted on them. An event that play dropped also succeeds as long as the connection
// works.
Result<> WlrootsInjector::inject(const InputEvent& ev) {
    play(ev);
    return queue_->dispatch_and_flush();
}

}  // namespace strevalix_host::inject
