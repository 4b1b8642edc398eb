// Hex text, SHA-256 digests, ASCII case and fingerprint comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "strevalix/ascii.hpp"
#include "strevalix/fingerprint.hpp"
#include "strevalix/hex.hpp"

namespace {

TEST(Hex, StrictDecodingNamesTheFaultButNeverTheText) {
    struct Case {
        std::string_view text;
        std::vector<std::uint8_t> bytes;  // empty with a reason: refused
        std::string_view reason;
    };
    // "abc" holds valid digits, so its odd count of 3 is what gets reported. The case with an
    // embedded NUL gives its length of 2 explicitly, because a view built from the plain literal
    // would stop at the NUL and turn into an odd-length case.
    const Case cases[] = {
        {"", {}, ""},
        {"00fF7a", {0x00, 0xff, 0x7a}, ""},
        {"ABCDEF0123456789", {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}, ""},
        {"abc", {}, "odd number of hex digits (3)"},
        {"0x12", {}, "not a hex digit at position 1"},
        {"12 4", {}, "not a hex digit at position 2"},
        {"+1", {}, "not a hex digit at position 0"},
        {"1g", {}, "not a hex digit at position 1"},
        {std::string_view("a\0", 2), {}, "not a hex digit at position 1"},
    };
    for (const auto& c : cases) {
        const auto got = strevalix::from_hex(c.text);
        // An empty reason marks an expected success, so the first case, with no bytes and no
        // reason, means that empty text decodes to an empty result and is not refused.
        if (c.reason.empty()) {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(*got, c.bytes) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error(), c.reason);
        }
    }
    // The zero byte and the 0x01 would expose an encoder that drops leading zeros: the text must
    // be "dead0001", eight digits for four bytes.
    const std::array<std::uint8_t, 4> round{0xde, 0xad, 0x00, 0x01};
    const auto back = strevalix::from_hex(strevalix::to_hex(round));
    ASSERT_TRUE(back.has_value());
    // The form of std::equal with both end iterators also compares the lengths, so a result that
    // is merely a prefix fails.
    EXPECT_TRUE(std::equal(back->begin(), back->end(), round.begin(), round.end()));
}

TEST(Hex, ExactLengthDecodingRefusesEveryOtherLength) {
    struct Case {
        std::string_view text;
        std::optional<std::array<std::uint8_t, 3>> bytes;
    };
    // Three bytes need exactly six digits. Five and eight digits are refused although all of them
    // are valid, and "0aff1g" has the right length but a bad last digit.
    const Case cases[] = {
        {"0aFf10", std::array<std::uint8_t, 3>{0x0a, 0xff, 0x10}},
        {"0aff1", std::nullopt},
        {"0aff1000", std::nullopt},
        {"0aff1g", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(strevalix::from_hex_exact<3>(c.text), c.bytes) << c.text;
}

TEST(Hex, BytesAndSha256) {
    const std::array<std::uint8_t, 5> bytes{0x00, 0x0f, 0xa0, 0x7f, 0xff};
    EXPECT_EQ(strevalix::to_hex(bytes), "000fa07fff");
    EXPECT_EQ(strevalix::to_hex({}), "");

    struct Case {
        std::string_view data, digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) EXPECT_EQ(strevalix::sha256_hex(c.data), c.digest) << c.data;
    // The explicit length keeps the leading NUL; built from the bare literal, the string would be
    // empty. The text and byte forms must then hash the same two bytes.
    const std::string two("\0\xff", 2);
    const std::array<std::uint8_t, 2> two_bytes{0x00, 0xff};
    EXPECT_EQ(strevalix::sha256_hex(two), strevalix::sha256_hex(two_bytes));
    EXPECT_EQ(strevalix::sha256_hex(two).size(), 64u);
    // A fingerprint is the SHA-256 of the DER bytes in the same lower-case hex, with no
    // separators.
    EXPECT_EQ(strevalix::quic::fingerprint_of_der(two_bytes), strevalix::sha256_hex(two));
}

TEST(Ascii, OnlyAsciiLettersChange) {
    // The characters @ [ ` { sit just outside the ranges A-Z and a-z, so an off-by-one range check
    // would change one of them. The bytes above 0x7F must pass through untouched.
    EXPECT_EQ(strevalix::ascii_lower("HyPr\xC3\x89 Z@[`{"), "hypr\xC3\x89 z@[`{");
    EXPECT_EQ(strevalix::ascii_upper("kde:gnome \xC3\xA9 a@[`{z"), "KDE:GNOME \xC3\xA9 A@[`{Z");
    EXPECT_EQ(strevalix::ascii_lower(""), "");

    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"Content-Length", "content-LENGTH", true},
        {"abc", "abcd", false},
        {"@[", "`{", false},              // differ only in bit 0x20 but are not letters
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII letters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strevalix::ascii_iequals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(Fingerprint, EqualIgnoringAsciiCaseOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The length cases run both ways, one digit short and one digit long, so a comparison that
    // stops at the end of either text would fail.
    const Case cases[] = {
        {"", "", true},
        {"0a1b2c", "0a1b2c", true},
        {"0a1b2c", "0A1B2C", true},
        {"0a1b2c", "0a1b2d", false},
        {"0a1b2c", "0a1b2", false},
        {"0a1b2c", "0a1b2c0", false},
        {"@", "`", false},  // differ only in bit 0x20 but are not letters
        {"[", "{", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strevalix::quic::fingerprints_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

}  // namespace
