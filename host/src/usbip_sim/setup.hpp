// The 8 setup bytes of a control transfer, as USB lays them out.
#pragma once

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace strevalix_host::usbip {

// The fields are declared in wire order, and parse() fills them by position, so moving one here
// would silently put values in the wrong field.
struct SetupPacket {
    std::uint8_t request_type = 0;  // bmRequestType: bit 7 direction, bits 0-4 recipient
    std::uint8_t request = 0;       // bRequest
    std::uint16_t value = 0;        // wValue
    std::uint16_t index = 0;        // wIndex
    std::uint16_t length = 0;       // wLength

    static SetupPacket parse(const std::array<std::uint8_t, 8>& b) {
        // Joins two bytes with the low one first, unlike the big-endian USB/IP headers around
        // these 8 bytes. With 0x12 at offset 6 and 0x00 at offset 7, length becomes 0x0012, or 18.
        auto le16 = [&](std::size_t at) {
            return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
        };
        return {b[0], b[1], le16(2), le16(4), le16(6)};
    }
    std::uint8_t recipient() const { return request_type & 0x0F; }
    bool operator==(const SetupPacket&) const = default;
};

}  // namespace strevalix_host::usbip

// Inherits parse() from the string_view formatter and defines the output here.
template <>
struct fmt::formatter<strevalix_host::usbip::SetupPacket> : fmt::formatter<std::string_view> {
    auto format(const strevalix_host::usbip::SetupPacket& s, format_context& ctx) const {
        return fmt::format_to(ctx.out(),
                              "SetupPacket {{ request_type: 0x{:02x}, request: 0x{:02x}, value: "
                              "0x{:04x}, index: 0x{:04x}, length: 0x{:04x} }}",
                              s.request_type, s.request, s.value, s.index, s.length);
    }
};
