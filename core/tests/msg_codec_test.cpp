// The field reader and writers that every control-stream message is read
// and written with.
#include "msg_codec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

namespace detail = strevalix::detail;
using Bytes = std::vector<std::uint8_t>;

TEST(MsgCodec, WritersAgreeAndReaderReadsTheSameFields) {
    const std::array<std::uint8_t, 3> raw{7, 8, 9};
    // Taking the writer as auto lets one list of calls drive both writer types, so a difference in
    // output can't come from a difference in input.
    auto fill = [&](auto& w) {
        w.magic("QVZc");
        w.u8(0xA1);
        w.u16(0xB2C3);
        w.u32(0xD4E5F607);
        w.u64(0x0102030405060708ULL);
        w.flag(true);
        w.bytes(raw);
        w.text("hi");
    };
    detail::Writer grow;
    fill(grow);
    const Bytes grown = grow.take();
    // Exactly the size of what fill writes: 4 + 1 + 2 + 4 + 8 + 1 + 3 + 2 = 25. A field added
    // there must be counted here too.
    std::array<std::uint8_t, 25> fixed{};
    detail::SpanWriter span(fixed);
    fill(span);
    EXPECT_TRUE(span.full());
    EXPECT_EQ(grown, Bytes(fixed.begin(), fixed.end()));
    EXPECT_EQ(grown,
              (Bytes{'Q',  'V',  'Z',  'c',  0xA1, 0xC3, 0xB2, 0x07, 0xF6, 0xE5, 0xD4, 0x08, 0x07,
                     0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 1,    7,    8,    9,    'h',  'i'}));

    // Starts behind the four magic bytes, which leaves 21 to read.
    detail::Reader r(grown, 4);
    std::uint8_t a = 0;
    std::uint16_t b = 0;
    std::uint32_t c = 0;
    std::uint64_t d = 0;
    bool f = false;
    std::array<std::uint8_t, 3> back{};
    ASSERT_TRUE(r.u8(a) && r.u16(b) && r.u32(c) && r.u64(d) && r.flag(f) && r.bytes(back));
    EXPECT_EQ(a, 0xA1);
    EXPECT_EQ(b, 0xB2C3);
    EXPECT_EQ(c, 0xD4E5F607u);
    EXPECT_EQ(d, 0x0102030405060708ULL);
    EXPECT_TRUE(f);
    EXPECT_EQ(back, raw);
    // The text carries no length of its own: 21 less 1 + 2 + 4 + 8 + 1 + 3 leaves just its two
    // characters, and the caller has to know how many to take.
    EXPECT_EQ(r.remaining(), 2u);
    const auto text = r.take(2);
    ASSERT_TRUE(text);
    EXPECT_EQ(Bytes(text->begin(), text->end()), (Bytes{'h', 'i'}));
    EXPECT_EQ(r.remaining(), 0u);
}

// A read past the end keeps its target and fails every later read, even
// one that would fit; so optional trailing fields keep their defaults.
TEST(MsgCodec, ReadsPastTheEndFailAndStayFailed) {
    const Bytes body{1, 2, 3};
    struct Case {
        const char* what;
        std::size_t at;
        bool (*first)(detail::Reader&);
    } cases[] = {
        {"u32 over three bytes", 0,
         [](detail::Reader& r) {
             // The callbacks return true for a wrong outcome, here a read that succeeded or a
             // target that is no longer 5.
             std::uint32_t v = 5;
             return r.u32(v) || v != 5;
         }},
        {"u16 at the last byte", 2,
         [](detail::Reader& r) {
             std::uint16_t v = 5;
             return r.u16(v) || v != 5;
         }},
        {"take beyond", 1, [](detail::Reader& r) { return r.take(3).has_value(); }},
        {"start past the end", 4,
         [](detail::Reader& r) {
             std::uint8_t v = 5;
             return r.u8(v) || v != 5;
         }},
    };
    for (const auto& c : cases) {
        detail::Reader r(body, c.at);
        EXPECT_FALSE(c.first(r)) << c.what;
        // In the first three cases one byte would still fit at the starting offset, so this
        // failure can only come from the earlier one.
        std::uint8_t v = 9;
        EXPECT_FALSE(r.u8(v)) << c.what;
        EXPECT_EQ(v, 9) << c.what;
        EXPECT_EQ(r.remaining(), 0u) << c.what;
    }
    // Starting exactly at the end is allowed, and taking nothing there succeeds with an empty
    // result.
    detail::Reader zero(body, 3);
    const auto empty = zero.take(0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    bool flag = false;
    const Bytes two{2};
    detail::Reader any_non_zero(two, 0);
    ASSERT_TRUE(any_non_zero.flag(flag));
    EXPECT_TRUE(flag);
}

}  // namespace
