/*
 * Runs one session's client input on a thread of its own. Each pass waits briefly for an event,
 * plays it, empties the rich-input queue, then sends the pads' feedback back to the client. The
 * loop in input_thread owns an InputState and is its only user, so the state needs no locks.
 * Keyboard and pointer events are recorded as held before they go to the injector, so that the end
 * of the state can release what the client left pressed.
 */
#include "strevalix1/input_thread.hpp"

#include <system_error>

#include "strevalix/log.hpp"
#include "strevalix1/log_target.hpp"

namespace strevalix_host::strevalix1 {

namespace {

namespace sx = strevalix;
using strevalix::log::kv;

}  // namespace

InputState::InputState(DatagramSend send, inject::InputSender injector, PadBackend pads,
                       Clock::time_point start)
    : send_(std::move(send)),
      injector_(std::move(injector)),
      last_refresh_(start),
      pads_(std::move(pads)) {}

// Runs before any member is destroyed, so the injector sender still exists for the releases.
InputState::~InputState() {
    release_held();
}

void InputState::handle(const sx::InputEvent& ev, Clock::time_point now) {
    if (ev.is_gamepad()) {
        pads_.on_event(ev, now);
        return;
    }
    held_.track(ev);
    (void)injector_.send(ev);
}

void InputState::handle_rich(const sx::RichInput& in, Clock::time_point now) {
    pads_.on_rich(in, now);
}

void InputState::finish_pass(Clock::time_point now) {
    auto fb = pads_.feedback();
    for (const auto& r : fb.rumble) send_rumble(r.pad, r.low_freq, r.high_freq);
    for (const auto& item : fb.items) {
        const auto bytes = item.encode();
        (void)send_(bytes);
    }
    pads_.refresh(now);
    if (now - last_refresh_ < kRumbleRefresh) return;
    last_refresh_ = now;
    for (std::size_t i = 0; i < rumble_.size(); ++i) {
        // A pad last told 0/0 still counts as seen, so its stop is repeated as well; a pad that
        // never rumbled gets nothing.
        if (!rumble_[i].seen) continue;
        const sx::RumbleDatagram d{static_cast<std::uint16_t>(i), rumble_[i].low, rumble_[i].high};
        (void)send_(d.encode());
    }
}

void InputState::send_rumble(std::uint16_t pad, std::uint16_t low, std::uint16_t high) {
    // A pad number beyond the table is still sent once but not remembered, so the refresh does not
    // repeat it.
    if (pad < rumble_.size()) {
        auto& r = rumble_[pad];
        if (r.low == 0 && r.high == 0 && (low != 0 || high != 0)) {
            SX_INFO(kTarget, "rumble: forwarding to client (0xCA)", kv("pad", pad), kv("low", low),
                    kv("high", high));
        }
        r = Rumble{low, high, true};
    }
    (void)send_(sx::RumbleDatagram{pad, low, high}.encode());
}

void InputState::release_held() {
    if (held_.empty()) return;
    SX_DEBUG(kTarget, "input: releasing held buttons/keys at session end",
             kv("buttons", held_.buttons()), kv("keys", held_.keys()),
             kv("touches", held_.touches()));
    for (const auto& ev : held_.release_all()) (void)injector_.send(ev);
}

void input_thread(InputThreadStart start) {
    InputState state(std::move(start.send), std::move(start.injector),
                     PadBackend::select(start.gamepad, std::move(start.devices)),
                     InputState::Clock::now());
    for (;;) {
        auto ev = start.events.recv_for(kInputWait);
        // A timeout also yields no event but must not end the loop: the idle pass still has rich
        // input and feedback to move, about every 4 ms.
        if (!ev && ev.error() == chan::RecvError::closed) break;
        if (ev) state.handle(*ev, InputState::Clock::now());
        while (auto in = start.rich.try_recv()) state.handle_rich(*in, InputState::Clock::now());
        state.finish_pass(InputState::Clock::now());
    }
    // The state's end releases what is held, then drops the pads.
}

Result<NamedThread> start_input_thread(InputThreadStart start) {
    try {
        return NamedThread("strevalix1-input", [start = std::move(start)](std::stop_token) mutable {
            input_thread(std::move(start));
        });
    } catch (const std::system_error& e) {
        return err(Error(e.what()).context("spawn input thread"));
    }
}

}  // namespace strevalix_host::strevalix1
