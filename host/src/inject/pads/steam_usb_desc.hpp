// The USB descriptors of the virtual Steam Deck controller (vendor 0x28DE,
// product 0x1205): one high-speed configuration with three HID interfaces
// (mouse, keyboard, the controller), each with one interrupt IN endpoint,
// and the strings a host reads while it enumerates the device.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace strevalix_host::inject::deck_usb {

inline constexpr std::uint16_t kVendor = 0x28DE;
inline constexpr std::uint16_t kProduct = 0x1205;
inline constexpr std::string_view kManufacturer = "Valve Software";
inline constexpr std::string_view kProductName = "Steam Deck Controller";

// The 18-byte device descriptor.
std::span<const std::uint8_t> device_descriptor();
// The 84-byte configuration descriptor with its interfaces, HID descriptors
// and endpoints.
std::span<const std::uint8_t> configuration_descriptor();
// The 9-byte HID descriptor of an interface (any interface above 1 is the
// controller's).
std::span<const std::uint8_t> hid_descriptor(std::uint8_t interface);
// The report descriptor of an interface: mouse (0, 65 bytes), keyboard (1,
// 39 bytes), the controller (any other, 38 bytes).
std::span<const std::uint8_t> report_descriptor(std::uint8_t interface);
// The 7-byte endpoint descriptor of 0x81, 0x82 or 0x83 (n = 0, 1, 2), as in
// the configuration descriptor.
std::span<const std::uint8_t> endpoint_descriptor(std::size_t n);

// A string descriptor: its length byte, 0x03 and the text in UTF-16LE.
std::vector<std::uint8_t> string_descriptor(std::string_view ascii);
// The string of index `index`: 0 the language list (US English), 1 the
// manufacturer, 2 the product, 3 `serial`, anything higher empty.
std::vector<std::uint8_t> device_string(std::uint8_t index, std::string_view serial);

}  // namespace strevalix_host::inject::deck_usb
