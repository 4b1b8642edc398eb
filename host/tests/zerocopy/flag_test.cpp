/*
 * Writes each table value into one environment variable, or removes it, then checks what flag()
 * makes of that variable.
 */
#include "linux/zerocopy/flag.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/session_store.hpp"

namespace zerocopy_test {
namespace {

constexpr const char* kVar = "STREVALIX_NV12";

// No value unsets the variable, which is a different case from setting it to an empty string.
void set(const std::optional<std::string>& value) {
    strevalix_host::with_env_lock([&](strevalix_host::EnvAccess& env) {
        if (value) {
            ASSERT_TRUE(env.set(kVar, *value));
        } else {
            env.unset(kVar);
        }
    });
}

TEST(ZeroCopyFlag, OnlyLowerCaseOnWordsAreTrue) {
    // Whitespace is ignored only at the ends: "\tyes\n" is true, "y es" false.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", false},     {"1", true},     {"on", true},
        {"yes", true},         {"true", true},  {" yes ", true}, {"\tyes\n", true},
        {"YES", false},        {"Yes", false},  {"True", false}, {"ON", false},
        {"0", false},          {"no", false},   {"2", false},    {"y es", false},
        {"yes\xff", false},    {"\xff", false},
    };
    for (const auto& [value, expected] : cases) {
        set(value);
        // The same name is read every round, so a result cached from the first round would fail at
        // "1".
        EXPECT_EQ(strevalix_host::zerocopy::flag(kVar), expected)
            << (value ? "\"" + *value + "\"" : "unset");
    }
    set(std::nullopt);
}

}  // namespace
}  // namespace zerocopy_test
