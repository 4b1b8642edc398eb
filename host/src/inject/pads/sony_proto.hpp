// Byte formats of the virtual Sony pads as hid-playstation reads them: the
// DualSense and DualShock 4 report descriptors, input reports, feature
// report answers and output-report parsing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "inject/pads/ds_state.hpp"
#include "inject/pads/rumble.hpp"
#include "strevalix/datagram.hpp"

namespace strevalix_host::inject {

// A Bluetooth-style device address, least significant byte first.
using PadAddress = std::array<std::uint8_t, 6>;

// A new locally administered unicast address: a per-process random part and
// a process-wide counter, so every pad (and every host process) differs.
PadAddress next_pad_address();

namespace dualsense {

inline constexpr std::uint16_t kVendor = 0x054c;
inline constexpr std::uint16_t kProduct = 0x0ce6;
inline constexpr std::size_t kReportSize = 64;
inline constexpr std::uint16_t kTouchMaxX = 1919;
inline constexpr std::uint16_t kTouchMaxY = 1079;

std::span<const std::uint8_t> descriptor();
// Input report 0x01.
std::array<std::uint8_t, kReportSize> input_report(const DsState& s, std::uint8_t seq,
                                                   std::uint32_t timestamp);
// The answer to a GET_REPORT of feature `report`; no value for unknown ones.
std::optional<std::vector<std::uint8_t>> feature_report(std::uint8_t report,
                                                        const PadAddress& address);

struct Output {
    std::optional<RumblePair> rumble;
    std::vector<strevalix::HidOutput> items;
};
// Output report 0x02 (data[0] is the report id); ignored unless whole.
void parse_output(std::span<const std::uint8_t> data, std::uint8_t pad, Output& out);

}  // namespace dualsense

namespace dualshock4 {

inline constexpr std::uint16_t kVendor = 0x054c;
inline constexpr std::uint16_t kProduct = 0x09cc;
inline constexpr std::size_t kReportSize = 64;
inline constexpr std::uint16_t kTouchMaxX = 1919;
inline constexpr std::uint16_t kTouchMaxY = 941;

std::span<const std::uint8_t> descriptor();
std::array<std::uint8_t, kReportSize> input_report(const DsState& s, std::uint8_t counter,
                                                   std::uint16_t timestamp);
std::optional<std::vector<std::uint8_t>> feature_report(std::uint8_t report,
                                                        const PadAddress& address);

struct Output {
    std::optional<std::array<std::uint8_t, 3>> lightbar;
    std::optional<RumblePair> rumble;
};
// Output report 0x05; ignored unless whole.
void parse_output(std::span<const std::uint8_t> data, Output& out);

}  // namespace dualshock4

}  // namespace strevalix_host::inject
