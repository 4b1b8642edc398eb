/*
 * Compiles the US keymap, stores its text in a memory file that can be handed to a compositor, and
 * tracks modifiers with an xkb state built from the same keymap. build_us must succeed before
 * update may be called, since update uses the state unchecked. The XkbKeymapState owns the xkb
 * objects and the descriptor until it is destroyed.
 */
#include "inject/linux/xkb_keymap.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <xkbcommon/xkbcommon.h>

namespace strevalix_host::inject {
namespace {

// Writes all of DATA; an interrupted write is retried.
Result<> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // A write may take fewer bytes than asked, so the written part is cut off the front and
        // the loop goes on with the rest.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(std::strerror(errno));
        }
        // Retrying after zero bytes could loop forever, so it counts as a failure.
        if (n == 0) return err("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

// Stores each object in k at once, so an early return releases what exists through the destructor.
// Only the text is a plain malloc block, which each path after its creation must free itself.
Result<std::unique_ptr<XkbKeymapState>> XkbKeymapState::build_us() {
    auto k = std::make_unique<XkbKeymapState>();
    k->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!k->context) return err("compile xkb keymap");
    const xkb_rule_names names{"evdev", "pc105", "us", "", nullptr};
    k->keymap = xkb_keymap_new_from_names(k->context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!k->keymap) return err("compile xkb keymap");
    char* text = xkb_keymap_get_as_string(k->keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return err("compile xkb keymap");
    const std::string_view view(text);
    k->state = xkb_state_new(k->keymap);
    if (!k->state) {
        std::free(text);
        return err("compile xkb keymap");
    }
    k->file = UniqueFd(::memfd_create("strevalix-keymap", MFD_CLOEXEC));
    if (!k->file) {
        std::free(text);
        return errf("memfd_create failed: {}", std::strerror(errno));
    }
    auto written = write_all(k->file.get(), view);
    const std::size_t length = view.size();
    // view points into this buffer, so it may be freed only after the write.
    std::free(text);
    if (!written) return err(std::move(written.error()).context("write keymap"));
    // The text format is read as a C string, so the file needs the terminator that view leaves
    // out.
    if (auto nul = write_all(k->file.get(), std::string_view("\0", 1)); !nul) {
        return err(std::move(nul.error()).context("write keymap NUL"));
    }
    k->size = static_cast<std::uint32_t>(length + 1);
    return k;
}

XkbKeymapState::~XkbKeymapState() {
    if (state) xkb_state_unref(state);
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
}

// Call once per key change, in the order sent, because xkb derives latches and locks from the
// sequence.
XkbModifiers XkbKeymapState::update(std::uint16_t code, bool down) {
    // XKB keycodes are evdev codes plus 8: KEY_A is 30 in evdev and 38 here.
    xkb_state_update_key(state, code + 8u, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    return XkbModifiers{
        xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
        xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
        xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
        xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE),
    };
}

}  // namespace strevalix_host::inject
