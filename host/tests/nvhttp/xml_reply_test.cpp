// The one XML writer of the GameStream replies: what it escapes, what it
// replaces, and that a parser reads legal text back unchanged.
#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "front_support.hpp"
#include "gamestream/http_front/xml_reply.hpp"

namespace {

namespace nvhttp = strevalix_host::nvhttp;

// The expected strings are given byte for byte, both for single texts and for a whole document,
// and a second test puts a text through an XPath reader to show that the escaping loses nothing.
// Illegal characters and broken UTF-8 become U+FFFD, the bytes EF BF BD.
TEST(XmlText, EscapesMarkupAndReplacesWhatXmlCannotCarry) {
    struct Case {
        std::string in, out;
    };
    // The explicit length 12 keeps the text going past its embedded NUL. Broken sequences are
    // replaced byte by byte: the two bytes of the cut one give two marks, the surrogate's three
    // give three.
    const Case cases[] = {
        {"plain Ünïcode ✓ 🎮", "plain Ünïcode ✓ 🎮"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d\"e'f"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr&#13;"},
        {std::string("nul\0bel\x07"
                     "esc\x1b",
                     12),
         "nul\xEF\xBF\xBD"
         "bel\xEF\xBF\xBD"
         "esc\xEF\xBF\xBD"},
        {"del\x7f", "del\x7f"},
        {"nonchar\xEF\xBF\xBE\xEF\xBF\xBF", "nonchar\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"bad\xff", "bad\xEF\xBF\xBD"},
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"&amp;", "&amp;amp;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(nvhttp::xml_text(c.in), c.out);
    }
}

TEST(XmlText, LegalTextReadsBackUnchanged) {
    sxtest::TempDir tmp;
    // The carriage return matters here: a parser turns a raw one into a line feed, so it survives
    // only as &#13;.
    const std::string legal = "Den & <Box> \"q\" 'a' ]]> \t\r\n ✓ \x7f end";
    nvhttp::XmlReply reply("200");
    reply.element("v", legal);
    const std::string body = std::move(reply).finish();
    EXPECT_EQ(sxtest::xpath(body, "string(/root/v)", tmp.path()), legal);
    EXPECT_EQ(sxtest::xpath(body, "string(/root/@status_code)", tmp.path()), "200");
}

TEST(XmlReply, LayoutAndRefusal) {
    nvhttp::XmlReply reply("200");
    reply.element("a", "1").element("b", "");
    EXPECT_EQ(std::move(reply).finish(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n"
              "<a>1</a>\n<b></b>\n</root>\n");
    EXPECT_EQ(nvhttp::REFUSAL_BODY.size(), 71u);
    const auto r = nvhttp::xml_response("x");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("content-type"), "application/xml");
    // One field in all, so no other header is added at this level.
    EXPECT_EQ(r.headers.fields().size(), 1u);
}

}  // namespace
