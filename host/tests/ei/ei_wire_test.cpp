// The EI wire codec: request bytes, event decoding, and the malformed input
// that must be refused without reading past a message.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inject/ei/wire.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject::ei;

// Little helpers that write the wire by hand, independent of the encoder.
struct Bytes {
    std::vector<std::uint8_t> b;
    // Copies the value in the host's byte order, so u32(5) gives 05 00 00 00 on a little-endian
    // machine. Returning *this lets calls chain in wire order.
    Bytes& u32(std::uint32_t v) {
        std::uint8_t x[4];
        std::memcpy(x, &v, 4);
        b.insert(b.end(), x, x + 4);
        return *this;
    }
    Bytes& u64(std::uint64_t v) {
        std::uint8_t x[8];
        std::memcpy(x, &v, 8);
        b.insert(b.end(), x, x + 8);
        return *this;
    }
    // Sends the bit pattern, not a converted number: 1.0f goes out as 0x3f800000.
    Bytes& f32(float v) {
        std::uint32_t x;
        std::memcpy(&x, &v, 4);
        return u32(x);
    }
    // The length counts the terminator but not the padding. "strevalix-host" has 14 characters, so
    // the length is 15 and one pad byte brings the text to 16. Padding is measured on the whole
    // buffer, so a string must start at a multiple of 4.
    Bytes& str(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size() + 1));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    // Adds bytes without length, terminator or padding, for strings that must be malformed.
    Bytes& raw(std::initializer_list<std::uint8_t> v) {
        b.insert(b.end(), v);
        return *this;
    }
};

// A header followed by BODY, with the length computed unless given.
std::vector<std::uint8_t> message(std::uint64_t object, std::uint32_t opcode, const Bytes& body,
                                  std::optional<std::uint32_t> length = std::nullopt) {
    // The header takes 16 bytes: 8 for the object, 4 for the length, 4 for the opcode. The length
    // includes the header, so a body of two u32 values gives 24.
    Bytes m;
    m.u64(object).u32(length.value_or(static_cast<std::uint32_t>(16 + body.b.size()))).u32(opcode);
    m.b.insert(m.b.end(), body.b.begin(), body.b.end());
    return m.b;
}

// Object 0 is the handshake, 7 a device, 9 a keyboard.
std::optional<Interface> lookup(std::uint64_t id) {
    // Ids not listed here give nullopt, which the decoder reports as an unknown object.
    if (id == 0) return Interface::Handshake;
    if (id == 7) return Interface::Device;
    if (id == 9) return Interface::Keyboard;
    return std::nullopt;
}

TEST(EiWire, RequestsEncodeHeaderArgumentsAndPaddedStrings) {
    struct Case {
        const char* what;
        std::uint64_t object;
        Interface iface;
        std::uint32_t opcode;
        std::vector<Value> args;
        std::vector<std::uint8_t> want;
    };
    // The empty string is spelled out by hand: length 1 for the terminator, then that zero and
    // three pad bytes, which together read as u32(0).
    const Case cases[] = {
        {"name",
         0,
         Interface::Handshake,
         3,
         {Value::str("strevalix-host")},
         message(0, 3, Bytes().str("strevalix-host"))},
        {"empty string",
         0,
         Interface::Handshake,
         3,
         {Value::str("")},
         message(0, 3, Bytes().u32(1).u32(0))},
        {"finish", 0, Interface::Handshake, 1, {}, message(0, 1, Bytes())},
        {"frame",
         0xff00000000000002,
         Interface::Device,
         3,
         {Value::u32(5), Value::u64(0x1122334455667788)},
         message(0xff00000000000002, 3, Bytes().u32(5).u64(0x1122334455667788))},
        {"discrete",
         12,
         Interface::Scroll,
         2,
         {Value::i32(0), Value::i32(-120)},
         message(12, 2, Bytes().u32(0).u32(static_cast<std::uint32_t>(-120)))},
        {"touch down",
         13,
         Interface::Touchscreen,
         1,
         {Value::u32(4), Value::f32(3200.5f), Value::f32(720)},
         message(13, 1, Bytes().u32(4).f32(3200.5f).f32(720))},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(encode_request(out, c.object, c.iface, c.opcode, c.args)) << c.what;
        EXPECT_EQ(out, c.want) << c.what;
    }
    std::vector<std::uint8_t> out;
    // Three refusals: a number where opcode 3 takes a string, an opcode the handshake lacks, and a
    // string that is too long.
    EXPECT_FALSE(encode_request(out, 0, Interface::Handshake, 3, std::vector{Value::u32(1)}));
    EXPECT_FALSE(encode_request(out, 0, Interface::Handshake, 9, {}));
    EXPECT_FALSE(encode_request(out, 0, Interface::Handshake, 3,
                                std::vector{Value::str(std::string(5000, 'x'))}));
    // A refused request must leave no bytes behind, or a half-written message would shift
    // everything sent after it.
    EXPECT_TRUE(out.empty());
}

