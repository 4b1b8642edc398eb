/*
 * Keeps one optional uinput pad per slot and feeds it from gamepad events. A state event first
 * drops pads whose bit has left the active mask, then creates the pad it names if needed and
 * writes to it; an arrival only creates. A failed creation blocks new pads, while those that
 * already exist go on working.
 */
#include "inject/pads/gamepad_manager.hpp"

#include <utility>

#include "strevalix/log.hpp"
#include "util/overloaded.hpp"

namespace strevalix_host::inject {
namespace {

constexpr std::string_view kLogTarget = "strevalix_host::inject";
using strevalix::log::kv;

}  // namespace

GamepadManager::GamepadManager(const PadIdentity& identity, std::string device)
    : identity_(identity), device_(std::move(device)) {}

void GamepadManager::ensure(std::size_t index) {
    if (index >= kMaxPads || pads_[index] || disabled_) return;
    auto pad = VirtualPad::create(identity_, device_.c_str());
    if (!pad) {
        SX_ERROR(kLogTarget, "virtual gamepad creation failed — controller input disabled",
                 kv("error", pad.error().message()));
        disabled_ = true;
        return;
    }
    pads_[index].emplace(std::move(*pad));
    SX_INFO(kLogTarget, "virtual gamepad created (uinput)", kv("index", index),
            kv("pad", identity_.label));
}

VirtualPad* GamepadManager::pad(std::size_t index) {
    return index < kMaxPads && pads_[index] ? &*pads_[index] : nullptr;
}

void GamepadManager::handle(const GamepadEvent& ev) {
    std::visit(Overloaded{
                   [&](const GamepadEvent::Arrival& a) {
                       SX_INFO(kLogTarget, "controller arrival", kv("index", a.index),
                               kv("kind", a.kind));
                       ensure(a.index);
                   },
                   [&](const GamepadEvent::State& s) { handle_state(s); },
               },
               ev.value);
}

void GamepadManager::handle_state(const GamepadEvent::State& s) {
    if (s.index >= kMaxPads) return;
    for (std::size_t i = 0; i < kMaxPads; ++i) {
        // Bit i stands for slot i: with active = 5, slots 0 and 2 stay and a pad in another slot
        // is destroyed.
        if (pads_[i] && !(s.active & (1u << i))) {
            SX_INFO(kLogTarget, "controller unplugged", kv("index", i));
            pads_[i].reset();
        }
    }
    // A state without its own bit only announces a removal; going on would recreate the pad just
    // dropped.
    if (!(s.active & (1u << s.index))) return;
    ensure(s.index);
    // The slot is still empty here when creation failed or is disabled.
    if (auto* p = pad(s.index)) p->write_state(s);
}

}  // namespace strevalix_host::inject
