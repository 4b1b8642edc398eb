// The strict base64 reader: canonical padding only, no white space, no
// stray bits.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/base64.hpp"

namespace {

TEST(Base64Strict, Table) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"", std::string()},
        {"TWFu", std::string("Man")},
        {"TWE=", std::string("Ma")},
        {"TQ==", std::string("M")},
        {"AP8A", std::string("\x00\xff\x00", 3)},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"aGVsbG8gd29ybGQ=", std::string("hello world")},
        {"TWE", std::nullopt},    // padding missing
        {"TQ", std::nullopt},     // padding missing
        {"QR==", std::nullopt},   // stray bits after the one byte
        {"TWF=", std::nullopt},   // stray bits after the two bytes
        {"TQ=", std::nullopt},    // short padding
        {"TQ===", std::nullopt},  // too much padding
        {"T===", std::nullopt},   // a lone sextet
        {"====", std::nullopt},
        {"TQ==TWFu", std::nullopt},  // padding inside
        {"T=Fu", std::nullopt},      // "=" inside a group
        {"TW=u", std::nullopt},      // "=" before a digit
        {"TW Fu", std::nullopt},     // white space
        {"TWFu\n", std::nullopt},
        {" TWFu", std::nullopt},
        {"TW-_", std::nullopt},  // the URL alphabet
        {"TWF\xff", std::nullopt},
        {std::string("TW\0u", 4), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strevalix_host::decode_base64_strict(c.text), c.want) << "'" << c.text << "'";
}

}  // namespace
