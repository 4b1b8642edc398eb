// The EI protocol's interfaces and messages as the client speaks them: every
// interface at version 1, each request and event with its opcode (its place
// in the interface's list) and its argument signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace strevalix_host::inject::ei {

enum class Interface : std::uint8_t {
    Handshake,
    Connection,
    Callback,
    Pingpong,
    Seat,
    Device,
    Pointer,
    PointerAbsolute,
    Scroll,
    Button,
    Keyboard,
    Touchscreen,
};
inline constexpr std::size_t kInterfaceCount = 12;

// Every interface is spoken at this version.
inline constexpr std::uint32_t kSpokenVersion = 1;

// The handshake object's fixed id.
inline constexpr std::uint64_t kHandshakeObject = 0;

// Argument codes of a signature:
//   u uint32   i int32   t uint64   f float   s string (may be null)
//   n a new object id (uint64) followed by its version (u), whose interface
//     is the message's `creates`, or, when that is empty, the string
//     argument between the two ("nsu")
//   h a file descriptor (sent beside the bytes)
struct MessageSpec {
    std::string_view name;
    std::string_view signature;
    std::optional<Interface> creates = std::nullopt;
};

struct InterfaceSpec {
    std::string_view name;
    std::span<const MessageSpec> requests;
    std::span<const MessageSpec> events;
};

const InterfaceSpec& interface_spec(Interface iface);
std::string_view interface_name(Interface iface);
std::optional<Interface> interface_named(std::string_view name);

// Request opcodes.
namespace request {
inline constexpr std::uint32_t kHandshakeVersion = 0;  // ei_handshake
inline constexpr std::uint32_t kFinish = 1;
inline constexpr std::uint32_t kContextType = 2;
inline constexpr std::uint32_t kName = 3;
inline constexpr std::uint32_t kInterfaceVersion = 4;
inline constexpr std::uint32_t kSync = 0;  // ei_connection
inline constexpr std::uint32_t kDisconnect = 1;
inline constexpr std::uint32_t kPingpongDone = 0;  // ei_pingpong
inline constexpr std::uint32_t kSeatRelease = 0;   // ei_seat
inline constexpr std::uint32_t kBind = 1;
inline constexpr std::uint32_t kDeviceRelease = 0;  // ei_device
inline constexpr std::uint32_t kStartEmulating = 1;
inline constexpr std::uint32_t kStopEmulating = 2;
inline constexpr std::uint32_t kFrame = 3;
inline constexpr std::uint32_t kMotionRelative = 1;  // ei_pointer
inline constexpr std::uint32_t kMotionAbsolute = 1;  // ei_pointer_absolute
inline constexpr std::uint32_t kScroll = 1;          // ei_scroll
inline constexpr std::uint32_t kScrollDiscrete = 2;
inline constexpr std::uint32_t kButton = 1;     // ei_button
inline constexpr std::uint32_t kKey = 1;        // ei_keyboard
inline constexpr std::uint32_t kTouchDown = 1;  // ei_touchscreen
inline constexpr std::uint32_t kTouchMotion = 2;
inline constexpr std::uint32_t kTouchUp = 3;
}  // namespace request

// Event opcodes.
namespace event {
inline constexpr std::uint32_t kHandshakeVersion = 0;  // ei_handshake
inline constexpr std::uint32_t kInterfaceVersion = 1;
inline constexpr std::uint32_t kConnection = 2;
inline constexpr std::uint32_t kDisconnected = 0;  // ei_connection
inline constexpr std::uint32_t kSeat = 1;
inline constexpr std::uint32_t kInvalidObject = 2;
inline constexpr std::uint32_t kPing = 3;
inline constexpr std::uint32_t kCallbackDone = 0;   // ei_callback
inline constexpr std::uint32_t kSeatDestroyed = 0;  // ei_seat
inline constexpr std::uint32_t kSeatName = 1;
inline constexpr std::uint32_t kCapability = 2;
inline constexpr std::uint32_t kSeatDone = 3;
inline constexpr std::uint32_t kDevice = 4;
inline constexpr std::uint32_t kDeviceDestroyed = 0;  // ei_device
inline constexpr std::uint32_t kDeviceName = 1;
inline constexpr std::uint32_t kDeviceType = 2;
inline constexpr std::uint32_t kDimensions = 3;
inline constexpr std::uint32_t kRegion = 4;
inline constexpr std::uint32_t kDeviceInterface = 5;
inline constexpr std::uint32_t kDeviceDone = 6;
inline constexpr std::uint32_t kResumed = 7;
inline constexpr std::uint32_t kPaused = 8;
inline constexpr std::uint32_t kDestroyed = 0;  // every device sub-interface
inline constexpr std::uint32_t kModifiers = 3;  // ei_keyboard
}  // namespace event

// The context type this client announces: it sends input.
inline constexpr std::uint32_t kContextSender = 2;

}  // namespace strevalix_host::inject::ei
