/*
 * Holds the static tables that give each EI message its name, signature and created interface. A
 * message is found by two positions: the interface's enum value selects an entry of kInterfaces,
 * and the opcode indexes that entry's request or event list. Order is therefore part of the
 * protocol, and moving a row changes its opcode without a compile error. The lookups at the end
 * return views into these tables, which stay valid for the whole run.
 */
#include "inject/ei/protocol.hpp"

#include <array>

namespace strevalix_host::inject::ei {
namespace {

using I = Interface;

constexpr MessageSpec kHandshakeRequests[] = {
    {"handshake_version", "u"},  {"finish", ""}, {"context_type", "u"}, {"name", "s"},
    {"interface_version", "su"},
};
// In "unu" the last u is the version belonging to n, so the event carries a number, a new id and
// that id's version. As the third row it has opcode 2, matching event::kConnection.
constexpr MessageSpec kHandshakeEvents[] = {
    {"handshake_version", "u"},
    {"interface_version", "su"},
    {"connection", "unu", I::Connection},
};

constexpr MessageSpec kConnectionRequests[] = {
    {"sync", "nu", I::Callback},
    {"disconnect", ""},
};
constexpr MessageSpec kConnectionEvents[] = {
    {"disconnected", "uus"},
    {"seat", "nu", I::Seat},
    {"invalid_object", "ut"},
    {"ping", "nu", I::Pingpong},
};

constexpr MessageSpec kCallbackEvents[] = {{"done", "t"}};
constexpr MessageSpec kPingpongRequests[] = {{"done", "t"}};

constexpr MessageSpec kSeatRequests[] = {{"release", ""}, {"bind", "t"}};
constexpr MessageSpec kSeatEvents[] = {
    {"destroyed", "u"},          {"name", "s"}, {"capability", "ts"}, {"done", ""},
    {"device", "nu", I::Device},
};

// Requests and events are numbered separately: frame is 3 here but 11 among the device events.
constexpr MessageSpec kDeviceRequests[] = {
    {"release", ""},
    {"start_emulating", "uu"},
    {"stop_emulating", "u"},
    {"frame", "ut"},
};
// The "interface" event leaves `creates` empty because its string argument names the new object's
// interface at run time.
constexpr MessageSpec kDeviceEvents[] = {
    {"destroyed", "u"},
    {"name", "s"},
    {"device_type", "u"},
    {"dimensions", "uu"},
    {"region", "uuuuf"},
    {"interface", "nsu"},
    {"done", ""},
    {"resumed", "u"},
    {"paused", "u"},
    {"start_emulating", "uu"},
    {"stop_emulating", "u"},
    {"frame", "ut"},
};

// Relative and absolute motion share opcode 1 and signature "ff", so an opcode means nothing
// without the object's interface.
constexpr MessageSpec kPointerRequests[] = {{"release", ""}, {"motion_relative", "ff"}};
constexpr MessageSpec kPointerEvents[] = {{"destroyed", "u"}, {"motion_relative", "ff"}};

constexpr MessageSpec kPointerAbsoluteRequests[] = {{"release", ""}, {"motion_absolute", "ff"}};
constexpr MessageSpec kPointerAbsoluteEvents[] = {{"destroyed", "u"}, {"motion_absolute", "ff"}};

constexpr MessageSpec kScrollRequests[] = {
    {"release", ""}, {"scroll", "ff"}, {"scroll_discrete", "ii"}, {"scroll_stop", "uuu"}};
constexpr MessageSpec kScrollEvents[] = {
    {"destroyed", "u"}, {"scroll", "ff"}, {"scroll_discrete", "ii"}, {"scroll_stop", "uuu"}};

constexpr MessageSpec kButtonRequests[] = {{"release", ""}, {"button", "uu"}};
constexpr MessageSpec kButtonEvents[] = {{"destroyed", "u"}, {"button", "uu"}};

constexpr MessageSpec kKeyboardRequests[] = {{"release", ""}, {"key", "uu"}};
// The keymap is the one message here with an h, so its descriptor arrives beside the bytes.
constexpr MessageSpec kKeyboardEvents[] = {
    {"destroyed", "u"}, {"keymap", "uuh"}, {"key", "uu"}, {"modifiers", "uuuuu"}};

constexpr MessageSpec kTouchscreenRequests[] = {
    {"release", ""}, {"down", "uff"}, {"motion", "uff"}, {"up", "u"}};
constexpr MessageSpec kTouchscreenEvents[] = {
    {"destroyed", "u"}, {"down", "uff"}, {"motion", "uff"}, {"up", "u"}};

// Rows must follow the order of Interface. A surplus row fails to compile, but a missing one would
// silently leave an empty entry at the end. An empty list, as for callback requests, means that
// direction has no valid opcode.
const std::array<InterfaceSpec, kInterfaceCount> kInterfaces = {{
    {"ei_handshake", kHandshakeRequests, kHandshakeEvents},
    {"ei_connection", kConnectionRequests, kConnectionEvents},
    {"ei_callback", {}, kCallbackEvents},
    {"ei_pingpong", kPingpongRequests, {}},
    {"ei_seat", kSeatRequests, kSeatEvents},
    {"ei_device", kDeviceRequests, kDeviceEvents},
    {"ei_pointer", kPointerRequests, kPointerEvents},
    {"ei_pointer_absolute", kPointerAbsoluteRequests, kPointerAbsoluteEvents},
    {"ei_scroll", kScrollRequests, kScrollEvents},
    {"ei_button", kButtonRequests, kButtonEvents},
    {"ei_keyboard", kKeyboardRequests, kKeyboardEvents},
    {"ei_touchscreen", kTouchscreenRequests, kTouchscreenEvents},
}};

}  // namespace

// The index is not checked, so the value must be a real enumerator.
const InterfaceSpec& interface_spec(Interface iface) {
    return kInterfaces[static_cast<std::size_t>(iface)];
}

std::string_view interface_name(Interface iface) {
    return interface_spec(iface).name;
}

// Exact, case-sensitive match; a name outside the table gives nullopt.
std::optional<Interface> interface_named(std::string_view name) {
    for (std::size_t i = 0; i < kInterfaces.size(); ++i) {
        if (kInterfaces[i].name == name) return static_cast<Interface>(i);
    }
    return std::nullopt;
}

}  // namespace strevalix_host::inject::ei
