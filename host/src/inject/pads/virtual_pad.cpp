/*
 * Emulates a gamepad on a uinput descriptor and runs two flows over it: key and axis events go
 * out, force-feedback requests come in. create() opens the node and has setup() declare keys, axes
 * and effects, which the kernel accepts only before UI_DEV_CREATE. write_state() then sends input
 * states, while pump_ff() reads what programs ask for, keeps it in effects_ and mixes it into one
 * rumble pair. The caller has to keep calling pump_ff(): a program uploading an effect waits for
 * the answer given there, and an effect's end is noticed there too.
 */
#include "inject/pads/virtual_pad.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace strevalix_host::inject {
namespace {

using strevalix_host::Error;
namespace gb = strevalix::gamepad_button;

std::string os_error(int err) {
    return std::strerror(err);
}

// Key codes in the order they are declared and written.
struct KeyMap {
    // A mask to AND with the state's buttons word, not a bit number.
    std::uint32_t bit;
    std::uint16_t code;
};
// Drives both setup() and write_state(), so a key added here is declared as well as sent; the
// kernel ignores events for undeclared codes. The D-pad is absent because it goes out as the two
// hat axes.
constexpr std::array<KeyMap, 15> kKeys{{
    {gb::kA, BTN_A},
    {gb::kB, BTN_B},
    {gb::kX, BTN_X},
    {gb::kY, BTN_Y},
    {gb::kLeftShoulder, BTN_TL},
    {gb::kRightShoulder, BTN_TR},
    {gb::kBack, BTN_SELECT},
    {gb::kStart, BTN_START},
    {gb::kGuide, BTN_MODE},
    {gb::kLeftStick, BTN_THUMBL},
    {gb::kRightStick, BTN_THUMBR},
    {gb::kPaddleRightUpper, BTN_TRIGGER_HAPPY5},
    {gb::kPaddleLeftUpper, BTN_TRIGGER_HAPPY6},
    {gb::kPaddleRightLower, BTN_TRIGGER_HAPPY7},
    {gb::kPaddleLeftLower, BTN_TRIGGER_HAPPY8},
}};

// The range declared for one axis. The kernel uses fuzz to filter out small jitter; flat is the
// dead zone around the centre.
struct AxisSetup {
    std::uint16_t code;
    std::int32_t min, max, fuzz, flat;
};
constexpr std::array<AxisSetup, 8> kAxes{{
    {ABS_X, -32768, 32767, 16, 128},
    {ABS_Y, -32768, 32767, 16, 128},
    {ABS_RX, -32768, 32767, 16, 128},
    {ABS_RY, -32768, 32767, 16, 128},
    {ABS_Z, 0, 255, 0, 0},
    {ABS_RZ, 0, 255, 0, 0},
    {ABS_HAT0X, -1, 1, 0, 0},
    {ABS_HAT0Y, -1, 1, 0, 0},
}};

// Y axes point down on the device: negate, and -32768 has no positive twin.
std::int32_t flip_y(std::int16_t v) {
    return std::min<std::int32_t>(-std::int32_t{v}, 32767);
}

int bit_set(std::uint32_t word, std::uint32_t bit) {
    return (word & bit) ? 1 : 0;
}

Result<> setup(int fd, const PadIdentity& id) {
    const std::pair<int, const char*> evbits[] = {{EV_KEY, "UI_SET_EVBIT(EV_KEY)"},
                                                  {EV_ABS, "UI_SET_EVBIT(EV_ABS)"},
                                                  {EV_FF, "UI_SET_EVBIT(EV_FF)"}};
    for (auto [bit, label] : evbits) {
        if (auto r = ioctl_int(fd, UI_SET_EVBIT, bit, label); !r) return r;
    }
    for (const auto& k : kKeys) {
        if (auto r = ioctl_int(fd, UI_SET_KEYBIT, k.code, "UI_SET_KEYBIT"); !r) return r;
    }
    if (auto r = ioctl_int(fd, UI_SET_FFBIT, FF_RUMBLE, "UI_SET_FFBIT(FF_RUMBLE)"); !r) return r;
    if (auto r = ioctl_int(fd, UI_SET_FFBIT, FF_GAIN, "UI_SET_FFBIT(FF_GAIN)"); !r) return r;
    // UI_ABS_SETUP also enables the axis, so no UI_SET_ABSBIT call is needed.
    for (const auto& a : kAxes) {
        uinput_abs_setup abs{};
        abs.code = a.code;
        abs.absinfo.minimum = a.min;
        abs.absinfo.maximum = a.max;
        abs.absinfo.fuzz = a.fuzz;
        abs.absinfo.flat = a.flat;
        if (auto r = ioctl_ptr(fd, UI_ABS_SETUP, &abs, "UI_ABS_SETUP"); !r) return r;
    }
    uinput_setup dev{};
    dev.id.bustype = BUS_USB;
    dev.id.vendor = id.vendor;
    dev.id.product = id.product;
    dev.id.version = id.version;
    std::strncpy(dev.name, id.name,
                 sizeof dev.name - 1);  // dev is zeroed: the name stays terminated
    // Must not be 0 on a device with EV_FF, or UI_DEV_CREATE fails.
    dev.ff_effects_max = 16;
    if (auto r = ioctl_ptr(fd, UI_DEV_SETUP, &dev, "UI_DEV_SETUP"); !r) return r;
    return ioctl_int(fd, UI_DEV_CREATE, 0, "UI_DEV_CREATE");
}

}  // namespace

