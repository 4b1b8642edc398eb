// Sealed RTSP records: known answers computed apart from both ends (Python's
// AESGCM), the client's side of the test peer, and records that must not
// open.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gamestream/rtsp/sealed.hpp"
#include "sealed_peer.hpp"

namespace {

using namespace strevalix_host;

// Checks the host's sealing of RTSP records against fixed bytes and against the test peer.
// Requests go through take_sealed, which has three outcomes: an error for a refused record, an
// empty optional for one still incomplete, and otherwise the sequence number and plaintext.
// Replies from seal_reply are compared with a known record or opened by the peer. The cases share
// one key, one request and its record, which they cut, extend or alter.
const rtsp::SealKey KEY = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                           0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
constexpr std::size_t LIMIT = 4096;

// Takes two digits at a time; an odd digit at the end is dropped.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// 94 bytes long, or 0x5e, which with the high bit set gives the 8000005e that opens its record.
const std::string REQUEST =
    "OPTIONS rtspenc://10.0.0.1:48010 RTSP/1.0\r\nCSeq: 1\r\nX-GS-ClientVersion: 14\r\n"
    "Host: 10.0.0.1\r\n\r\n";
// REQUEST as the client's record number 1.
const std::string REQUEST_RECORD = unhex(
    "8000005e00000001651580b6950749e17528bd140a7b7a06cd02d76ced328d13d7d584fd8f339899a2d97aaf4c"
    "d1bd59e9cf93c685871c665c602efe2d6aa3de3e0226635f968900e6143b9b952b26b2aef99ae0af9e3e9ce296"
    "9b49f95c1b81f9f8c46681c7367306c8585d5a555dffb631319cf9d4");
const std::string REPLY = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n";
// REPLY as the host's record number 0x01020304.
const std::string REPLY_RECORD = unhex(
    "8000002f01020304ca8df17b28505e5133331aa510246e7e422d79178813fde628a434ccb724ee5621e66078315b"
    "ad9aed6cce6d02025c6545f11d1109d25919d2ca9c6c7624af");

TEST(SealedRtsp, KnownAnswersBothWays) {
    const auto opened = rtsp::take_sealed(REQUEST_RECORD, KEY, LIMIT);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ((*opened)->sequence, 1U);
    EXPECT_EQ((*opened)->plaintext, REQUEST);
    // GCM gives the same bytes for the same key, IV and text, so whole records can be compared.
    // The four bytes of 0x01020304 all differ, so a wrong byte order would show.
    EXPECT_EQ(rtsp::seal_reply(REPLY, KEY, 0x01020304), REPLY_RECORD);
    // And with the test peer, as a client opens a reply.
    std::uint32_t seq = 0;
    EXPECT_EQ(sxtest::open_reply(rtsp::seal_reply(REPLY, KEY, 77), KEY, &seq), REPLY);
    EXPECT_EQ(seq, 77U);
    EXPECT_EQ(sxtest::seal_request(REQUEST, KEY, 1), REQUEST_RECORD);
}

TEST(SealedRtsp, IncompleteRecordsWaitAndTrailingBytesAreIgnored) {
    // Nothing, one byte, a header one byte short, a bare header, and a record lacking its last
    // byte.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{23}, std::size_t{24},
                            REQUEST_RECORD.size() - 1}) {
        SCOPED_TRACE(cut);
        const auto taken = rtsp::take_sealed(REQUEST_RECORD.substr(0, cut), KEY, LIMIT);
        ASSERT_TRUE(taken);
        EXPECT_FALSE(taken->has_value());
    }
    // The length in the header marks the record's end, so the seven extra bytes do not reach the
    // tag check.
    const auto trailing = rtsp::take_sealed(REQUEST_RECORD + "GARBAGE", KEY, LIMIT);
    ASSERT_TRUE(trailing && trailing->has_value());
    EXPECT_EQ((*trailing)->plaintext, REQUEST);
}

TEST(SealedRtsp, RecordsThatDoNotOpenAreRefused) {
    // Byte 7 is the low byte of the sequence number, 8 the first of the tag, and 40 lies 16 bytes
    // into the ciphertext.
    const auto flipped = [](std::size_t at) {
        std::string r = REQUEST_RECORD;
        r[at] = static_cast<char>(r[at] ^ 0x01);
        return r;
    };
    rtsp::SealKey other = KEY;
    other[15] ^= 0x80;
    struct Case {
        const char* name;
        std::string record;
        rtsp::SealKey key;
        std::string error;
    };
    const char* const closed = "RTSP request does not open under the launch key";
    // Plain text begins with 'O', 0x4f, whose high bit is clear. The last case claims 0x1001, or
    // 4097, bytes but carries 4096 after its header: it must be refused for its length, not left
    // waiting for one more byte.
    const Case cases[] = {
        {"another key", REQUEST_RECORD, other, closed},
        {"sequence changed", flipped(7), KEY, closed},
        {"tag changed", flipped(8), KEY, closed},
        {"ciphertext changed", flipped(40), KEY, closed},
        {"plain text", REQUEST, KEY, "RTSP request is not sealed"},
        {"length zero", unhex("80000000000000010000000000000000000000000000000000"), KEY,
         "RTSP sealed length 0 out of range"},
        {"length over the limit", unhex("80001001") + std::string(4096 + 20, 'x'), KEY,
         "RTSP sealed length 4097 out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto taken = rtsp::take_sealed(c.record, c.key, LIMIT);
        // An incomplete record would pass as a success with an empty optional, so this demands a
        // real refusal.
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().message(), c.error);
    }
    // A reply of the host turned round as a request: its IV is the host's,
    // so it never opens as the client's.
    std::string reflected = rtsp::seal_reply(REQUEST, KEY, 1);
    // Key, number and text match those of REQUEST_RECORD; the origin letter in the IV is the
    // difference.
    const auto taken = rtsp::take_sealed(reflected, KEY, LIMIT);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), closed);
}

}  // namespace
