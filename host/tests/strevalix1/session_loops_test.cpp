// The control loop's message handling and the datagram loop's routing, as
// tables of wire bodies.
#include <gtest/gtest.h>

#include <limits>

#include "log_capture.hpp"
#include "strevalix/datagram.hpp"
#include "strevalix/messages.hpp"
#include "strevalix1/control_loop.hpp"
#include "strevalix1/datagram_loop.hpp"

namespace {

using namespace strevalix_host;
namespace s1 = strevalix_host::strevalix1;
namespace sx = strevalix;

// Writes the four magic bytes, puts the type at offset 4 and leaves the rest zero. The bounds
// checks allow lengths below 5, which come out cut short. The magic string needs at least four
// characters whenever len is 4 or more.
std::vector<std::uint8_t> body(std::uint8_t type, std::size_t len, const char* magic = "QVZc") {
    std::vector<std::uint8_t> b(len, 0);
    for (std::size_t i = 0; i < 4 && i < len; ++i) b[i] = static_cast<std::uint8_t>(magic[i]);
    if (len > 4) b[4] = type;
    return b;
}

// Little-endian: 0x01020304 written at 5 gives the bytes 04 03 02 01 at offsets 5 to 8. The caller
// must keep at + 4 within the buffer, because operator[] checks nothing.
void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// 17 bytes are the 5-byte head and three 32-bit fields, at offsets 5, 9 and 13.
std::vector<std::uint8_t> reconfigure(std::uint32_t w, std::uint32_t h, std::uint32_t hz) {
    auto b = body(1, 17);
    put_u32(b, 5, w);
    put_u32(b, 9, h);
    put_u32(b, 13, hz);
    return b;
}

// 9 bytes: the 5-byte head and one 32-bit field.
std::vector<std::uint8_t> loss(std::uint32_t ppm) {
    auto b = body(4, 9);
    put_u32(b, 5, ppm);
    return b;
}

// Members are initialised in declaration order, so fec has to stand before h, whose constructor is
// given it.
struct Handler {
    // The starting value 10 is not the expected result of any row in the loss table, so the first
    // report there has to change it.
    std::shared_ptr<std::atomic<std::uint8_t>> fec =
        std::make_shared<std::atomic<std::uint8_t>>(10);
    s1::ControlHandler h;
    // The last argument is the clock: it returns 1000, 1001 and so on, which makes the stamps in a
    // reply predictable.
    explicit Handler(bool adaptive = true)
        : h(sx::Mode{1920, 1080, 60}, fec, adaptive,
            [n = std::uint64_t{1000}]() mutable { return n++; }) {}
};

// Known messages are told from unknown ones by the log line and not by the reply, since a known
// message such as a LossReport gets no reply either.
TEST(ControlHandler, MessagesAreMatchedByExactLengthMagicAndType) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> body;
        bool known;
    };
    // Each false row but the empty one spoils a single property. 13 bytes is a valid length for
    // both types 0x20 and 0x30, so the 13-byte row of type 0x7f can fail only on its type, and the
    // 17-byte row of type 2 works the same way for Reconfigure's length.
    const std::vector<Case> cases = {
        {"Reconfigure", reconfigure(1280, 720, 60), true},
        {"KeyframeRequest", body(3, 5), true},
        {"LossReport", loss(0), true},
        {"ProbeRequest", body(0x20, 13), true},
        {"ClockProbe", body(0x30, 13), true},
        {"Reconfigure one short", body(1, 16), false},
        {"Reconfigure one long", body(1, 18), false},
        {"KeyframeRequest one long", body(3, 6), false},
        {"LossReport one short", body(4, 8), false},
        {"ProbeRequest one long", body(0x20, 14), false},
        {"ClockProbe one short", body(0x30, 12), false},
        {"17 bytes of type 2", body(2, 17), false},
        {"Reconfigure with magic QVZ1", body(1, 17, "QVZ1"), false},
        {"a host message (ClockReply)", body(0x31, 29), false},
        {"unknown type", body(0x7f, 13), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler thins out repeated log lines by its own counts, so a handler shared by the
        // rows would hide some of the "unknown" lines.
        Handler t;
        sxtest::LogCapture logs;
        const auto step = t.h.handle(c.body);
        EXPECT_EQ(logs.count("unknown control message — ignoring"), c.known ? 0u : 1u);
        // An unknown message must have no effect: nothing goes back to the client and nothing goes
        // on to the session.
        if (!c.known) {
            EXPECT_FALSE(step.reply);
            EXPECT_TRUE(std::holds_alternative<std::monostate>(step.forward));
        }
    }
}

