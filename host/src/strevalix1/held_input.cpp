#include "strevalix1/held_input.hpp"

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
            press(keys_, ev.a);
            break;
        case sx::InputEvent::KeyUp:
            keys_.erase(ev.a);
            break;
        case sx::InputEvent::MouseButtonDown:
            press(buttons_, ev.a);
            break;
        case sx::InputEvent::MouseButtonUp:
            buttons_.erase(ev.a);
            break;
        default:
            break;
    }
}

std::vector<sx::InputEvent> HeldInput::release_all() {
    std::vector<sx::InputEvent> out;
    out.reserve(buttons_.size() + keys_.size());
    for (auto b : buttons_) out.push_back(sx::InputEvent{sx::InputEvent::MouseButtonUp, b});
    for (auto k : keys_) out.push_back(sx::InputEvent{sx::InputEvent::KeyUp, k});
    buttons_.clear();
    keys_.clear();
    return out;
}

}  // namespace strevalix_host::strevalix1
