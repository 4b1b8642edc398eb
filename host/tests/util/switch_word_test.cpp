// Switch words, unsigned numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/parse_unsigned.hpp"
#include "util/session_store.hpp"
#include "util/switch_word.hpp"

namespace {

using namespace strevalix_host;

TEST(SwitchWord, WordsTrimmedAnyCase) {
    struct Case {
        std::string_view value;
        std::optional<bool> want;
    };
    // An unknown word gives nullopt, which keeps it apart from a clear "off". Blanks are trimmed
    // at the ends only, so "o n" is not a switch word.
    const Case cases[] = {
        {"1", true},         {"yes", true},         {" Yes\t", true},
        {"TRUE", true},      {"on", true},          {"0", false},
        {"no", false},       {" Off ", false},      {"FALSE", false},
        {"", std::nullopt},  {"  ", std::nullopt},  {"2", std::nullopt},
        {"y", std::nullopt}, {"o n", std::nullopt}, {"enabled", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_switch(c.value), c.want) << "'" << c.value << "'";
}

TEST(SwitchWord, SessionSwitchReadsTheStore) {
    constexpr std::string_view kVar = "STREVALIX_SWITCH_WORD_PROBE";
    struct Case {
        std::optional<std::string_view> value;
        bool want;
    };
    // Here the answer is a plain bool: unset, empty and unrecognised values, such as one with a
    // stray byte before "on", count as off.
    const Case cases[] = {
        {std::nullopt, false}, {"on", true}, {" YES ", true},
        {"off", false},        {"", false},  {"\xffon", false},
    };
    for (const auto& c : cases) {
        with_env_lock([&](EnvAccess& e) {
            if (c.value) {
                // ASSERT_TRUE returns from the lambda alone, so the check after with_env_lock()
                // still runs if the set fails.
                ASSERT_TRUE(e.set(kVar, *c.value));
            } else {
                e.unset(kVar);
            }
        });
        EXPECT_EQ(session_switch_on(kVar), c.want) << "'" << c.value.value_or("<unset>") << "'";
    }
    // Removes the probe variable so that later tests in this process do not see it.
    with_env_lock([&](EnvAccess& e) { e.unset(kVar); });
}

TEST(ParseUnsigned, DigitsWithOptionalPlusWithinRange) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> want;
    };
    // One above the 32-bit maximum must give nullopt and not wrap to 0. The twenty nines exceed
    // even 64 bits, so a wider accumulator would overflow on them too.
    const Case cases[] = {
        {"0", 0u},
        {"+7", 7u},
        {"007", 7u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_unsigned<std::uint32_t>(c.text), c.want) << "'" << c.text << "'";
    }
    // The range follows the template argument: 256 fits many types but not std::uint8_t, where a
    // plain cast would turn it into 0.
    EXPECT_EQ(parse_unsigned<std::uint8_t>("255"), std::uint8_t{255});
    EXPECT_EQ(parse_unsigned<std::uint8_t>("256"), std::nullopt);
    EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551616"), std::nullopt);
}

}  // namespace
