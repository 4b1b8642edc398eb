/*
 * Mirrors what is down by watching the same events that are played, then turns the remainder into
 * matching up events. Keys are stored by the evdev key they map to, buttons and touches by the
 * event's own code. Each is held once however often it is pressed, so a single up event removes
 * it.
 */
#include "strevalix1/held_input.hpp"

#include "inject/key_table.hpp"

namespace strevalix_host::strevalix1 {

namespace {

namespace sx = strevalix;

void press(std::set<std::uint32_t>& held, std::uint32_t code) {
    if (held.size() < HeldInput::kLimit) held.insert(code);
}

}  // namespace

void HeldInput::track(const sx::InputEvent& ev) {
    switch (ev.kind) {
        case sx::InputEvent::KeyDown:
            if (const auto key = inject::vk_to_evdev(ev.a)) {
                // A key already held gets its newest word even at the limit; only a new key is
                // refused then. If two words map to one key, the second replaces the first and
                // keys() stays 1.
                if (keys_.size() < kLimit || keys_.contains(*key)) keys_[*key] = ev.a;
            }
            break;
        case sx::InputEvent::KeyUp:
            if (const auto key = inject::vk_to_evdev(ev.a)) keys_.erase(*key);
            break;
        case sx::InputEvent::MouseButtonDown:
            press(buttons_, ev.a);
            break;
        case sx::InputEvent::MouseButtonUp:
            buttons_.erase(ev.a);
            break;
        case sx::InputEvent::TouchDown:
            press(touches_, ev.a);
            break;
        case sx::InputEvent::TouchUp:
            touches_.erase(ev.a);
            break;
        default:
            break;
    }
}

std::vector<sx::InputEvent> HeldInput::release_all() {
    std::vector<sx::InputEvent> out;
    out.reserve(buttons_.size() + keys_.size() + touches_.size());
    for (auto b : buttons_) out.push_back(sx::InputEvent{sx::InputEvent::MouseButtonUp, b});
    for (const auto& [key, word] : keys_)
        out.push_back(sx::InputEvent{sx::InputEvent::KeyUp, word});
    for (auto t : touches_) out.push_back(sx::InputEvent{sx::InputEvent::TouchUp, t});
    // Clearing after the events are built makes a second call return an empty list.
    buttons_.clear();
    keys_.clear();
    touches_.clear();
    return out;
}

}  // namespace strevalix_host::strevalix1
