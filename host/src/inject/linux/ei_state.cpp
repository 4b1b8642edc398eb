/*
 * Translates input events into requests for a suitable device and follows the server's device
 * events to know which devices may be used. handle_ei keeps the list of slots, and inject picks
 * the first resumed one with the needed capability, starts emulation if necessary, sends the
 * request and closes it with a frame. What was pressed is remembered until its release, so
 * release_all can send the missing releases through the same path. Failed requests are logged and
 * do not stop the session.
 */
#include "inject/linux/ei_state.hpp"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "inject/key_table.hpp"
#include "inject/linux/mouse.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::inject::ei {

// Shared by all sessions in the process, so the touch warning appears once and not again after
// each reconnect.
std::atomic<bool> g_touch_warned{false};

namespace {

using strevalix::InputEvent;
using strevalix::log::kv;

struct KindInfo {
    std::string_view name;
    Capability cap;
};

// By InputEvent kind: the printed name, and the capability it needs (the
// kind's bit in the logged mask is its index in the list of kinds below).
std::optional<KindInfo> kind_info(std::uint8_t kind) {
    // Kinds without an entry yield nothing, and inject leaves them out before counting or logging.
    switch (kind) {
        case InputEvent::KeyDown:
            return KindInfo{"KeyDown", Capability::Keyboard};
        case InputEvent::KeyUp:
            return KindInfo{"KeyUp", Capability::Keyboard};
        case InputEvent::MouseMove:
            return KindInfo{"MouseMove", Capability::Pointer};
        case InputEvent::MouseMoveAbs:
            return KindInfo{"MouseMoveAbs", Capability::PointerAbsolute};
        case InputEvent::MouseButtonDown:
            return KindInfo{"MouseButtonDown", Capability::Button};
        case InputEvent::MouseButtonUp:
            return KindInfo{"MouseButtonUp", Capability::Button};
        case InputEvent::Scroll:
            return KindInfo{"MouseScroll", Capability::Scroll};
        case InputEvent::TouchDown:
            return KindInfo{"TouchDown", Capability::Touchscreen};
        case InputEvent::TouchMotion:
            return KindInfo{"TouchMove", Capability::Touchscreen};
        case InputEvent::TouchUp:
            return KindInfo{"TouchUp", Capability::Touchscreen};
        default:
            return std::nullopt;
    }
}

std::uint32_t kind_bit(std::uint8_t kind) {
    switch (kind) {
        case InputEvent::MouseMove:
            return 0;
        case InputEvent::MouseMoveAbs:
            return 1;
        case InputEvent::MouseButtonDown:
            return 2;
        case InputEvent::MouseButtonUp:
            return 3;
        case InputEvent::Scroll:
            return 4;
        case InputEvent::KeyDown:
            return 5;
        case InputEvent::KeyUp:
            return 6;
        case InputEvent::TouchDown:
            return 7;
        case InputEvent::TouchMotion:
            return 8;
        // Only TouchUp gets here, because inject has already turned away the kinds that kind_info
        // does not know.
        default:
            return 9;
    }
}

bool is_touch(std::uint8_t kind) {
    return kind == InputEvent::TouchDown || kind == InputEvent::TouchMotion ||
           kind == InputEvent::TouchUp;
}

void hold(std::vector<std::uint32_t>& list, std::uint32_t v) {
    // A value is listed once even if its press arrives repeatedly, as with a key's auto-repeat, so
    // a session's end sends one release for it.
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

void unhold(std::vector<std::uint32_t>& list, std::uint32_t v) {
    // Does nothing for a value that is not listed, such as a release whose press was dropped.
    std::erase(list, v);
}

}  // namespace

std::uint64_t monotonic_micros() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds and the nanosecond remainder are joined, with fractions of a microsecond cut
    // off: 2 s and 500,999 ns give 2,000,500.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

namespace {

// NX (0..1) of the way along one axis of a region that starts at OFFSET and
// is SIZE logical pixels long. The region covers [offset, offset + size), so
// the far end maps to the start of its last physical pixel, 1 / SCALE
// logical pixels before the end (a server drops positions outside).
float along(float nx, std::uint32_t offset, std::uint32_t size, float scale) {
    // Worked out in double, where the sum of two 32-bit numbers is exact. Offset 1920, size 1280
    // and scale 2 give an end of 3200 and a pixel of 0.5, so nx = 1 lands on 3199.5 and nx = 0.5
    // on 2560.
    const double start = offset;
    const double end = start + size;
    // A scale that is zero, negative or not finite counts as 1, which avoids a division by zero.
    const double pixel = std::isfinite(scale) && scale > 0 ? 1.0 / scale : 1.0;
    const double v =
        std::clamp(start + static_cast<double>(nx) * size, start, std::max(start, end - pixel));
    // Floats above 2^24 are 2 apart. With offset 16777216, size 4 and scale 1, the far end
    // 16777219 rounds to 16777220, which is the end itself, and the step back gives 16777218.
    float f = static_cast<float>(v);
    // Far from the origin a float may round up onto the end itself.
    if (size > 0 && static_cast<double>(f) >= end) f = std::nextafter(f, 0.0f);
    return f;
}

}  // namespace

// The position is first made a fraction of the client's reference size and then spread over the
// region, so the two may differ in size and shape. Positions outside the reference are clamped to
// its edges: -5 becomes 0. Width and height must not be zero, which emit_absolute checks before it
// calls.
RegionPoint map_to_region(std::int32_t x, std::int32_t y, std::uint32_t ref_size,
                          const Region& region) {
    const auto size = strevalix::unpack_reference_size(ref_size);
    const float nx = std::clamp(static_cast<float>(x) / static_cast<float>(size.width), 0.0f, 1.0f);
    const float ny =
        std::clamp(static_cast<float>(y) / static_cast<float>(size.height), 0.0f, 1.0f);
    return {along(nx, region.x, region.width, region.scale),
            along(ny, region.y, region.height, region.scale)};
}

// session_main asks this to decide whether its watchdog is still needed.
bool EiState::any_slot_resumed() const {
    return std::any_of(devices_.begin(), devices_.end(),
                       [](const DeviceSlot& s) { return s.resumed; });
}

namespace {

// Failures that repeat with every event are logged at the 1st, 2nd, 4th…
bool first_or_doubling(std::uint64_t& count) {
    ++count;
    // True when the new count is a power of two. The caller logs the same counter, so a line tells
    // how many failures there have been so far.
    return (count & (count - 1)) == 0;
}

}  // namespace

// Takes the outcome of a request that has already been handed to the client. A failure is only
// counted and logged, and the caller carries on as if it had worked.
void EiState::queue(Result<> r) {
    if (!r && first_or_doubling(not_sent_)) {
        SX_WARN(kLogTarget, "libei: request not sent", kv("error", r.error().message()),
                kv("count", not_sent_));
    }
}

// Counts its failures apart from those of queue, so that one kind does not silence the other's log
// lines.
void EiState::flush() {
    if (auto r = client_.flush(); !r && first_or_doubling(flush_failed_)) {
        SX_WARN(kLogTarget, "libei: ctx.flush failed", kv("error", r.error().message()),
                kv("count", flush_failed_));
    }
}

// Applies one server event to the slots. A device is usable only between its resume and the next
// pause or removal, and inject relies on these flags alone.
void EiState::handle_ei(const ClientEvent& ev) {
    if (const auto* seat = std::get_if<SeatAdded>(&ev)) {
        // Binds with the full set of capabilities the seat offers; which of them a device really
        // has is checked later for each event.
        queue(client_.bind(seat->seat, seat->capabilities));
        flush();
    } else if (const auto* added = std::get_if<DeviceAdded>(&ev)) {
        // A device announced twice keeps its one slot, and with it its current state.
        if (std::any_of(devices_.begin(), devices_.end(),
                        [&](const DeviceSlot& s) { return s.device == added->device; })) {
            return;
        }
        const DeviceInfo* dev = client_.device(added->device);
        SX_INFO(kLogTarget, "libei: device added", kv("device", dev ? dev->name : std::string()),
                kv("ty", dev ? dev->type : 0u));
        if (dev) {
            for (const auto& r : dev->regions) {
                SX_DEBUG(kLogTarget, "libei: device region", kv("device", dev->name), kv("x", r.x),
                         kv("y", r.y), kv("width", r.width), kv("height", r.height),
                         kv("scale", r.scale));
            }
        }
        // A new device starts out neither resumed nor emulating, so it gets no input until its
        // resume arrives.
        devices_.push_back(DeviceSlot{added->device, false, false});
    } else if (const auto* removed = std::get_if<DeviceRemoved>(&ev)) {
        std::erase_if(devices_, [&](const DeviceSlot& s) { return s.device == removed->device; });
    } else if (const auto* paused = std::get_if<DevicePaused>(&ev)) {
        for (auto& s : devices_) {
            // Emulation ends together with the pause, so both flags fall.
            if (s.device == paused->device) s.resumed = s.emulating = false;
        }
    } else if (const auto* resumed = std::get_if<DeviceResumed>(&ev)) {
        // The latest serial is kept because start_emulating and frame pass it back to the server.
        last_serial_ = resumed->serial;
        for (auto& s : devices_) {
            if (s.device != resumed->device) continue;
            s.resumed = true;
            // Makes the next event for this device send start_emulating again before any input.
            s.emulating = false;
            const DeviceInfo* dev = client_.device(s.device);
            if (!dev) continue;
            SX_INFO(kLogTarget, "libei: device RESUMED (now emittable)", kv("name", dev->name),
                    kv("pointer", dev->has(Capability::Pointer)),
                    kv("pointer_abs", dev->has(Capability::PointerAbsolute)),
                    kv("keyboard", dev->has(Capability::Keyboard)),
                    kv("button", dev->has(Capability::Button)),
                    kv("scroll", dev->has(Capability::Scroll)));
        }
    } else if (const auto* mods = std::get_if<ModifiersChanged>(&ev)) {
        last_serial_ = mods->serial;
    }
}

// Plays one event on the first resumed device that has the capability, in the order the devices
// were added. Without such a device the event is dropped, not kept for later.
void EiState::inject(const InputEvent& ev) {
    const auto info = kind_info(ev.kind);
    if (!info) return;  // the gamepad kinds
    ++event_count_;
    const std::uint32_t bit = 1u << kind_bit(ev.kind);
    // Logs the first event of each kind, the first five overall and then each 600th, so a fast
    // mouse does not flood the log. The mask holds one bit per kind.
    const bool logged = !(kinds_logged_ & bit) || event_count_ < 6 || event_count_ % 600 == 0;
    kinds_logged_ |= bit;

    std::size_t idx = 0;
    const DeviceInfo* dev = nullptr;
    for (; idx < devices_.size(); ++idx) {
        if (!devices_[idx].resumed) continue;
        dev = client_.device(devices_[idx].device);
        if (dev && dev->has(info->cap)) break;
        // Cleared so that after the last slot dev is null unless the loop stopped at a match; idx
        // then still names the matching slot.
        dev = nullptr;
    }
    if (!dev) {
        if (logged) {
            const auto resumed = std::count_if(devices_.begin(), devices_.end(),
                                               [](const DeviceSlot& s) { return s.resumed; });
            SX_WARN(kLogTarget, "libei: DROP — no resumed device exposes this capability",
                    kv("n", event_count_), kv("kind", info->name),
                    kv("cap", capability_name(info->cap)), kv("devices", devices_.size()),
                    kv("resumed", resumed));
        }
        // exchange returns the old value, so only the first caller to get here logs the warning,
        // even with several threads.
        if (is_touch(ev.kind) && !g_touch_warned.exchange(true)) {
            SX_WARN(kLogTarget,
                    "touch received but the compositor's EIS exposed no touchscreen device — "
                    "touch is dropped (KWin's libei may not implement ei_touchscreen yet; "
                    "gamescope / a newer compositor may)");
        }
        return;
    }
    DeviceSlot& slot = devices_[idx];
    // Input has to come after start_emulating, which is sent once per resume. Each start carries
    // the next sequence number.
    if (!slot.emulating) {
        queue(client_.start_emulating(slot.device, last_serial_, sequence_));
        ++sequence_;
        slot.emulating = true;
    }
    const bool emitted = emit(ev, slot, *dev);
    // An event that produced no request, such as an unmapped key, changes no held list and gets no
    // frame.
    if (emitted) {
        switch (ev.kind) {
            case InputEvent::KeyDown:
                // The lists hold the client's own codes, not the translated ones, so that
                // release_all can put them through inject and get the same translation as the
                // press.
                hold(keys_held_, ev.a);
                break;
            case InputEvent::KeyUp:
                unhold(keys_held_, ev.a);
                break;
            case InputEvent::MouseButtonDown:
                hold(buttons_held_, ev.a);
                break;
            case InputEvent::MouseButtonUp:
                unhold(buttons_held_, ev.a);
                break;
            case InputEvent::TouchDown:
                hold(touches_held_, ev.a);
                break;
            case InputEvent::TouchUp:
                unhold(touches_held_, ev.a);
                break;
            default:
                break;
        }
        // The frame marks the end of the requests that belong together; the server applies them as
        // one step.
        queue(client_.frame(slot.device, last_serial_, monotonic_micros()));
    }
    flush();
    if (logged) {
        SX_INFO(kLogTarget, "libei: emitted", kv("n", event_count_), kv("kind", info->name),
                kv("idx", idx), kv("emitted", emitted));
    }
}

bool EiState::emit_absolute(const InputEvent& ev, std::uint64_t device, const DeviceInfo& dev,
                            Capability cap) {
    const auto size = strevalix::unpack_reference_size(ev.d);
    // Without a region there is nothing to map onto, and a reference size with a zero side would
    // mean dividing by zero.
    if (dev.regions.empty() || size.width == 0 || size.height == 0) return false;
    // Field d packs the reference size, while b and c hold the position. The device's first region
    // is used, whichever others it has.
    const auto p = map_to_region(as_i32(ev.b), as_i32(ev.c), ev.d, dev.regions.front());
    SX_DEBUG(kLogTarget, "libei: absolute position", kv("x", p.x), kv("y", p.y));
    if (cap == Capability::PointerAbsolute) {
        queue(client_.send(device, cap, request::kMotionAbsolute,
                           {Value::f32(p.x), Value::f32(p.y)}));
    } else {
        const auto op =
            ev.kind == InputEvent::TouchDown ? request::kTouchDown : request::kTouchMotion;
        // The client's touch id goes along unchanged, which ties later motion and the final up to
        // the same finger.
        queue(client_.send(device, cap, op, {Value::u32(ev.a), Value::f32(p.x), Value::f32(p.y)}));
    }
    return true;
}

// Sends the one request that matches the event. True means that a request was made, not that it
// got through, since queue only logs a failure. False means that the event has no counterpart: an
// unknown button or key, or a position that cannot be mapped.
bool EiState::emit(const InputEvent& ev, const DeviceSlot& slot, const DeviceInfo& dev) {
    const std::uint64_t device = slot.device;
    switch (ev.kind) {
        case InputEvent::MouseMove:
            queue(client_.send(device, Capability::Pointer, request::kMotionRelative,
                               {Value::f32(static_cast<float>(as_i32(ev.b))),
                                Value::f32(static_cast<float>(as_i32(ev.c)))}));
            return true;
        case InputEvent::MouseMoveAbs:
            return emit_absolute(ev, device, dev, Capability::PointerAbsolute);
        case InputEvent::MouseButtonDown:
        case InputEvent::MouseButtonUp: {
            const auto code = linux_button(ev.a);
            if (!code) return false;
            queue(client_.send(
                device, Capability::Button, request::kButton,
                {Value::u32(*code), Value::u32(ev.kind == InputEvent::MouseButtonDown ? 1 : 0)}));
            return true;
        }
        case InputEvent::Scroll: {
            // One wheel event is one discrete scroll: the server derives the
            // smooth value from it (sending both would scroll twice).
            const bool horizontal = ev.a == strevalix::kScrollHorizontal;
            const std::int32_t amount = as_i32(ev.b);
            // EI's vertical axis points down: a wheel turned forward is negative.
            const std::int32_t down = amount == INT32_MIN ? INT32_MAX : -amount;
            queue(client_.send(
                device, Capability::Scroll, request::kScrollDiscrete,
                {Value::i32(horizontal ? amount : 0), Value::i32(horizontal ? 0 : down)}));
            return true;
        }
        case InputEvent::KeyDown:
        case InputEvent::KeyUp: {
            const auto code = vk_to_evdev(ev.a);
            if (!code) {
                SX_DEBUG(kLogTarget, "libei: unmapped VK keycode — dropped", kv("vk", ev.a));
                return false;
            }
            queue(client_.send(
                device, Capability::Keyboard, request::kKey,
                {Value::u32(*code), Value::u32(ev.kind == InputEvent::KeyDown ? 1 : 0)}));
            return true;
        }
        case InputEvent::TouchDown:
        case InputEvent::TouchMotion:
            return emit_absolute(ev, device, dev, Capability::Touchscreen);
        case InputEvent::TouchUp:
            // An up carries just the touch id, so it needs neither a region nor a reference size.
            queue(client_.send(device, Capability::Touchscreen, request::kTouchUp,
                               {Value::u32(ev.a)}));
            return true;
        default:
            return false;
    }
}

void EiState::release_all() {
    // The lists are moved out first because inject removes entries from the members, which would
    // upset a loop running over them. It also leaves them empty when a release cannot be sent.
    auto buttons = std::exchange(buttons_held_, {});
    auto keys = std::exchange(keys_held_, {});
    auto touches = std::exchange(touches_held_, {});
    if (!buttons.empty() || !keys.empty() || !touches.empty()) {
        SX_INFO(kLogTarget, "libei: releasing input still held at session end",
                kv("keys", keys.size()), kv("buttons", buttons.size()),
                kv("touches", touches.size()));
    }
    // These go through the normal path and so need a resumed device with the right capability; if
    // there is none left, inject drops them like other input.
    for (auto b : buttons) inject(InputEvent{InputEvent::MouseButtonUp, b, 0, 0, 0});
    for (auto k : keys) inject(InputEvent{InputEvent::KeyUp, k, 0, 0, 0});
    for (auto t : touches) inject(InputEvent{InputEvent::TouchUp, t, 0, 0, 0});
}

}  // namespace strevalix_host::inject::ei
