/*
 * Keeps up to kMaxPads virtual Decks and carries data both ways between them and the gamepad
 * stream. handle and apply change a slot's state and write it out at once; refresh repeats that
 * state when the slot has been quiet. A UHID Deck gets each report directly, while a USB Deck only
 * has its shared report replaced and sends it on its own schedule. feedback collects rumble in the
 * other direction, and service runs refresh and feedback together, so it has to be called
 * regularly. The slot arrays have no lock, so calls must not overlap.
 */
#include "inject/pads/steam_manager.hpp"

#include <variant>

#include "strevalix/log.hpp"
#include "util/overloaded.hpp"

namespace strevalix_host::inject {

namespace {

using std::chrono::milliseconds;
using strevalix::log::kv;

constexpr auto kSteamKeepAlive = milliseconds(8);
constexpr auto kModePulse = milliseconds(650);
constexpr auto kModeHold = milliseconds(350);

// Whether less than `span` has passed since `since`; a clock that went back
// counts as not yet passed.
bool within(PadClock::time_point since, PadClock::time_point now, PadClock::duration span) {
    // The first test also covers a clock that went back, where the difference would be negative.
    return now < since || now - since < span;
}

bool young_uhid(const DeckTransport& t, PadClock::time_point now) {
    const auto* u = std::get_if<UhidDeck>(&t);
    return u && within(u->created_at, now, kModePulse);
}

}  // namespace

// For the first 650 ms the report carries the mode bit alone and real buttons are dropped. After
// that a long hold is broken up: with the bit first seen at 1000 ms, reports pass unchanged up to
// 1349 ms, the first one from 1350 ms on lacks the bit, and the next report with the bit held
// starts a new count.
std::uint64_t uhid_mode_pulse(UhidDeck& deck, std::uint64_t buttons, PadClock::time_point now) {
    if (within(deck.created_at, now, kModePulse)) return deck::kModeBit;
    if (!(buttons & deck::kModeBit)) {
        deck.mode_held_since.reset();
        return buttons;
    }
    if (!deck.mode_held_since) {
        deck.mode_held_since = now;
        return buttons;
    }
    if (within(*deck.mode_held_since, now, kModeHold)) return buttons;
    deck.mode_held_since.reset();
    return buttons & ~deck::kModeBit;
}

SteamControllerManager::SteamControllerManager(DeckLadder ladder, PadClock::time_point now)
    : ladder_(std::move(ladder)) {
    last_write_.fill(now);
}

void SteamControllerManager::reset_slot(std::size_t i) {
    states_[i] = DeckState{};
    // A zero rumble from a new pad then equals the stored value and is not forwarded.
    last_rumble_[i] = {0, 0};
}

void SteamControllerManager::ensure(std::size_t index, PadClock::time_point now) {
    if (index >= kMaxPads || pads_[index] || disabled_) return;
    auto t = open_transport(static_cast<std::uint8_t>(index), ladder_);
    if (!t) {
        SX_ERROR(kSteamTarget, "virtual Steam Deck creation failed — controller input disabled",
                 kv("error", t.error().message()));
        // One failure means the UHID fallback failed too, so no slot tries again for the life of
        // the manager. Pads that already exist keep working.
        disabled_ = true;
        return;
    }
    pads_[index].emplace(std::move(*t));
    // A new Deck starts from a neutral state, not from input left over from an earlier pad in the
    // slot.
    reset_slot(index);
    last_write_[index] = now;
}

void SteamControllerManager::write(std::size_t index, PadClock::time_point now) {
    if (index >= kMaxPads) return;
    if (pads_[index]) {
        const DeckState& s = states_[index];
        std::visit(Overloaded{
                       [&](UhidDeck& u) {
                           // Raised before use, so a new Deck's first report has number 1 and each
                           // later one differs from the last even when the input has not changed.
                           ++u.seq;
                           const auto buttons = uhid_mode_pulse(u, s.buttons, now);
                           (void)u.dev.write_input(deck_report(s, u.seq, buttons));
                       },
                       [&](SharedDeck& d) {
                           ++d.seq;
                           d.report->store(deck_report(s, d.seq, s.buttons));
                       },
                   },
                   *pads_[index]);
    }
    last_write_[index] = now;
}

void SteamControllerManager::handle(const GamepadEvent::State& s, PadClock::time_point now) {
    if (s.index >= kMaxPads) return;
    // Each event carries the mask of all active pads, so one event can remove several: with active
    // 0b0101, an existing pad in slot 1 goes away.
    for (std::size_t i = 0; i < kMaxPads; ++i) {
        if (pads_[i] && !(s.active & (1u << i))) {
            SX_INFO(kSteamTarget, "controller unplugged (Steam Deck)", kv("index", i));
            pads_[i].reset();
            reset_slot(i);
        }
    }
    ensure(s.index, now);
    states_[s.index] = DeckState::from_gamepad(states_[s.index], s);
    write(s.index, now);
}

void SteamControllerManager::apply(const strevalix::RichInput& in, PadClock::time_point now) {
    const std::size_t i = in.pad();
    if (i >= kMaxPads || !pads_[i]) return;
    states_[i].apply(in);
    write(i, now);
}

void SteamControllerManager::refresh(PadClock::time_point now) {
    for (std::size_t i = 0; i < kMaxPads; ++i) {
        if (!pads_[i]) continue;
        // A young UHID Deck is written on every pass so the mode pulse keeps flowing. Others wait
        // for 8 ms of silence: last written at 100 ms, a slot is skipped at 107 and written at
        // 108.
        if (young_uhid(*pads_[i], now) || now - last_write_[i] >= kSteamKeepAlive) write(i, now);
    }
}

PadFeedback SteamControllerManager::feedback() {
    PadFeedback out;
    for (std::size_t i = 0; i < kMaxPads; ++i) {
        if (!pads_[i]) continue;
        std::optional<RumblePair> rumble;
        std::visit(Overloaded{
                       [&](UhidDeck& u) {
                           u.dev.drain([&](const uhid_event& ev) {
                               // Several rumble events may be queued; the latest one wins and the
                               // earlier ones are not sent on.
                               if (auto r = steam_proto::serve_uhid_event(u.dev, ev)) rumble = r;
                           });
                       },
                       [&](SharedDeck& d) { rumble = d.feedback->take().rumble; },
                   },
                   *pads_[i]);
        // Only a change is reported, so a host that repeats the same rumble values causes no extra
        // datagrams.
        if (!rumble || *rumble == last_rumble_[i]) continue;
        last_rumble_[i] = *rumble;
        out.rumble.push_back(strevalix::RumbleDatagram{static_cast<std::uint16_t>(i), rumble->first,
                                                       rumble->second});
    }
    return out;
}

PadFeedback SteamControllerManager::service(PadClock::time_point now) {
    refresh(now);
    return feedback();
}

}  // namespace strevalix_host::inject