Result<> ioctl_int(int fd, unsigned long request, int arg, const char* label) {
    if (::ioctl(fd, request, arg) < 0)
        return err(Error(fmt::format("{}: {}", label, os_error(errno))));
    return {};
}

// For requests that take a structure, which the kernel may also fill in, as the UI_BEGIN_FF_*
// calls do.
Result<> ioctl_ptr(int fd, unsigned long request, void* arg, const char* label) {
    if (::ioctl(fd, request, arg) < 0)
        return err(Error(fmt::format("{}: {}", label, os_error(errno))));
    return {};
}

Result<VirtualPad> VirtualPad::create(const PadIdentity& id, const char* path) {
    // Read access is needed for the force-feedback requests, and O_NONBLOCK lets pump_ff() read
    // until the queue is empty without stalling.
    UniqueFd fd(::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return err(Error(fmt::format(
            "open {}: {} (install the udev rule granting the 'input' group access — see "
            "scripts/60-strevalix.rules — and add the user to the 'input' group)",
            path, os_error(errno))));
    }
    if (auto r = setup(fd.get(), id); !r) return err(std::move(r.error()));
    return VirtualPad(std::move(fd));
}

VirtualPad& VirtualPad::operator=(VirtualPad&& other) noexcept {
    if (this != &other) {
        // The device owned so far goes first, while its descriptor is still here. The button and
        // rumble history is then taken over with the new device, since it describes what that
        // device last sent and reported.
        destroy();
        fd_ = std::move(other.fd_);
        effects_ = std::move(other.effects_);
        next_id_ = other.next_id_;
        gain_ = other.gain_;
        last_rumble_ = other.last_rumble_;
        last_buttons_ = other.last_buttons_;
    }
    return *this;
}

VirtualPad::~VirtualPad() {
    destroy();
}

void VirtualPad::destroy() {
    // Nothing to remove when fd_ is empty, as after an earlier destroy().
    if (!fd_) return;
    (void)::ioctl(fd_.get(), UI_DEV_DESTROY);
    fd_.reset();
    effects_.clear();
}

void VirtualPad::write_event(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    // A failed write is dropped: the next state carries every axis again.
    (void)!::write(fd_.get(), &ev, sizeof ev);
}

void VirtualPad::write_state(const GamepadEvent::State& s) {
    // XOR leaves the keys that differ from the last state: 0101 followed by 0110 gives 0011, so
    // one release and one press are sent.
    const std::uint32_t changed = s.buttons ^ last_buttons_;
    for (const auto& k : kKeys) {
        if (changed & k.bit) write_event(EV_KEY, k.code, bit_set(s.buttons, k.bit));
    }
    last_buttons_ = s.buttons;
    write_event(EV_ABS, ABS_X, s.lx);
    write_event(EV_ABS, ABS_Y, flip_y(s.ly));
    write_event(EV_ABS, ABS_RX, s.rx);
    write_event(EV_ABS, ABS_RY, flip_y(s.ry));
    write_event(EV_ABS, ABS_Z, s.lt);
    write_event(EV_ABS, ABS_RZ, s.rt);
    // Opposite directions cancel out: right alone gives 1, left alone -1, both 0.
    write_event(EV_ABS, ABS_HAT0X,
                bit_set(s.buttons, gb::kDpadRight) - bit_set(s.buttons, gb::kDpadLeft));
    write_event(EV_ABS, ABS_HAT0Y,
                bit_set(s.buttons, gb::kDpadDown) - bit_set(s.buttons, gb::kDpadUp));
    // Readers take the events up to this one as a single update.
    write_event(EV_SYN, SYN_REPORT, 0);
}

