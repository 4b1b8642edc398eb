// UTF-8 checks and trimming.
#include <gtest/gtest.h>

#include "util/text.hpp"

namespace {

using namespace strevalix_host;

TEST(Text, Utf8ValidityAndLossyConversion) {
    EXPECT_TRUE(text::is_valid_utf8("wayland-0 \xC3\xA9 \xF0\x9F\x98\x80"));
    // In order: a byte UTF-8 never uses, an overlong slash, a surrogate, a code point above
    // U+10FFFF and a sequence cut short.
    for (const char* bad : {"\xff", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
    }
    // The bad byte becomes U+FFFD, three bytes long, and its neighbours stay.
    EXPECT_EQ(text::to_lossy_utf8("way\xffland"), "way\xEF\xBF\xBDland");
}

TEST(Text, TrimAndAsciiCase) {
    EXPECT_EQ(text::trim(" \t plasma \n"), "plasma");
    EXPECT_EQ(text::trim("\xC2\xA0kwin\xE3\x80\x80"), "kwin");  // NBSP, ideographic space
    EXPECT_EQ(text::trim("   "), "");
    // Only ASCII letters change; the two bytes of the accented capital pass through untouched.
    EXPECT_EQ(text::ascii_lower("HyPr\xC3\x89"), "hypr\xC3\x89");
    EXPECT_EQ(text::ascii_upper("kde:gnome"), "KDE:GNOME");
}

}  // namespace