TEST(ControlHandler, ReconfigureAnswersWithTheModeInForceAndForwardsOnlyAccepted) {
    struct Case {
        sx::Mode asked;
        bool accepted;
    };
    // Each refused mode differs from an accepted one in a single field, so that field is the
    // reason. 1921, the zero refresh rate and the zero width vary 1920x1080 at 60, while 8194
    // varies 7680x4320 at 60.
    const Case cases[] = {
        {{1280, 720, 60}, true},  {{7680, 4320, 60}, true},  {{1921, 1080, 60}, false},
        {{1920, 1080, 0}, false}, {{8194, 4320, 60}, false}, {{0, 1080, 60}, false},
        {{1920, 1080, 60}, true},  // the current mode, forwarded all the same
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sx::to_string(c.asked));
        Handler t;
        sxtest::LogCapture logs;
        const auto step =
            t.h.handle(reconfigure(c.asked.width, c.asked.height, c.asked.refresh_hz));
        // A refused request is answered too, so the client learns which mode stays in force.
        ASSERT_TRUE(step.reply);
        const auto reply = sx::ReconfigureReply::decode(*step.reply);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->accepted, c.accepted);
        // After a refusal the handler keeps the mode it was built with, 1920x1080 at 60.
        const sx::Mode in_force = c.accepted ? c.asked : sx::Mode{1920, 1080, 60};
        EXPECT_EQ(reply->mode, in_force);
        EXPECT_EQ(t.h.mode(), in_force);
        if (c.accepted) {
            ASSERT_TRUE(std::holds_alternative<sx::Mode>(step.forward));
            EXPECT_EQ(std::get<sx::Mode>(step.forward), c.asked);
            EXPECT_TRUE(logs.saw("mode switch accepted"));
        } else {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(step.forward));
            EXPECT_TRUE(logs.saw("mode switch rejected (invalid dimensions)"));
        }
    }
}

