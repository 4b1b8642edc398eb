// Input for wlroots compositors (sway): a virtual pointer and a virtual
// keyboard with its own US keymap. Touch is not played.
#pragma once

#include <chrono>
#include <memory>
#include <set>

#include "error.hpp"
#include "inject/injector.hpp"

struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_v1;

namespace strevalix_host::inject {

class WaylandQueue;
struct WlrGlobals;
struct XkbKeymapState;

class WlrootsInjector : public InputInjector {
  public:
    // Connects to the session's compositor, creates the virtual pointer and
    // keyboard on its seat and uploads the keymap.
    [[nodiscard]] static Result<InjectorPtr> open();

    // Releases the keys and buttons still held (while the connection
    // works), then closes the connection; the compositor removes the
    // virtual devices with it.
    ~WlrootsInjector() override;

    [[nodiscard]] Result<> inject(const InputEvent& ev) override;

  private:
    WlrootsInjector();
    void play(const InputEvent& ev);
    void key(std::uint16_t code, bool down);
    void button(std::uint32_t code, bool down);
    std::uint32_t time_ms() const;
    void release_held();

    std::unique_ptr<WaylandQueue> queue_;
    std::unique_ptr<WlrGlobals> globals_;
    std::unique_ptr<XkbKeymapState> xkb_;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    std::chrono::steady_clock::time_point created_;
    std::set<std::uint16_t> held_keys_;
    std::set<std::uint32_t> held_buttons_;
};

}  // namespace strevalix_host::inject
