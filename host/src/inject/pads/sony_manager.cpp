/*
 * Runs the virtual Sony pads: input updates a stored DsState per slot and is written at once, and
 * feedback is filtered so that unchanged values are not repeated. Pad states and touch or motion
 * records arrive separately and are merged in the stored state. The owner has to call service()
 * regularly, because refresh() repeats old reports and feedback() drains the pads, which is also
 * when the driver's feature requests get answered.
 */
#include "inject/pads/sony_manager.hpp"

#include <variant>

#include "strevalix/log.hpp"
#include "util/overloaded.hpp"

namespace strevalix_host::inject {

namespace {

constexpr auto kSonyKeepAlive = std::chrono::milliseconds(8);
using strevalix::log::kv;

// Finger 0 uses touch point 0 and every other finger number shares point 1. Coordinates must
// already be in the pad's own range.
void set_point(DsState& st, std::uint8_t finger, bool contact, std::uint32_t x, std::uint32_t y) {
    const std::size_t p = finger == 0 ? 0 : 1;
    st.touch[p].id = static_cast<std::uint8_t>(p);
    st.touch[p].contact = contact;
    st.touch[p].x = static_cast<std::uint16_t>(x);
    st.touch[p].y = static_cast<std::uint16_t>(y);
}

}  // namespace

// Works in two steps: the loop keeps the last light, player-light and trigger item of the pass,
// then each is compared with `sent`. If red was sent and a pass holds blue then red, nothing goes
// out for the light. Haptics are pushed during the loop, so they come before the rest in the
// result.
std::vector<strevalix::HidOutput> changed_feedback(std::vector<strevalix::HidOutput> items,
                                                   SentFeedback& sent) {
    using strevalix::HidOutput;
    // The newest of each kind in this pass, and the rest in order.
    std::optional<HidOutput::Led> led;
    std::optional<HidOutput::PlayerLeds> player;
    std::array<std::optional<HidOutput::Trigger>, 2> triggers;
    std::vector<HidOutput> out;
    for (auto& item : items) {
        std::visit(Overloaded{
                       [&](HidOutput::Led& l) { led = l; },
                       [&](HidOutput::PlayerLeds& p) { player = p; },
                       [&](HidOutput::Trigger& t) { triggers[t.which ? 1 : 0] = std::move(t); },
                       [&](HidOutput::TrackpadHaptic& h) { out.push_back(HidOutput{h}); },
                   },
                   item.value);
    }
    if (led && led != sent.led) {
        sent.led = led;
        out.push_back(HidOutput{*led});
    }
    if (player && player != sent.player) {
        sent.player = player;
        out.push_back(HidOutput{*player});
    }
    for (const std::size_t side : {HidOutput::Trigger::kRight, HidOutput::Trigger::kLeft}) {
        auto& t = triggers[side];
        if (!t || t->effect == sent.triggers[side]) continue;
        sent.triggers[side] = t->effect;
        out.push_back(HidOutput{std::move(*t)});
    }
    return out;
}

template <class Kind>
SonyPadManager<Kind>::SonyPadManager(RemapConfig remap, UhidOpener opener, PadClock::time_point now)
    : remap_(remap), opener_(std::move(opener)) {
    last_write_.fill(now);
}

template <class Kind>
void SonyPadManager<Kind>::reset_slot(std::size_t i) {
    states_[i] = DsState{};
    // Cleared histories let a new pad's first light and trigger values through even if the
    // previous pad in this slot had the same ones. Rumble starts at (0, 0), so an initial stop is
    // not forwarded.
    last_rumble_[i] = {0, 0};
    last_lightbar_[i].reset();
    last_sent_[i] = {};
}

template <class Kind>
void SonyPadManager<Kind>::ensure(std::size_t index, PadClock::time_point now) {
    if (index >= kMaxPads || pads_[index] || disabled_) return;
    auto pad = Pad::open(static_cast<std::uint8_t>(index), opener_, now);
    if (!pad) {
        SX_ERROR(Kind::kLogTarget, Kind::kFailed, kv("error", pad.error().message()));
        disabled_ = true;
        return;
    }
    SX_INFO(Kind::kLogTarget, Kind::kCreated, kv("index", index));
    pads_[index].emplace(std::move(*pad));
    reset_slot(index);
    last_write_[index] = now;
}

template <class Kind>
void SonyPadManager<Kind>::write(std::size_t index, PadClock::time_point now) {
    // A failed write is dropped; the time is still updated, so the next try waits for new input or
    // the keep-alive.
    if (pads_[index]) (void)pads_[index]->write_state(states_[index], now);
    last_write_[index] = now;
}

template <class Kind>
void SonyPadManager<Kind>::handle(const GamepadEvent::State& s, PadClock::time_point now) {
    if (s.index >= kMaxPads) return;
    for (std::size_t i = 0; i < kMaxPads; ++i) {
        if (pads_[i] && !(s.active & (1u << i))) {
            SX_INFO(Kind::kLogTarget, Kind::kUnplugged, kv("index", i));
            pads_[i].reset();
            reset_slot(i);
        }
    }
    ensure(s.index, now);
    DsState next =
        DsState::from_gamepad(remap_.apply(s.buttons), s.lx, s.ly, s.rx, s.ry, s.lt, s.rt);
    // A gamepad state has no touch or motion, so the last known values are carried over; without
    // this each button or stick change would discard them.
    next.touch = states_[s.index].touch;
    next.motion = states_[s.index].motion;
    states_[s.index] = next;
    write(s.index, now);
}

template <class Kind>
void SonyPadManager<Kind>::apply(const strevalix::RichInput& in, PadClock::time_point now) {
    const std::size_t i = in.pad();
    // A record for a slot without a pad is ignored and does not create one.
    if (i >= kMaxPads || !pads_[i]) return;
    DsState& st = states_[i];
    // Touch coordinates are scaled from 0..65535 to the pad's surface: x = 32768 gives 32768 *
    // 1919 / 65535 = 959. The largest product for x, 65535 * 1919, fits in 32 bits.
    std::visit(Overloaded{
                   [&](const strevalix::RichInput::Touch& t) {
                       set_point(st, t.finger, t.touching, std::uint32_t{t.x} * 1919 / 65535,
                                 std::uint32_t{t.y} * Kind::kTouchMaxY / 65535);
                   },
                   [&](const strevalix::RichInput::Trackpad& t) {
                       // Leaves only this visitor: the write after the visit still happens, with
                       // the state unchanged.
                       if (t.side == strevalix::RichInput::Trackpad::kLeftSide) return;
                       // Signed values are shifted to 0..65535 before scaling: for x, -32768 ends
                       // at 0, 0 at 959 and 32767 at 1919.
                       const auto x = static_cast<std::uint32_t>(std::int32_t{t.x} + 32768);
                       const auto y = static_cast<std::uint32_t>(std::int32_t{t.y} + 32768);
                       set_point(st, t.finger, t.touching, x * 1919 / 65535,
                                 y * Kind::kTouchMaxY / 65535);
                   },
                   [&](const strevalix::RichInput::Motion& m) { st.motion = m.values; },
               },
               in.value);
    write(i, now);
}

template <class Kind>
void SonyPadManager<Kind>::collect(std::size_t i, PadFeedback& out) {
    const auto pad = static_cast<std::uint8_t>(i);
    auto forward_rumble = [&](const std::optional<RumblePair>& r) {
        if (!r || *r == last_rumble_[i]) return;
        last_rumble_[i] = *r;
        out.rumble.push_back(strevalix::RumbleDatagram{pad, r->first, r->second});
    };
    // The two pad types have different service() signatures and results, so the branch that does
    // not fit must be discarded at compile time.
    if constexpr (std::is_same_v<Kind, DualSenseKind>) {
        auto fb = pads_[i]->service(pad);
        forward_rumble(fb.rumble);
        for (auto& item : changed_feedback(std::move(fb.items), last_sent_[i])) {
            out.items.push_back(std::move(item));
        }
    } else {
        auto fb = pads_[i]->service();
        forward_rumble(fb.rumble);
        if (fb.lightbar && fb.lightbar != last_lightbar_[i]) {
            last_lightbar_[i] = fb.lightbar;
            const auto& c = *fb.lightbar;
            out.items.push_back(
                strevalix::HidOutput{strevalix::HidOutput::Led{pad, c[0], c[1], c[2]}});
        }
    }
}

template <class Kind>
void SonyPadManager<Kind>::refresh(PadClock::time_point now) {
    for (std::size_t i = 0; i < kMaxPads; ++i) {
        if (pads_[i] && now - last_write_[i] >= kSonyKeepAlive) write(i, now);
    }
}

template <class Kind>
PadFeedback SonyPadManager<Kind>::feedback() {
    PadFeedback out;
    for (std::size_t i = 0; i < kMaxPads; ++i) {
        if (pads_[i]) collect(i, out);
    }
    return out;
}

template <class Kind>
PadFeedback SonyPadManager<Kind>::service(PadClock::time_point now) {
    refresh(now);
    return feedback();
}

// The member templates are defined here, so other sources can link only against the kinds
// instantiated by name.
template class SonyPadManager<DualSenseKind>;
template class SonyPadManager<DualShock4Kind>;

}  // namespace strevalix_host::inject