// A client repeating a message at will gets its line logged the first time
// and then at each doubling of the count, every kind counted on its own;
// every message is still handled.
TEST(ControlHandler, RepeatedMessagesLogAtDoublingCounts) {
    struct Case {
        const char* line;
        std::vector<std::uint8_t> body;
    };
    // Both outcomes of a Reconfigure have a row, since each has a log line and a count of its own.
    const std::vector<Case> cases = {
        {"unknown control message — ignoring", body(0x7f, 13)},
        {"mode switch accepted", reconfigure(1280, 720, 60)},
        {"mode switch rejected (invalid dimensions)", reconfigure(1921, 1080, 60)},
        {"speed-test probe requested", body(0x20, 13)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Handler t;
        sxtest::LogCapture logs;
        int replies = 0;
        for (int i = 0; i < 1000; ++i) {
            if (t.h.handle(c.body).reply) ++replies;
        }
        // 1, 2, 4, ..., 512
        EXPECT_EQ(logs.count(c.line), 10u);
        // 512 is the last power of two within 1000 messages; the next line would need 1024.
        EXPECT_TRUE(logs.saw("count=512"));
        // Accepted and refused mode switches are both answered, so 1000 requests give 1000
        // replies. Thinning the log must not thin the answers.
        if (std::string_view(c.line).starts_with("mode switch")) {
            EXPECT_EQ(replies, 1000);
        }
    }
    // Each kind keeps its own count.
    Handler t;
    // The new handler starts its counts at zero. If the two kinds shared one count, the second
    // message would still be logged at count 2, but the tests above also pin each line's own ten
    // entries.
    sxtest::LogCapture logs;
    (void)t.h.handle(body(0x7f, 13));
    (void)t.h.handle(body(0x20, 13));
    EXPECT_EQ(logs.count("unknown control message — ignoring"), 1u);
    EXPECT_EQ(logs.count("speed-test probe requested"), 1u);
}

TEST(ControlHandler, LossReportsSetTheRecoveryPercentage) {
    struct Case {
        std::uint32_t ppm;
        std::uint8_t pct;
    };
    // 10'000 ppm is 1 % loss and gives 3, while 100'000 is 10 % and gives 15. The last row holds
    // the largest value the field can carry and must stay at 50 instead of wrapping to something
    // small.
    const Case cases[] = {{0, 1},        {1, 2},
                          {10'000, 3},   {100'000, 15},
                          {350'000, 50}, {std::numeric_limits<std::uint32_t>::max(), 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ppm);
        // The calculation is checked by itself first, then through a message, so a failure shows
        // which of the two is wrong.
        EXPECT_EQ(s1::adaptive_fec_pct(c.ppm), c.pct);
        Handler t;
        sxtest::LogCapture logs;
        const auto step = t.h.handle(loss(c.ppm));
        EXPECT_FALSE(step.reply);
        // The result leaves the handler through the shared atomic, not through the returned step.
        EXPECT_EQ(t.fec->load(), c.pct);
        EXPECT_EQ(logs.count("adaptive FEC adjusted"), 1u);
        // The same report again changes nothing and logs nothing.
        (void)t.h.handle(loss(c.ppm));
        EXPECT_EQ(logs.count("adaptive FEC adjusted"), 1u);
    }
    // With a fixed percentage, reports are ignored.
    Handler fixed(false);
    sxtest::LogCapture logs;
    (void)fixed.h.handle(loss(350'000));
    // The same report sets 50 on an adaptive handler, so an unchanged 10 shows that it was
    // ignored.
    EXPECT_EQ(fixed.fec->load(), 10);
    EXPECT_FALSE(logs.saw("adaptive FEC adjusted"));
}

TEST(ControlHandler, ProbeKeyframeAndClockMessages) {
    Handler t;
    auto probe = body(0x20, 13);
    // The two fields of the probe follow the 5-byte head, at offsets 5 and 9.
    put_u32(probe, 5, 20'000'000);
    put_u32(probe, 9, 10'000);
    const auto p = t.h.handle(probe);
    EXPECT_FALSE(p.reply);
    ASSERT_TRUE(std::holds_alternative<sx::ProbeRequest>(p.forward));
    // Passed on unchanged: limits apply where the burst runs.
    EXPECT_EQ(std::get<sx::ProbeRequest>(p.forward).target_kbps, 20'000'000u);
    EXPECT_EQ(std::get<sx::ProbeRequest>(p.forward).duration_ms, 10'000u);

    EXPECT_TRUE(std::holds_alternative<s1::KeyframeRequest>(t.h.handle(body(3, 5)).forward));

    auto clock = body(0x30, 13);
    // Bytes 5 to 12 become 0xA5 to 0xAC, all different, so an echo that is shifted or reordered
    // fails the comparison.
    for (std::size_t i = 5; i < 13; ++i) clock[i] = static_cast<std::uint8_t>(0xA0 + i);
    // The probe and the keyframe request before this took no clock reading, so the handler's clock
    // still stands at 1000.
    const auto c = t.h.handle(clock);
    ASSERT_TRUE(c.reply);
    // 29 bytes are the 5-byte head, the 8 echoed bytes and two 8-byte stamps.
    ASSERT_EQ(c.reply->size(), 29u);
    EXPECT_TRUE(std::equal(clock.begin() + 5, clock.end(), c.reply->begin() + 5));
    const auto reply = sx::ClockReply::decode(*c.reply);
    ASSERT_TRUE(reply);
    // Two readings, one right after the other.
    EXPECT_EQ(reply->host_recv_ns, 1000u);
    EXPECT_EQ(reply->host_send_ns, 1001u);
}

// Holds both ends of the channels, so a test can look at what was queued or close a consumer by
// resetting its receiver. The small capacities let the overflow test fill a channel quickly.
struct Sinks {
    chan::Pair<sx::InputEvent> input = chan::bounded<sx::InputEvent>(4);
    chan::Pair<sx::RichInput> rich = chan::bounded<sx::RichInput>(4);
    chan::Pair<s1::MicPacket> mic = chan::bounded<s1::MicPacket>(2);
    // Kept as a member so that a test can compare the identity on a received packet with this one.
    std::shared_ptr<const s1::MicClient> client =
        std::make_shared<const s1::MicClient>(s1::MicClient{7});
    // Has to come last, since it is built from the senders and the client above.
    s1::DatagramSinks sinks{input.sender, rich.sender, s1::MicSessionSender(mic.sender, client)};
};

// From offset 2 on, each byte holds its own index, so a misplaced field shows. len must be at
// least 1, because the first byte is written without a check.
std::vector<std::uint8_t> input_dg(std::size_t len, std::uint8_t kind) {
    std::vector<std::uint8_t> d(len, 0);
    d[0] = 0xC8;
    if (len > 1) d[1] = kind;
    for (std::size_t i = 2; i < len; ++i) d[i] = static_cast<std::uint8_t>(i);
    return d;
}

TEST(DatagramRouting, EachKindAtItsMinimumLengthAndOneByteShort) {
    // The length comes from the encoder, so the row that is one byte short follows the encoding.
    sx::RichInput touch{sx::RichInput::Touch{}};
    const auto rich = touch.encode();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> dg;
        std::uint64_t input, mic, rich;
    };
    std::vector<std::uint8_t> mic(13, 0);
    mic[0] = 0xCB;
    const std::vector<Case> cases = {
        {"input, 18 bytes, kind 11", input_dg(18, 11), 1, 0, 0},
        {"input, kind 7 (gamepad button)", input_dg(18, 7), 1, 0, 0},
        {"input, kind 12", input_dg(18, 12), 0, 0, 0},
        {"input, 17 bytes", input_dg(17, 0), 0, 0, 0},
        {"mic, 13 bytes", mic, 0, 1, 0},
        {"mic, 12 bytes", std::vector<std::uint8_t>(mic.begin(), mic.end() - 1), 0, 0, 0},
        {"rich input", rich, 0, 0, 1},
        {"rich input, one byte short", std::vector<std::uint8_t>(rich.begin(), rich.end() - 1), 0,
         0, 0},
        {"another first byte", std::vector<std::uint8_t>(40, 0xC9), 0, 0, 0},
        {"empty", {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sinks s;
        s1::DatagramCounts counts;
        // True means that the loop goes on. A datagram that is malformed or of another kind is
        // skipped and does not end it.
        EXPECT_TRUE(s1::route_datagram(c.dg, s.sinks, counts));
        EXPECT_EQ(counts.input, c.input);
        EXPECT_EQ(counts.mic, c.mic);
        EXPECT_EQ(counts.rich, c.rich);
        // The counters show what was recognised and the queue sizes what was delivered. They agree
        // here because one datagram cannot fill a channel.
        EXPECT_EQ(s.input.receiver.size(), c.input);
        EXPECT_EQ(s.mic.receiver.size(), c.mic);
        EXPECT_EQ(s.rich.receiver.size(), c.rich);
    }
}

TEST(DatagramRouting, InputFieldsAreCopiedAndMicPacketsAreTheBytesAfterTheHeader) {
    Sinks s;
    s1::DatagramCounts counts;
    // 40 bytes is more than an event needs; the 22 bytes after the first 18 must not matter.
    auto dg = input_dg(40, 3);
    ASSERT_TRUE(s1::route_datagram(dg, s.sinks, counts));
    auto ev = s.input.receiver.try_recv();
    ASSERT_TRUE(ev);
    // Encoding the event again compares all its fields in one step.
    EXPECT_EQ(sx::encode_input_datagram(*ev),
              (std::array<std::uint8_t, 18>{0xC8, 3, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                            16, 17}));

    // The header filler 0xEE differs from the payload, so a header byte that slipped into the
    // packet would show.
    std::vector<std::uint8_t> mic(13, 0xEE);
    mic[0] = 0xCB;
    mic.push_back(1);
    mic.push_back(2);
    ASSERT_TRUE(s1::route_datagram(mic, s.sinks, counts));
    const auto packet = s.mic.receiver.try_recv();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->opus, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(packet->client, s.client) << "tagged with the session's identity";
}

TEST(DatagramRouting, FullChannelsDropAndCountAndAClosedInputConsumerEndsTheLoop) {
    Sinks s;
    s1::DatagramCounts counts;
    std::vector<std::uint8_t> mic(20, 0);
    mic[0] = 0xCB;
    // Mic: 2 fit, the rest are counted and dropped; input keeps flowing.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(s1::route_datagram(mic, s.sinks, counts));
    // The counter takes in the dropped packets too: 10 arrived and 2 were queued.
    EXPECT_EQ(counts.mic, 10u);
    EXPECT_EQ(s.mic.receiver.size(), 2u);
    // A flood with a stalled consumer: bounded, counted, never blocking.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(s1::route_datagram(input_dg(18, 2), s.sinks, counts));
    EXPECT_EQ(counts.input, 1000u);
    // 1000 events less the 4 that fit.
    EXPECT_EQ(counts.input_dropped, 996u);
    EXPECT_EQ(s.input.receiver.size(), 4u);
    // A closed microphone channel never ends the loop; a closed input one does.
    s.mic.receiver.reset();
    EXPECT_TRUE(s1::route_datagram(mic, s.sinks, counts));
    s.input.receiver.reset();
    // The channel was full just before its receiver went, so this shows that a closed consumer is
    // told apart from a full queue, which returned true above.
    EXPECT_FALSE(s1::route_datagram(input_dg(18, 2), s.sinks, counts));
    const auto rich = sx::RichInput{sx::RichInput::Touch{}}.encode();
    // Rich input still flows after the input consumer has gone, since a datagram is judged by its
    // own channel alone.
    EXPECT_TRUE(s1::route_datagram(rich, s.sinks, counts));
    s.rich.receiver.reset();
    EXPECT_FALSE(s1::route_datagram(rich, s.sinks, counts));
}

}  // namespace