void VirtualPad::on_ff_event(std::uint16_t code, std::int32_t value, Clock::time_point now) {
    // Gain arrives in the same code field as effect ids, so it is told apart before the lookup.
    if (code == FF_GAIN) {
        // A negative value turns into a huge unsigned one and is capped to full gain.
        gain_ = std::min<std::uint32_t>(static_cast<std::uint32_t>(value), 0xffff);
        return;
    }
    auto it = effects_.find(static_cast<std::int16_t>(code));
    if (it == effects_.end()) return;
    Effect& e = it->second;
    // A value of 0 stops the effect and any other starts it. An effect of length 0 runs until
    // stopped; one of 500 ms started at 10.0 s gets the end time 10.5 s, and starting it again
    // moves that end.
    if (value == 0) {
        e.play = Effect::Play::Stopped;
    } else if (e.length_ms == 0) {
        e.play = Effect::Play::Endless;
    } else {
        e.play = Effect::Play::Until;
        e.until = now + std::chrono::milliseconds(e.length_ms);
    }
}

// The event carries just a request id. UI_BEGIN_FF_UPLOAD fetches the effect for it, and
// UI_END_FF_UPLOAD with the same id returns retval and lets the uploading program go on.
void VirtualPad::on_upload(std::int32_t request_id) {
    uinput_ff_upload up{};
    up.request_id = static_cast<std::uint32_t>(request_id);
    if (!ioctl_ptr(fd_.get(), UI_BEGIN_FF_UPLOAD, &up, "UI_BEGIN_FF_UPLOAD")) return;
    if (up.effect.id == -1) up.effect.id = next_id_++;
    if (up.effect.type == FF_RUMBLE) {
        // Uploading an existing id again replaces strengths and length but leaves play and until
        // alone, so a running effect changes strength at once and keeps its end time.
        Effect& e = effects_[up.effect.id];  // a new entry starts stopped
        e.strong = up.effect.u.rumble.strong_magnitude;
        e.weak = up.effect.u.rumble.weak_magnitude;
        e.length_ms = up.effect.replay.length;
    }
    up.retval = 0;
    (void)ioctl_ptr(fd_.get(), UI_END_FF_UPLOAD, &up, "UI_END_FF_UPLOAD");
}

void VirtualPad::on_erase(std::int32_t request_id) {
    uinput_ff_erase er{};
    er.request_id = static_cast<std::uint32_t>(request_id);
    if (!ioctl_ptr(fd_.get(), UI_BEGIN_FF_ERASE, &er, "UI_BEGIN_FF_ERASE")) return;
    effects_.erase(static_cast<std::int16_t>(er.effect_id));
    er.retval = 0;
    (void)ioctl_ptr(fd_.get(), UI_END_FF_ERASE, &er, "UI_END_FF_ERASE");
}

std::optional<VirtualPad::Rumble> VirtualPad::pump_ff(Clock::time_point now) {
    for (;;) {
        input_event ev{};
        // An empty queue makes the non-blocking read fail, which ends the loop.
        if (::read(fd_.get(), &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) break;
        if (ev.type == EV_FF) {
            on_ff_event(ev.code, ev.value, now);
        } else if (ev.type == EV_UINPUT && ev.code == UI_FF_UPLOAD) {
            on_upload(ev.value);
        } else if (ev.type == EV_UINPUT && ev.code == UI_FF_ERASE) {
            on_erase(ev.value);
        }
    }
    std::uint32_t strong = 0, weak = 0;
    for (auto& [id, e] : effects_) {
        // No timer runs: an effect past its end is stopped by the first call that comes after it.
        if (e.play == Effect::Play::Until && e.until <= now) e.play = Effect::Play::Stopped;
        if (e.play == Effect::Play::Stopped) continue;
        // Simultaneous effects add up, capped at each step: 40000 + 40000 gives 65535.
        strong = std::min<std::uint32_t>(strong + e.strong, 0xffff);
        weak = std::min<std::uint32_t>(weak + e.weak, 0xffff);
    }
    // The largest product, 65535 * 65535, still fits 32 bits; full strength at full gain comes out
    // as 65534.
    const Rumble scaled{static_cast<std::uint16_t>(strong * gain_ / 65536),
                        static_cast<std::uint16_t>(weak * gain_ / 65536)};
    // Compared after scaling, so a gain change alone can also report a new pair. The initial {0,
    // 0} keeps an idle pad silent.
    if (scaled == last_rumble_) return std::nullopt;
    last_rumble_ = scaled;
    return scaled;
}

}  // namespace strevalix_host::inject