TEST(EiWire, DecodesEventsAcrossPartialReads) {
    Decoder d;
    auto region = message(7, 4, Bytes().u32(1920).u32(0).u32(2560).u32(1440).f32(1.0f));
    auto name = message(7, 1, Bytes().str("virtual pointer"));
    // Length 0 is a null string with no terminator, unlike "" whose length is 1. Both decode to
    // empty text.
    auto null_name = message(7, 1, Bytes().u32(0));
    std::vector<std::uint8_t> all = region;
    all.insert(all.end(), name.begin(), name.end());
    all.insert(all.end(), null_name.begin(), null_name.end());
    // One byte at a time: nothing comes out before a message is complete.
    std::vector<Message> got;
    for (auto byte : all) {
        d.append({&byte, 1});
        auto m = d.next(lookup);
        // There are two layers here: a false result is an error, while a true result holding an
        // empty optional means more bytes are needed.
        ASSERT_TRUE(m) << m.error().message();
        if (*m) got.push_back(std::move(**m));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].opcode, 4u);
    EXPECT_EQ(got[0].args[2].u32(), 2560u);
    EXPECT_EQ(got[0].args[4].real, 1.0f);
    EXPECT_EQ(got[1].args[0].text, "virtual pointer");
    EXPECT_EQ(got[2].args[0].text, "");
    // The 36, 36 and 20 bytes of the three messages must be used up exactly.
    EXPECT_EQ(d.buffered(), 0u);
}

TEST(EiWire, MalformedInputIsRefused) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool with_fd;
        const char* error;
    };
    // Lengths are judged from the header alone: 12 is below its 16 bytes, 18 is no multiple of 4,
    // and 1 << 30 must fail now instead of waiting for a gigabyte. The string length 0xfffffffe
    // guards against overflow: rounding it up to a multiple of 4 in 32 bits wraps to 0, which
    // would pass a bounds check. The region row brings 8 of its 20 argument bytes, and the resumed
    // row 4 too many.
    const Case cases[] = {
        {"length below the header", message(0, 0, Bytes().u32(1), 12), false,
         "message length 12 out of range"},
        {"length above the maximum", message(0, 0, Bytes(), 1u << 30), false,
         "message length 1073741824 out of range"},
        {"length not a multiple of 4", message(0, 0, Bytes().u32(1), 18), false,
         "message length 18 out of range"},
        {"unknown object", message(5, 0, Bytes().u32(1)), false, "event for unknown object 5"},
        {"unknown opcode", message(0, 3, Bytes()), false, "unknown ei_handshake event 3"},
        {"string past its message", message(0, 1, Bytes().u32(100).u32(0x41414141).u32(1)), false,
         "a string of ei_handshake.interface_version runs past its message"},
        {"string length at the very end", message(7, 1, Bytes().u32(0xfffffffe)), false,
         "a string of ei_device.name runs past its message"},
        {"unterminated string", message(7, 1, Bytes().u32(4).raw({'a', 'b', 'c', 'd'})), false,
         "a string of ei_device.name is not terminated"},
        {"short arguments", message(7, 4, Bytes().u32(1).u32(2)), false,
         "ei_device.region is shorter than its arguments"},
        {"bytes after the arguments", message(7, 7, Bytes().u32(1).u32(2)), false,
         "ei_device.resumed has 4 bytes after its arguments"},
        {"keymap without its descriptor", message(9, 1, Bytes().u32(1).u32(10)), false,
         "ei_keyboard.keymap arrived without its file descriptor"},
    };
    for (const auto& c : cases) {
        Decoder d;
        d.append(c.bytes);
        auto m = d.next(lookup);
        // Also fails if the decoder merely asks for more bytes, because that result is true with
        // an empty message.
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error().message(), c.error) << c.what;
    }
}

TEST(EiWire, DescriptorsGoToTheirMessagesAndAreBounded) {
    Decoder d;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The decoder takes ownership of the read end, queued here before the bytes of the message it
    // belongs to.
    ASSERT_TRUE(d.add_fd(UniqueFd(p[0])));
    d.append(message(9, 1, Bytes().u32(1).u32(10)));
    auto m = d.next(lookup);
    ASSERT_TRUE(m && *m);
    // The body carries two u32 values, and the descriptor, which travels outside the bytes,
    // becomes the third argument. The equal number shows it was handed over, not duplicated.
    EXPECT_EQ((*m)->args[2].fd.get(), p[0]);
    EXPECT_EQ(d.pending_fds(), 0u);
    (*m)->args[2].fd.reset();
    ::close(p[1]);

    Decoder full;
    // Each dup gives a separate descriptor for its UniqueFd to close. Exactly kMaxPendingFds are
    // accepted, and the next one is refused.
    for (std::size_t i = 0; i < kMaxPendingFds; ++i) {
        ASSERT_TRUE(full.add_fd(UniqueFd(::dup(0))));
    }
    auto over = full.add_fd(UniqueFd(::dup(0)));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "too many file descriptors from the server");
}

}  // namespace
