/*
 * Maps key codes through a 256-entry array that is filled at compile time, so a lookup is one
 * index and one test for 0. Runs of neighbouring codes are filled in by fill, and the scattered
 * ones come from a list of pairs.
 */
#include "inject/key_table.hpp"

#include <array>
#include <initializer_list>
#include <utility>

namespace strevalix_host::inject {
namespace {

// 0 marks a code without an entry (no key of the table maps to evdev 0).
using Table = std::array<std::uint16_t, 256>;

// Writes the codes to consecutive entries from first on: the list at 0x41 puts 30 at 0x41 and 48
// at 0x42.
constexpr void fill(Table& t, std::uint8_t first, std::initializer_list<std::uint16_t> codes) {
    for (auto code : codes) t[first++] = code;
}

constexpr Table build() {
    Table t{};
    // Digits 0..9, letters A..Z, keypad 0..9, F1..F12.
    fill(t, 0x30, {11, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    fill(t, 0x41, {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                   49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44});
    fill(t, 0x60, {82, 79, 80, 81, 75, 76, 77, 71, 72, 73});
    // The last two codes jump from 68 to 87 because evdev does not number F11 and F12 directly
    // after F10.
    fill(t, 0x70, {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88});
    // Several keys share a code: 0x10 and 0xA0 both give 42, the left Shift. The table therefore
    // cannot be inverted.
    constexpr std::pair<std::uint8_t, std::uint16_t> singles[] = {
        {0x08, 14},  {0x09, 15},  {0x0D, 28},  {0x10, 42},  {0x11, 29},  {0x12, 56},  {0x13, 119},
        {0x14, 58},  {0x1B, 1},   {0x20, 57},  {0x21, 104}, {0x22, 109}, {0x23, 107}, {0x24, 102},
        {0x25, 105}, {0x26, 103}, {0x27, 106}, {0x28, 108}, {0x2C, 99},  {0x2D, 110}, {0x2E, 111},
        {0x5B, 125}, {0x5C, 126}, {0x5D, 127}, {0x6A, 55},  {0x6B, 78},  {0x6C, 96},  {0x6D, 74},
        {0x6E, 83},  {0x6F, 98},  {0x90, 69},  {0x91, 70},  {0xA0, 42},  {0xA1, 54},  {0xA2, 29},
        {0xA3, 97},  {0xA4, 56},  {0xA5, 100}, {0xBA, 39},  {0xBB, 13},  {0xBC, 51},  {0xBD, 12},
        {0xBE, 52},  {0xBF, 53},  {0xC0, 41},  {0xDB, 26},  {0xDC, 43},  {0xDD, 27},  {0xDE, 40},
        {0xE2, 86},
    };
    for (auto [vk, code] : singles) t[vk] = code;
    return t;
}

constexpr Table kTable = build();

}  // namespace

std::optional<std::uint16_t> vk_to_evdev(std::uint32_t vk) {
    // The mask keeps the index inside the table, so 0x141 is looked up as 0x41 and gives 30.
    const std::uint16_t code = kTable[vk & 0xFF];
    if (code == 0) return std::nullopt;
    return code;
}

}  // namespace strevalix_host::inject
