/*
 * Checks the virtual-key to evdev lookup in two ways: chosen codes against exact results, then a
 * sweep that counts the mapped codes, so an entry gained or lost shows even where no sample covers
 * it.
 */
#include "inject/key_table.hpp"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace {

using strevalix_host::inject::vk_to_evdev;

TEST(KeyTable, MapsRangeEndsSharedTargetsAndGaps) {
    struct Case {
        std::uint32_t vk;
        std::optional<std::uint16_t> evdev;
    };
    // Digits need both ends and zero: 0x31 to 0x39 give 2 to 10, but 0x30 gives 11, after 9 rather
    // than before 1.
    const Case cases[] = {
        {0x41, 30},
        {0x5A, 44},
        {0x30, 11},
        {0x31, 2},
        {0x39, 10},
        {0x60, 82},
        {0x69, 73},
        {0x70, 59},
        {0x7B, 88},
        {0x7C, std::nullopt},
        {0x10, 42},
        {0xA0, 42},
        {0xA1, 54},
        {0xA5, 100},
        {0x6C, 96},
        {0x0D, 28},
        {0xE2, 86},
        {0x2C, 99},
        {0x00, std::nullopt},
        {0xFF, std::nullopt},
        {0xA6, std::nullopt},
        {0xE5, std::nullopt},
        {0x01, std::nullopt},
        // Only the low byte counts.
        {0x10D, 28},
        {0x141, 30},
        {0xFFFFFF41u, 30},
        {0x100, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vk_to_evdev(c.vk), c.evdev) << std::hex << "vk 0x" << c.vk;
    }
}

TEST(KeyTable, HoldsExactly108CodesNoneAbove0x7BBelow0x90) {
    int mapped = 0;
    // 256 values suffice, as higher bits are ignored and would only repeat these results.
    for (std::uint32_t vk = 0; vk < 256; ++vk) {
        if (!vk_to_evdev(vk)) continue;
        ++mapped;
        EXPECT_FALSE(vk >= 0x7C && vk <= 0x8F) << std::hex << vk;
    }
    EXPECT_EQ(mapped, 108);
}

}  // namespace
