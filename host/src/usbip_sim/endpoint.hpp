// One endpoint of a simulated device, and the polling period that paces its
// IN transfers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

namespace strevalix_host::usbip {

enum class TransferType : std::uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct UsbEndpoint {
    std::uint8_t address = 0;     // endpoint number, bit 7 set for IN
    std::uint8_t attributes = 0;  // transfer type
    std::uint16_t max_packet_size = 0;
    std::uint8_t interval = 0;  // bInterval

    bool is_in() const { return (address & 0x80) != 0; }
    // 125 us x 2^(interval - 1), the interval clamped to 1..16.
    std::chrono::microseconds polling_period() const {
        const int n = std::clamp<int>(interval, 1, 16);
        return std::chrono::microseconds(125LL << (n - 1));
    }
    bool operator==(const UsbEndpoint&) const = default;
};

}  // namespace strevalix_host::usbip

template <>
struct fmt::formatter<strevalix_host::usbip::UsbEndpoint> : fmt::formatter<std::string_view> {
    auto format(const strevalix_host::usbip::UsbEndpoint& e, format_context& ctx) const {
        return fmt::format_to(ctx.out(),
                              "UsbEndpoint {{ address: 0x{:02x}, attributes: 0x{:02x}, "
                              "max_packet_size: 0x{:04x}, interval: 0x{:02x} }}",
                              e.address, e.attributes, e.max_packet_size, e.interval);
    }
};
