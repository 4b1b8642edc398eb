// Framing one request out of the bytes received, the header look-up and
// the reply writer.
#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gamestream/rtsp/message.hpp"

namespace {

using namespace strevalix_host;

// A request whose header block is exactly `size` bytes long.
std::string head_of_size(std::size_t size) {
    // The fixed start is 44 bytes long, so a size of 16384 adds 16340 letters. A size below 44
    // would wrap the unsigned subtraction and make append throw. The blank line that ends a header
    // block is left out, so that callers choose whether the request is complete.
    std::string head = "OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\nX-Pad: ";
    head.append(size - head.size(), 'p');
    return head;
}

TEST(TakeRequestTest, LimitsAndShapes) {
    struct Case {
        const char* name;
        std::string bytes;
        // "" means a whole request; "more" means still incomplete; else
        // the error's text.
        std::string outcome;
    };
    const std::string cl = "OPTIONS x RTSP/1.0\r\nContent-Length: ";
    // The 16384 bytes allowed for headers do not count the blank line after them. Passing that
    // limit is an error even before the end of the headers has been seen, so an endless header
    // block is not waited for. A body may have up to 65536 bytes, and a larger declared length is
    // refused before its bytes arrive. A length of abc is no error.
    const Case cases[] = {
        {"header 16384", head_of_size(16384) + "\r\n\r\n", ""},
        {"header 16385", head_of_size(16385) + "\r\n\r\n", "RTSP headers exceed limit"},
        {"16384 without end", head_of_size(16384), "more"},
        {"16385 without end", head_of_size(16385), "RTSP headers exceed limit"},
        {"length 65536 all there", cl + "65536\r\n\r\n" + std::string(65536, 'b'), ""},
        {"length 65536 partly", cl + "65536\r\n\r\n" + std::string(100, 'b'), "more"},
        {"length 65537", cl + "65537\r\n\r\n", "RTSP Content-Length 65537 exceeds limit"},
        {"length abc", cl + "abc\r\n\r\n", ""},
        {"length +3", cl + "+3\r\n\r\nabc", ""},
        {"bare LF", "OPTIONS x RTSP/1.0\nCSeq: 1\n\n", "more"},
        {"too short", "\r\n\r", "more"},
        {"bad utf8 header", "OPTIONS x\xff RTSP/1.0\r\n\r\n", "RTSP header utf8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result has two layers: the outer one holds an error, the inner one is empty while
        // bytes are still missing.
        const auto got = rtsp::take_request(c.bytes);
        if (c.outcome.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_TRUE(got->has_value());
        } else if (c.outcome == "more") {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_FALSE(got->has_value());
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_TRUE(got.error().message().starts_with(c.outcome)) << got.error().message();
        }
    }
}

TEST(TakeRequestTest, FieldsOfTheFirstRequest) {
    const auto got = rtsp::take_request(
        "ANNOUNCE  rtsp://10.0.0.1:48010/a RTSP/1.0\r\ncseq:  7 \r\nContent-length: 5\r\n\r\n"
        "a=\xff\x01zzzz"
        "PLAY x RTSP/1.0\r\n\r\n");
    ASSERT_TRUE(got && *got);
    const rtsp::Request& r = **got;
    EXPECT_EQ(r.method, "ANNOUNCE");
    EXPECT_EQ(r.uri, "rtsp://10.0.0.1:48010/a");
    EXPECT_EQ(r.cseq, "7");
    EXPECT_EQ(r.headers,
              "ANNOUNCE  rtsp://10.0.0.1:48010/a RTSP/1.0\r\ncseq:  7 \r\nContent-length: 5");
    // The five body bytes are a, =, 0xFF, 0x01 and one z; the other three z and the PLAY request
    // stay outside. The invalid 0xFF becomes the three-byte replacement character, whereas invalid
    // UTF-8 in the headers is an error.
    EXPECT_EQ(r.body, "a=\xEF\xBF\xBD\x01z");

    const auto bare = rtsp::take_request("OPTIONS\r\n\r\n");
    ASSERT_TRUE(bare && *bare);
    EXPECT_EQ((*bare)->method, "OPTIONS");
    EXPECT_EQ((*bare)->uri, "");
    EXPECT_EQ((*bare)->cseq, "0");
    EXPECT_EQ((*bare)->body, "");
}

// A CSeq is echoed into the reply's header block: one holding a control
// character would write a header line of the sender's choosing there.
TEST(TakeRequestTest, CSeqWithAControlCharacterCountsAsAbsent) {
    struct Case {
        std::string value;
        const char* cseq;
    };
    // A leading tab is skipped by the look-up, but a tab or LF after the digits remains and turns
    // the value into 0. A trailing space does no harm.
    const Case cases[] = {
        {"17", "17"},
        {" \t17 ", "17"},
        {"1\rX-Evil: 1", "0"},
        {"1\nX-Evil: 1", "0"},
        {"\r", ""},  // white space alone: the look-up drops it, nothing is copied
        {"1\x1b[31m", "0"},
        {"1\x7f", "0"},
        {"1\t2", "0"},
        {std::string("1\0", 2) + "2", "0"},
        {"12\n", "0"},
        {"12\t", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.value));
        const auto got = rtsp::take_request("OPTIONS * RTSP/1.0\r\nCSeq: " + c.value + "\r\n\r\n");
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->cseq, c.cseq);
        const std::string reply = rtsp::response_status("200 OK", (*got)->cseq);
        EXPECT_EQ(reply.find("X-Evil"), std::string::npos);
        // The four line feeds end the status line, CSeq, Content-Length and the blank line; a
        // fifth would mean that the value had added a line.
        EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 4);
    }
}

TEST(HeaderValueTest, LookUpRules) {
    const std::string block =
        "SETUP rtsp://h/streamid=video RTSP/1.0\r\n"
        "  CSEQ  :\t 12 \r\n"
        "X-Empty:\r\n"
        "Folded: a\nNext: b\r\n"
        "X-Dup: first\r\n"
        "x-dup: second";
    // White space around the name and before the value is dropped, but a space after the value is
    // kept.
    EXPECT_EQ(rtsp::header_value(block, "cseq"), "12 ");
    EXPECT_EQ(rtsp::header_value(block, "x-empty"), "");
    // Only CR LF ends a header line, so the text after a bare LF belongs to the value and Next is
    // not found as a header.
    EXPECT_EQ(rtsp::header_value(block, "folded"), "a\nNext: b");
    EXPECT_EQ(rtsp::header_value(block, "next"), std::nullopt);
    EXPECT_EQ(rtsp::header_value(block, "X-DUP"), "first");
    EXPECT_EQ(rtsp::header_value(block, "missing"), std::nullopt);
    // The request line takes part in the search.
    EXPECT_EQ(rtsp::header_value(block, "SETUP rtsp"), "//h/streamid=video RTSP/1.0");
}

TEST(ResponseStatusTest, ReplyBytes) {
    EXPECT_EQ(rtsp::response_status("404 Not Found", "3"),
              "RTSP/1.0 404 Not Found\r\nCSeq: 3\r\nContent-Length: 0\r\n\r\n");
    // Extra headers keep their given order and stand between CSeq and Content-Length, which is
    // computed from the body.
    EXPECT_EQ(rtsp::response_status("200 OK", "0", {{"A", "1"}, {"B", "2"}}, "xyz"),
              "RTSP/1.0 200 OK\r\nCSeq: 0\r\nA: 1\r\nB: 2\r\nContent-Length: 3\r\n\r\nxyz");
}

}  // namespace
