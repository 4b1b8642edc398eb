/*
 * Each call is routed to one of four pad managers held in a variant, which select fills once from
 * the negotiated kind. Button and axis events are merged into a stored state per pad, and the
 * whole state, not the change, then goes to the manager. The uinput manager differs from the
 * others: its handle takes no time, it ignores rich input and refresh, and its rumble is gathered
 * pad by pad. The other managers answer for themselves.
 */
#include "strevalix1/pad_backend.hpp"

#include "strevalix/log.hpp"
#include "strevalix1/log_target.hpp"
#include "strevalix1/negotiate.hpp"
#include "util/overloaded.hpp"

namespace strevalix_host::strevalix1 {

namespace {

namespace sx = strevalix;

// A remap given in devices wins over the environment. It is returned as a copy, and only the two
// Sony cases call this, so other kinds never read the environment for it.
inject::RemapConfig remap_of(const PadDevices& devices) {
    return devices.remap ? *devices.remap : inject::RemapConfig::from_env();
}

}  // namespace

// Takes devices by value so that the chosen case can move its opener or ladder into the manager.
// The manager is built in place inside the variant, and now becomes its starting time.
PadBackend PadBackend::select(std::uint8_t gamepad_kind, PadDevices devices,
                              Clock::time_point now) {
    switch (gamepad_kind) {
        case kPadDualSense:
            SX_INFO(kTarget, "gamepad backend: virtual DualSense (UHID hid-playstation)");
            // std::move is only a cast here: the opener is moved from inside the variant's
            // constructor, after remap_of has already returned its copy.
            return PadBackend(Kind::DualSense,
                              Pads(std::in_place_type<inject::DualSenseManager>, remap_of(devices),
                                   std::move(devices.uhid), now));
        case kPadDualShock4:
            SX_INFO(kTarget, "gamepad backend: virtual DualShock 4 (UHID hid-playstation)");
            return PadBackend(Kind::DualShock4,
                              Pads(std::in_place_type<inject::DualShock4Manager>, remap_of(devices),
                                   std::move(devices.uhid), now));
        case kPadXboxOne:
            SX_INFO(kTarget, "gamepad backend: uinput X-Box One/Series pad");
            return PadBackend(Kind::XboxOne, Pads(std::in_place_type<inject::GamepadManager>,
                                                  inject::kXboxOneSPad, devices.uinput));
        case kPadSteamDeck:
            SX_INFO(kTarget, "gamepad backend: virtual Steam Deck (UHID hid-steam)");
            return PadBackend(Kind::SteamDeck,
                              Pads(std::in_place_type<inject::SteamControllerManager>,
                                   std::move(devices.deck), now));
        // A kind number with no case of its own also lands here, so select always yields a usable
        // back-end and needs no error result.
        default:
            // Auto, the Xbox 360 pad and the Steam Controller.
            return PadBackend(Kind::Xbox360, Pads(std::in_place_type<inject::GamepadManager>,
                                                  inject::kXbox360Pad, devices.uinput));
    }
}

// Updates one pad's stored state, then hands a full snapshot to the manager. An event that is
// ignored returns before active_ changes, so it cannot bring a pad into being.
void PadBackend::on_event(const sx::InputEvent& ev, Clock::time_point now) {
    const auto index = sx::gamepad_pad_index(ev);
    if (!index) return;
    PadInputState& st = states_[*index];
    if (ev.kind == sx::InputEvent::GamepadButtons) {
        // ev.a is a button mask and ev.b tells press from release. With buttons at 0x5, a release
        // of 0x4 leaves 0x1; repeating a press or release changes nothing.
        if (ev.b != 0) {
            st.buttons |= ev.a;
        } else {
            st.buttons &= ~ev.a;
        }
    } else if (ev.kind == sx::InputEvent::GamepadAxis) {
        const auto axis = sx::clamp_gamepad_axis(ev.a, ev.b);
        if (!axis) return;
        // Both widths are computed up front, but each axis uses just one: sticks the signed 16-bit
        // value, triggers the 8-bit one. A stick value of -300 gives v = -300 and t = 212, and t
        // is then ignored.
        const auto v = static_cast<std::int16_t>(axis->value);
        const auto t = static_cast<std::uint8_t>(axis->value);
        switch (axis->axis) {
            case sx::gamepad_axis::kLeftX:
                st.lx = v;
                break;
            case sx::gamepad_axis::kLeftY:
                st.ly = v;
                break;
            case sx::gamepad_axis::kRightX:
                st.rx = v;
                break;
            case sx::gamepad_axis::kRightY:
                st.ry = v;
                break;
            case sx::gamepad_axis::kLeftTrigger:
                st.lt = t;
                break;
            // Unknown axes have already returned above, so what remains here is the right trigger.
            default:
                st.rt = t;
                break;
        }
    } else {
        return;
    }
    // Bits are only ever added: once pads 0 and 2 have sent events the mask is 5, and it stays so
    // for the life of this object.
    active_ = static_cast<std::uint16_t>(active_ | (1u << *index));

    inject::GamepadEvent::State s;
    s.buttons = st.buttons;
    s.index = static_cast<std::uint16_t>(*index);
    s.active = active_;
    s.lx = st.lx;
    s.ly = st.ly;
    s.rx = st.rx;
    s.ry = st.ry;
    s.lt = st.lt;
    s.rt = st.rt;
    // Overload resolution prefers the exact GamepadManager lambda to the generic one, which serves
    // the three managers that share the same handle signature.
    std::visit(Overloaded{
                   [&](inject::GamepadManager& m) { m.handle(inject::GamepadEvent{s}); },
                   [&](auto& m) { m.handle(s, now); },
               },
               pads_);
}

void PadBackend::on_rich(const sx::RichInput& in, Clock::time_point now) {
    std::visit(Overloaded{
                   [](inject::GamepadManager&) {},
                   [&](auto& m) { m.apply(in, now); },
               },
               pads_);
}

inject::PadFeedback PadBackend::feedback() {
    return std::visit(Overloaded{
                          [](inject::GamepadManager& m) {
                              inject::PadFeedback out;
                              // Slots run in ascending order, which gives the rumble list its
                              // order. Slots without a pad are skipped, and a pad with nothing to
                              // report adds no entry.
                              for (std::size_t i = 0; i < sx::kMaxPads; ++i) {
                                  auto* pad = m.pad(i);
                                  if (!pad) continue;
                                  if (auto r = pad->pump_ff()) {
                                      out.rumble.push_back(sx::RumbleDatagram{
                                          static_cast<std::uint16_t>(i), r->first, r->second});
                                  }
                              }
                              return out;
                          },
                          [](auto& m) { return m.feedback(); },
                      },
                      pads_);
}

// The uinput alternative does nothing, since the kernel keeps the last key and axis values of such
// a device and there is no report to repeat.
void PadBackend::refresh(Clock::time_point now) {
    std::visit(Overloaded{
                   [](inject::GamepadManager&) {},
                   [&](auto& m) { m.refresh(now); },
               },
               pads_);
}

// One generic lambda covers all the alternatives, so a manager added to the variant must offer
// disabled() and present() too.
bool PadBackend::disabled() const {
    return std::visit([](const auto& m) { return m.disabled(); }, pads_);
}

bool PadBackend::present(std::size_t pad) const {
    return std::visit([&](const auto& m) { return m.present(pad); }, pads_);
}

}  // namespace strevalix_host::strevalix1
