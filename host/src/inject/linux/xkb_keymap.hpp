// The virtual keyboard's keymap: a fixed US layout compiled with
// libxkbcommon, its text in a memory file, and the xkb state that tracks the
// modifiers the keys change.
#pragma once

#include <cstdint>
#include <memory>

#include "error.hpp"
#include "util/unique_fd.hpp"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace strevalix_host::inject {

struct XkbModifiers {
    std::uint32_t depressed = 0;
    std::uint32_t latched = 0;
    std::uint32_t locked = 0;
    std::uint32_t group = 0;
    bool operator==(const XkbModifiers&) const = default;
};

struct XkbKeymapState {
    // rules "evdev", model "pc105", layout "us"; the text written to a memfd
    // "strevalix-keymap" followed by one NUL byte.
    [[nodiscard]] static Result<std::unique_ptr<XkbKeymapState>> build_us();
    ~XkbKeymapState();

    // Feeds evdev key CODE to the state and returns the modifiers after it.
    XkbModifiers update(std::uint16_t code, bool down);

    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    UniqueFd file;
    std::uint32_t size = 0;  // text length + 1 (the NUL counts)
};

}  // namespace strevalix_host::inject
