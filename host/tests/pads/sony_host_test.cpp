// The Sony pads' bytes and the manager pattern, with a socket pair standing
// in for /dev/uhid.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "inject/pads/ds_state.hpp"
#include "inject/pads/sony_manager.hpp"
#include "inject/pads/sony_proto.hpp"
#include "inject/pads/steam_remap.hpp"
#include "log_capture.hpp"
#include "pad_state.hpp"
#include "uhid_stand_in.hpp"

namespace {

using namespace strevalix_host::inject;
using padtest::pad_state;
using padtest::UhidStandIn;
using std::chrono::milliseconds;
using strevalix::HidOutput;
using strevalix::RichInput;
using strevalix::RumbleDatagram;
using strevalix_host::UniqueFd;
namespace b = strevalix::gamepad_button;

// Copies just the `size` bytes the event declares, not its whole buffer, so callers can check the
// report's length.
std::vector<std::uint8_t> report_of(const uhid_event& ev) {
    EXPECT_EQ(ev.type, UHID_INPUT2);
    return {ev.u.input2.data, ev.u.input2.data + ev.u.input2.size};
}

// The hat counts clockwise in eighths from 0 (up) to 7 (up-left), and 8 is centred. Opposite
// directions held together give 8, even when a third one is pressed with them.
TEST(DsState, HatTable) {
    struct Case {
        std::uint32_t buttons;
        std::uint8_t hat;
    };
    for (auto c :
         {Case{0, 8}, Case{b::kDpadUp, 0}, Case{b::kDpadUp | b::kDpadRight, 1},
          Case{b::kDpadRight, 2}, Case{b::kDpadDown | b::kDpadRight, 3}, Case{b::kDpadDown, 4},
          Case{b::kDpadDown | b::kDpadLeft, 5}, Case{b::kDpadLeft, 6},
          Case{b::kDpadUp | b::kDpadLeft, 7}, Case{b::kDpadUp | b::kDpadLeft | b::kDpadRight, 8},
          Case{b::kDpadUp | b::kDpadDown, 8}, Case{b::kDpadUp | b::kDpadDown | b::kDpadLeft, 8}}) {
        EXPECT_EQ(DsState::from_gamepad(c.buttons, 0, 0, 0, 0, 0, 0).hat, c.hat) << c.buttons;
    }
}

// The expected numbers fit x = floor(v / 256) + 128 and y = 255 - x, since up is positive on the
// client's side and 0 in the report. For v = 256 that is 129 and 126; for v = -1 it is 127 and
// 128.
TEST(DsState, SticksTriggersAndButtons) {
    struct Case {
        std::int16_t v;
        std::uint8_t x, y;
    };
    for (auto c : {Case{0, 128, 127}, Case{32767, 255, 0}, Case{-32768, 0, 255}, Case{-1, 127, 128},
                   Case{255, 128, 127}, Case{256, 129, 126}}) {
        auto s = DsState::from_gamepad(0, c.v, c.v, c.v, c.v, 0, 0);
        EXPECT_EQ(s.sticks, (std::array<std::uint8_t, 4>{c.x, c.y, c.x, c.y})) << c.v;
    }
    // A trigger value of 1 is enough to set the L2 bit (0x04) in byte 1. The paddles and the quick
    // access button have no bit of their own here, so the last byte stays 0.
    auto s = DsState::from_gamepad(b::kA | b::kB | b::kX | b::kY | b::kLeftShoulder | b::kBack |
                                       b::kRightStick | b::kGuide | b::kTouchpad | b::kPaddles |
                                       b::kQuickAccess,
                                   0, 0, 0, 0, 1, 0);
    EXPECT_EQ(s.buttons, (std::array<std::uint8_t, 4>{0xf0, 0x01 | 0x04 | 0x10 | 0x80, 0x03, 0}));
    EXPECT_EQ(s.l2, 1);
    EXPECT_EQ(s.r2, 0);
    // The right-hand counterparts fill the other four bits of byte 1; 0x08 comes from the trigger
    // value 200.
    s = DsState::from_gamepad(b::kRightShoulder | b::kStart | b::kLeftStick, 0, 0, 0, 0, 0, 200);
    EXPECT_EQ(s.buttons[1], 0x02 | 0x08 | 0x20 | 0x40);
    EXPECT_EQ(s.r2, 200);
}

TEST(RemapConfig, PaddleTargets) {
    using P = RemapConfig::Paddles;
    struct Case {
        std::optional<std::string_view> value;
        P want;
    };
    // Keys and values ignore case and surrounding spaces, and both comma and semicolon separate
    // entries. The last `paddles` entry wins even if its value is unknown or empty:
    // "paddles=bumpers;paddles=x" gives None. The \xff case checks that a byte outside ASCII is
    // simply an unknown key.
    for (auto c :
         {Case{std::nullopt, P::None}, Case{" Paddles = Sticks ", P::StickClicks},
          Case{"paddles=bumpers;paddles=x", P::None}, Case{"foo=1, paddles=LBRB", P::Bumpers},
          Case{"paddles", P::None}, Case{"paddles=l3r3", P::StickClicks},
          Case{"PADDLES=StickClicks", P::StickClicks}, Case{"paddles=shoulders", P::Bumpers},
          Case{"paddles=sticks,paddles=", P::None}, Case{"\xff=1", P::None}}) {
        EXPECT_EQ(RemapConfig::parse(c.value).paddles, c.want) << c.value.value_or("(unset)");
    }
    const RemapConfig sticks{P::StickClicks}, bumpers{P::Bumpers}, none{P::None};
    // Upper and lower paddles of one side share a target, and the paddle bit itself is removed
    // from the result. With None the paddles are dropped and the other buttons pass through.
    EXPECT_EQ(sticks.apply(b::kPaddleLeftUpper | b::kA), b::kLeftStick | b::kA);
    EXPECT_EQ(sticks.apply(b::kPaddleRightLower), b::kRightStick);
    EXPECT_EQ(bumpers.apply(b::kPaddleLeftLower | b::kPaddleRightUpper),
              b::kLeftShoulder | b::kRightShoulder);
    EXPECT_EQ(none.apply(b::kPaddles | b::kY), b::kY);
}

TEST(SonyProto, DescriptorsAndFeatureAnswers) {
    // The creation tests below expect the same two lengths in rd_size.
    EXPECT_EQ(dualsense::descriptor().size(), 273u);
    EXPECT_EQ(dualshock4::descriptor().size(), 507u);
    EXPECT_EQ(dualsense::descriptor().back(), 0xc0);
    EXPECT_EQ(dualshock4::descriptor().back(), 0xc0);
    // Addresses are handed out one after another, so each call must give a new one. `a` is then
    // passed to the feature answers, which have to contain it.
    const PadAddress a = next_pad_address();
    const PadAddress c = next_pad_address();
    EXPECT_NE(a, c);
    // Locally administered unicast: the most significant byte comes last.
    EXPECT_EQ(a[5] & 0x03, 0x02);
    EXPECT_EQ(c[5] & 0x03, 0x02);

    struct Case {
        bool ds4;
        std::uint8_t report;
        std::size_t size;
        std::vector<std::uint8_t> head;  // leading bytes
    };
    // Only the leading bytes are compared here, along with the full size. In the pairing answers,
    // 0x09 and 0x12, the address follows the report number in the order it is stored. The
    // DualShock 4 answers are compared whole in a later test.
    for (const auto& k : std::vector<Case>{
             {false, 0x05, 42, {0x05, 0, 0, 0, 0, 0, 0, 0x10, 0x27, 0xf0, 0xd8}},
             {false, 0x09, 20, {0x09, a[0], a[1], a[2], a[3], a[4], a[5], 0x08, 0x25, 0x00}},
             {false,
              0x20,
              64,
              {0x20, 'J', 'u', 'n', ' ', '1', '9', ' ', '2', '0', '2', '3', '1', '4'}},
             {true, 0x02, 37, {0x02, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0xf0, 0xff}},
             {true, 0x12, 16, {0x12, a[0], a[1], a[2], a[3], a[4], a[5], 0x08, 0x25, 0, 0}},
             {true, 0xa3, 49, {0xa3, 'A', 'u', 'g', ' ', ' ', '3', ' ', '2', '0', '1', '3', 0}},
         }) {
        SCOPED_TRACE(k.report);
        auto r = k.ds4 ? dualshock4::feature_report(k.report, a)
                       : dualsense::feature_report(k.report, a);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), k.size);
        EXPECT_EQ(std::vector<std::uint8_t>(r->begin(), r->begin() + k.head.size()), k.head);
    }
    // A report number without an answer yields an empty result, which the managers turn into an
    // error reply.
    EXPECT_FALSE(dualsense::feature_report(0x08, a));
    EXPECT_FALSE(dualshock4::feature_report(0x04, a));
}

TEST(SonyProto, DualSenseInputReport) {
    // Left stick fully left and up, so both of its report bytes are 0. Dpad left is hat 6, which
    // shares byte 8 with the face buttons: 0x20 | 6 = 0x26. Byte 9 is 0x01 for the shoulder plus
    // 0x04 and 0x08 for the two triggers.
    DsState s = DsState::from_gamepad(b::kA | b::kDpadLeft | b::kLeftShoulder | b::kGuide, -32768,
                                      32767, 0, 0, 7, 9);
    // Six 16-bit values go low byte first into bytes 16 to 27: -2 becomes fe ff, and 0x1234 ends
    // up as 34 12 in the last two.
    s.motion = {1, -2, 3, -4, 5, 0x1234};
    // x = 2000 is limited to 1919 (0x77f), and y = 1079 is 0x437. The two 12-bit numbers are
    // packed into three bytes: 7f, then 7 from y's low digit and 7 from x's high digit, then 43.
    s.touch[0] = {2000, 1079, 0, true};
    // No contact sets the top bit next to the id, so id 1 becomes 0x81. The coordinates are still
    // written: 0x123 and 0x345 pack to 23 51 34.
    s.touch[1] = {0x123, 0x345, 1, false};
    // The counter 0x42 lands in byte 7, and the 32-bit time in bytes 28 to 31, low byte first.
    const auto r = dualsense::input_report(s, 0x42, 0x01020304);
    const std::vector<std::pair<std::size_t, std::uint8_t>> want{
        {0, 0x01},  {1, 0},     {2, 0},     {3, 0x80},  {4, 0x7f},  {5, 7},     {6, 9},
        {7, 0x42},  {8, 0x26},  {9, 0x0d},  {10, 0x01}, {11, 0},    {16, 1},    {17, 0},
        {18, 0xfe}, {19, 0xff}, {26, 0x34}, {27, 0x12}, {28, 0x04}, {29, 0x03}, {30, 0x02},
        {31, 0x01}, {33, 0x00}, {34, 0x7f}, {35, 0x77}, {36, 0x43}, {37, 0x81}, {38, 0x23},
        {39, 0x51}, {40, 0x34}, {53, 0x0a}, {63, 0}};
    for (auto [at, v] : want) EXPECT_EQ(r[at], v) << "offset " << at;
}

TEST(SonyProto, DualShock4InputReport) {
    DsState s =
        DsState::from_gamepad(b::kY | b::kDpadDown | b::kStart | b::kTouchpad, 0, 0, 0, 0, 0, 255);
    // This touchpad is lower than the DualSense one, so y = 2000 is limited here. 0x3ad is split
    // into d0 and 3a, with x = 100 in the byte before and its high digit 0 sharing the d0.
    s.touch[0] = {100, 2000, 0, true};
    s.motion = {0, 0, 0, 0, 0, -1};
    auto r = dualshock4::input_report(s, 1, 0x1234);
    EXPECT_EQ(r[0], 0x01);
    EXPECT_EQ(r[5], 0x84);         // Triangle, hat down
    EXPECT_EQ(r[6], 0x20 | 0x08);  // Options, R2
    // The counter sits above the two low bits, which hold buttons: counter 1 adds 4, and the
    // touchpad click is 0x02. With counter 64 the shifted value no longer fits and only 0x02 is
    // left.
    EXPECT_EQ(r[7], (1 << 2) | 0x02);
    EXPECT_EQ(r[9], 255);
    // The 16-bit time is stored low byte first, and its low byte appears again at offset 34 with
    // the touch data.
    EXPECT_EQ(r[10], 0x34);
    EXPECT_EQ(r[11], 0x12);
    EXPECT_EQ(r[23], 0xff);
    EXPECT_EQ(r[24], 0xff);
    EXPECT_EQ(r[30], 0x1b);
    EXPECT_EQ(r[33], 1);
    EXPECT_EQ(r[34], 0x34);
    // y limited to 941 = 0x3ad
    EXPECT_EQ(r[35], 0x00);
    EXPECT_EQ(r[36], 100);
    EXPECT_EQ(r[37], 0xd0);
    EXPECT_EQ(r[38], 0x3a);
    // Only six bits of the counter fit.
    EXPECT_EQ(dualshock4::input_report(s, 64, 0)[7], 0x02);
}

TEST(SonyProto, DualSenseOutputReports) {
    // With no flag bits set the report asks for nothing. Its zero bytes must not be taken as
    // "rumble off" or "light off".
    std::vector<std::uint8_t> d(48, 0);
    d[0] = 0x02;
    dualsense::Output none;
    dualsense::parse_output(d, 3, none);
    EXPECT_FALSE(none.rumble);
    EXPECT_TRUE(none.items.empty());

    // Flag bits select the parts that count: 0x03 rumble, 0x04 the right and 0x08 the left
    // trigger, then in the next byte 0x04 the light and 0x10 the player lights.
    d[1] = 0x0f;
    d[2] = 0x14;
    d[3] = 0x10;
    d[4] = 0x20;
    // Right trigger effect in bytes 11 to 21, left in 22 to 32. The rising values would show a
    // swapped side or a start that is off by one.
    for (int i = 0; i < 11; ++i) {
        d[11 + i] = static_cast<std::uint8_t>(0xa0 + i);
        d[22 + i] = static_cast<std::uint8_t>(0xb0 + i);
    }
    // Only the low five bits are player lights, so 0xff is forwarded as 0x1f.
    d[44] = 0xff;
    d[45] = 1;
    d[46] = 2;
    d[47] = 3;
    dualsense::Output out;
    dualsense::parse_output(d, 3, out);
    // Byte 4 becomes the first number of the pair and byte 3 the second, each moved into the high
    // byte: 0x20 gives 0x2000.
    EXPECT_EQ(out.rumble, (RumblePair{0x2000, 0x1000}));
    std::vector<std::uint8_t> right, left;
    for (int i = 0; i < 11; ++i) {
        right.push_back(static_cast<std::uint8_t>(0xa0 + i));
        left.push_back(static_cast<std::uint8_t>(0xb0 + i));
    }
    // The order is part of the check: light, player lights, right trigger (1), left trigger (0).
    // The 3 in each item is the pad number passed to parse_output().
    EXPECT_EQ(out.items, (std::vector<HidOutput>{HidOutput{HidOutput::Led{3, 1, 2, 3}},
                                                 HidOutput{HidOutput::PlayerLeds{3, 0x1f}},
                                                 HidOutput{HidOutput::Trigger{3, 1, right}},
                                                 HidOutput{HidOutput::Trigger{3, 0, left}}}));

    // One byte too short, and a different report number. Either one rejects the whole report,
    // although its flags and values are otherwise valid.
    for (auto bad : {std::vector<std::uint8_t>(d.begin(), d.begin() + 47), [&] {
                         auto w = d;
                         w[0] = 0x31;
                         return w;
                     }()}) {
        dualsense::Output ignored;
        dualsense::parse_output(bad, 3, ignored);
        EXPECT_FALSE(ignored.rumble);
        EXPECT_TRUE(ignored.items.empty());
    }
}

// The manager pattern, over the stand-in.
class SonyManagerTest : public ::testing::Test {
  protected:
    UhidStandIn uhid_;
    // The managers take the time as an argument, so tests step it by adding milliseconds and never
    // sleep.
    PadClock::time_point t0_ = PadClock::now();
};

TEST_F(SonyManagerTest, DualSenseCreationReportsAndKeepAlive) {
    DualSenseManager m(RemapConfig{RemapConfig::Paddles::Bumpers}, uhid_.opener(), t0_);
    // The second argument is a mask of all connected pads, and 0x4 is the bit for pad 2. It must
    // include the pad itself for the pad to be created.
    auto s = pad_state(2, 0x4, b::kPaddleRightUpper);
    s.lt = 1;
    m.handle(s, t0_);
    ASSERT_EQ(uhid_.pads(), 1u);
    // The creation request has to be the first event on the handle, and the first input report
    // follows from the same handle() call.
    auto create = uhid_.next();
    ASSERT_TRUE(create);
    ASSERT_EQ(create->type, UHID_CREATE2);
    const auto& c = create->u.create2;
    EXPECT_STREQ(reinterpret_cast<const char*>(c.name), "Strevalix DualSense 2");
    EXPECT_STREQ(reinterpret_cast<const char*>(c.phys), "strevalix/dualsense/2");
    EXPECT_STREQ(reinterpret_cast<const char*>(c.uniq), "strevalix-ds-2");
    EXPECT_EQ(c.bus, 3);
    EXPECT_EQ(c.vendor, 0x054cu);
    EXPECT_EQ(c.product, 0x0ce6u);
    EXPECT_EQ(c.version, 0x0100u);
    EXPECT_EQ(c.rd_size, 273);
    EXPECT_EQ(std::memcmp(c.rd_data, dualsense::descriptor().data(), 273), 0);

    auto first = report_of(*uhid_.next());
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first[5], 1);            // l2
    EXPECT_EQ(first[7], 1);            // seq
    EXPECT_EQ(first[9], 0x04 | 0x02);  // L2 from lt, paddle 1 on the right bumper
    EXPECT_EQ(first[28], 0);           // no time has passed

    // Motion and touch records land in the state and are written at once.
    m.apply(RichInput{RichInput::Motion{2, {1, 2, 3, 4, 5, 6}}}, t0_ + milliseconds(1));
    auto moved = report_of(*uhid_.next());
    EXPECT_EQ(moved[16], 1);
    EXPECT_EQ(moved[7], 2);
    // 1 ms is 3000 units of 1/3 microsecond.
    EXPECT_EQ(moved[28] | (moved[29] << 8), 3000);
    // Contact number 3 goes to the second of the two points, which starts at byte 37. The
    // full-scale 65535 maps to the last column, 1919, whose low byte is 7f.
    m.apply(RichInput{RichInput::Touch{2, 3, true, 65535, 0}}, t0_ + milliseconds(2));
    auto touched = report_of(*uhid_.next());
    EXPECT_EQ(touched[37], 0x01);  // point 1, id 1, in contact
    EXPECT_EQ(touched[38], 0x7f);  // x 1919
    // Trackpad coordinates are signed, unlike those of Touch: 32767 is the last column and -32768
    // is row 0. Surface 2 uses the other point, so the contact above stays as it was.
    m.apply(RichInput{RichInput::Trackpad{2, 2, 0, true, false, 32767, -32768, 0}},
            t0_ + milliseconds(2));
    auto tracked = report_of(*uhid_.next());
    EXPECT_EQ(tracked[33], 0x00);
    EXPECT_EQ(tracked[34], 0x7f);
    EXPECT_EQ(tracked[36], 0x00);
    // A state keeps touch and motion.
    m.handle(pad_state(2, 0x4), t0_ + milliseconds(2));
    auto kept = report_of(*uhid_.next());
    EXPECT_EQ(kept[16], 1);
    EXPECT_EQ(kept[33], 0x00);
    // Records for absent pads are ignored.
    m.apply(RichInput{RichInput::Motion{3, {}}}, t0_ + milliseconds(2));
    EXPECT_FALSE(uhid_.next());

    // Keep-alive: nothing before 8 ms since the last report, one at 8 ms.
    m.service(t0_ + milliseconds(9));
    EXPECT_FALSE(uhid_.next());
    m.service(t0_ + milliseconds(10));
    auto again = report_of(*uhid_.next());
    // Sixth report on this pad: the first state, motion, touch, trackpad, the second state, and
    // this one. The ignored record for pad 3 used up no number.
    EXPECT_EQ(again[7], 6);
    EXPECT_FALSE(uhid_.next());
}

TEST_F(SonyManagerTest, DualSenseFeedbackRequestsAndUnplug) {
    sxtest::LogCapture logs;
    DualSenseManager m(RemapConfig{}, uhid_.opener(), t0_);
    m.handle(pad_state(0, 0x1), t0_);
    // Throws away the creation request and the first report, so next() below starts with the
    // replies.
    uhid_.drain_types();

    // Report 0x09 has an answer and 0x08 has none. Each reply repeats the request's id, which is
    // how the kernel matches them.
    uhid_.send(UhidStandIn::get_report(7, 0x09));
    uhid_.send(UhidStandIn::get_report(8, 0x08));
    auto set = UhidStandIn::event(UHID_SET_REPORT);
    set.u.set_report.id = 9;
    set.u.set_report.rnum = 0x80;
    uhid_.send(set);
    // Flag 0x03 makes bytes 3 and 4 count as rumble. In the second flag byte 0x04 selects the
    // light alone, so no player lights are expected although their byte is 0.
    std::vector<std::uint8_t> out(48, 0);
    out[0] = 0x02;
    out[1] = 0x03;
    out[3] = 0x80;
    out[4] = 0x40;
    out[2] = 0x04;
    out[45] = 9;
    uhid_.send(UhidStandIn::output(out));
    uhid_.send(UhidStandIn::output(out));  // the same pair and light again in the same pass
    // One pass answers all the requests and merges both output reports into a single rumble and a
    // single light.
    auto fb = m.service(t0_);
    EXPECT_EQ(fb.rumble, (std::vector<RumbleDatagram>{{0, 0x4000, 0x8000}}));
    EXPECT_EQ(fb.items, (std::vector<HidOutput>{HidOutput{HidOutput::Led{0, 9, 0, 0}}}));

    auto pairing = uhid_.next();
    ASSERT_TRUE(pairing);
    EXPECT_EQ(pairing->type, UHID_GET_REPORT_REPLY);
    EXPECT_EQ(pairing->u.get_report_reply.id, 7u);
    EXPECT_EQ(pairing->u.get_report_reply.err, 0);
    EXPECT_EQ(pairing->u.get_report_reply.size, 20);
    EXPECT_EQ(pairing->u.get_report_reply.data[0], 0x09);
    auto unknown = uhid_.next();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->u.get_report_reply.id, 8u);
    // An unknown report still gets a reply, with error 5 (EIO) and no data, so the reader is not
    // left waiting for one.
    EXPECT_EQ(unknown->u.get_report_reply.err, 5);
    EXPECT_EQ(unknown->u.get_report_reply.size, 0);
    auto set_reply = uhid_.next();
    ASSERT_TRUE(set_reply);
    // Set requests are acknowledged with success, after the two earlier replies, since events are
    // handled in order.
    EXPECT_EQ(set_reply->type, UHID_SET_REPORT_REPLY);
    EXPECT_EQ(set_reply->u.set_report_reply.id, 9u);
    EXPECT_EQ(set_reply->u.set_report_reply.err, 0);

    // The same pair is not forwarded twice.
    uhid_.send(UhidStandIn::output(out));
    EXPECT_TRUE(m.service(t0_).rumble.empty());

    // Unplugged: destroyed, and its rumble memory reset.
    m.handle(pad_state(1, 0x2), t0_);
    EXPECT_TRUE(logs.saw("controller unplugged (DualSense)"));
    EXPECT_FALSE(m.present(0));
    EXPECT_EQ(uhid_.drain_types(0), (std::vector<std::uint32_t>{UHID_DESTROY}));
    m.handle(pad_state(0, 0x3), t0_);
    ASSERT_EQ(uhid_.pads(), 3u);
    uhid_.drain_types(2);
    uhid_.send(UhidStandIn::output(out), 2);
    // The pair equals the last one sent for the old device and must go out again, because the new
    // device starts with no remembered value.
    EXPECT_EQ(m.service(t0_).rumble, (std::vector<RumbleDatagram>{{0, 0x4000, 0x8000}}));
}

// A DualSense output report setting the light to (R, 0, 0), the player
// lights to PLAYER and the right trigger's effect to start with EFFECT.
std::vector<std::uint8_t> ds_output(std::uint8_t r, std::uint8_t player, std::uint8_t effect) {
    // The bytes not set here stay zero, and neither the rumble nor the left trigger flag is on, so
    // each report can yield three items at most.
    std::vector<std::uint8_t> d(48, 0);
    d[0] = 0x02;
    d[1] = 0x04;         // right trigger
    d[2] = 0x04 | 0x10;  // light, player lights
    d[11] = effect;
    d[44] = player;
    d[45] = r;
    return d;
}

// The light, player lights and trigger are forwarded when they change, the
// newest of a pass only; the same values again are not forwarded.
TEST_F(SonyManagerTest, DualSenseLightPlayerAndTriggerFeedbackOnlyOnChange) {
    DualSenseManager m(RemapConfig{}, uhid_.opener(), t0_);
    m.handle(pad_state(0, 0x1), t0_);
    uhid_.drain_types();
    // The expected item holds all eleven effect bytes, of which ds_output() sets only the first.
    auto trigger = [](std::uint8_t effect) {
        std::vector<std::uint8_t> e(11, 0);
        e[0] = effect;
        return HidOutput{HidOutput::Trigger{0, HidOutput::Trigger::kRight, e}};
    };
    struct Pass {
        const char* what;
        std::vector<std::vector<std::uint8_t>> reports;
        std::vector<HidOutput> forwarded;
    };
    // The passes share one manager and build on each other. After the first, 9, 1 and 0x21 are
    // remembered. In the third the light goes to 10 and back to 9, so its newest value equals the
    // remembered one and nothing is sent.
    const Pass passes[] = {
        {"the first values",
         {ds_output(9, 1, 0x21)},
         {HidOutput{HidOutput::Led{0, 9, 0, 0}}, HidOutput{HidOutput::PlayerLeds{0, 1}},
          trigger(0x21)}},
        {"the same values again", {ds_output(9, 1, 0x21), ds_output(9, 1, 0x21)}, {}},
        {"the light changes, then changes back within the pass",
         {ds_output(10, 1, 0x21), ds_output(9, 1, 0x21)},
         {}},
        {"only the newest of a pass",
         {ds_output(10, 1, 0x21), ds_output(11, 2, 0x22), ds_output(12, 2, 0x23)},
         {HidOutput{HidOutput::Led{0, 12, 0, 0}}, HidOutput{HidOutput::PlayerLeds{0, 2}},
          trigger(0x23)}},
        {"one value changes", {ds_output(12, 4, 0x23)}, {HidOutput{HidOutput::PlayerLeds{0, 4}}}},
    };
    for (const auto& p : passes) {
        // All reports of a pass are queued before service() runs, so it sees them together.
        for (const auto& r : p.reports) uhid_.send(UhidStandIn::output(r));
        EXPECT_EQ(m.service(t0_).items, p.forwarded) << p.what;
    }
}

// A game writing output reports without pause: one pass handles at most
// kUhidEventsPerPass of them and forwards one light; the rest wait.
TEST_F(SonyManagerTest, AFloodingGameIsServedABoundedPartPerPass) {
    // The manager owns this descriptor. The test keeps its bare number just to ask how much is
    // unread, and only while `m` is alive.
    int pad_end = -1;
    UniqueFd kernel;
    UhidOpener opener = [&]() -> strevalix_host::Result<UniqueFd> {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
            return strevalix_host::err("socketpair failed");
        }
        pad_end = sv[0];
        kernel = UniqueFd(sv[1]);
        return UniqueFd(sv[0]);
    };
    DualSenseManager m(RemapConfig{}, opener, t0_);
    m.handle(pad_state(0, 0x1), t0_);
    ASSERT_TRUE(kernel);
    std::vector<std::uint8_t> sink(1 << 16);
    // Removes what the pad wrote on creation; ends when the non-blocking read finds nothing more.
    while (::recv(kernel.get(), sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
    }
    const auto flood = UhidStandIn::output(ds_output(9, 1, 0x21));
    std::size_t queued = 0;
    // Fills the socket until it takes no further whole event, so `queued` depends on the system's
    // buffer size and is not a fixed number.
    while (::send(kernel.get(), &flood, kUhidEventSize, MSG_DONTWAIT) ==
           static_cast<ssize_t>(kUhidEventSize)) {
        ++queued;
    }
    // With no more than one pass's worth queued, a manager without any limit would pass the test
    // too.
    ASSERT_GT(queued, kUhidEventsPerPass) << "the stand-in holds too few events to flood";
    auto unread = [&] {
        // FIONREAD gives the unread bytes of the whole stream; dividing by the event size turns
        // them into events.
        int n = 0;
        ::ioctl(pad_end, FIONREAD, &n);
        return static_cast<std::size_t>(n) / kUhidEventSize;
    };
    auto fb = m.service(t0_);
    EXPECT_EQ(fb.items.size(), 3u);  // light, player lights, trigger: once each
    EXPECT_EQ(unread(), queued - kUhidEventsPerPass);
    // Starts at 1 for the pass above. The bound in the loop ends the test even if service()
    // stopped reading, in which case unread() would never reach 0.
    std::size_t passes = 1;
    while (unread() > 0 && passes < queued) {
        EXPECT_TRUE(m.service(t0_).items.empty());
        ++passes;
    }
    // The division rounds up. With 100 events and a limit of 32 it would be (100 + 31) / 32 = 4
    // passes, the last one handling only 4.
    EXPECT_EQ(passes, (queued + kUhidEventsPerPass - 1) / kUhidEventsPerPass);
}

// After one failed open the manager gives up for good: later states do not try again, and the user
// gets one log line instead of one per input.
TEST_F(SonyManagerTest, FirstFailureDisablesCreation) {
    for (bool ds4 : {false, true}) {
        sxtest::LogCapture logs;
        // Counted so the test can tell that the second handle() call made no further attempt.
        int opens = 0;
        UhidOpener failing = [&]() -> strevalix_host::Result<strevalix_host::UniqueFd> {
            ++opens;
            return strevalix_host::err(strevalix_host::Error("No such file or directory")
                                           .context("open /dev/uhid (is the 60-strevalix.rules "
                                                    "uhid rule installed + are you in 'input'?)"));
        };
        // Generic because the two managers are separate types. After the failure, handle(),
        // apply() and service() all have to be harmless without a pad; 20 ms is past the
        // keep-alive interval, so service() would write if a pad existed.
        auto run = [&](auto& m) {
            m.handle(pad_state(0, 0x1), t0_);
            m.handle(pad_state(1, 0x3), t0_);
            m.apply(RichInput{RichInput::Motion{0, {}}}, t0_);
            m.service(t0_ + milliseconds(20));
            EXPECT_TRUE(m.disabled());
            EXPECT_FALSE(m.present(0));
        };
        if (ds4) {
            DualShock4Manager m(RemapConfig{}, failing, t0_);
            run(m);
            EXPECT_EQ(logs.count("virtual DualShock 4 creation failed — controller input disabled"),
                      1u);
        } else {
            DualSenseManager m(RemapConfig{}, failing, t0_);
            run(m);
            EXPECT_EQ(logs.count("virtual DualSense creation failed — controller input disabled"),
                      1u);
        }
        EXPECT_EQ(opens, 1);
        // Counts all captured lines, so a second message with other wording would fail here as
        // well.
        EXPECT_EQ(logs.lines().size(), 1u);
        EXPECT_TRUE(logs.saw("open /dev/uhid (is the 60-strevalix.rules uhid rule installed"));
    }
}

TEST_F(SonyManagerTest, DualShock4CountersLightBarAndReplug) {
    DualShock4Manager m(RemapConfig{}, uhid_.opener(), t0_);
    // Created 3 ms after the manager, yet the first report's time is 0: the pad's clock starts
    // with its own first report.
    m.handle(pad_state(1, 0x2), t0_ + milliseconds(3));
    auto create = uhid_.next();
    ASSERT_TRUE(create);
    EXPECT_STREQ(reinterpret_cast<const char*>(create->u.create2.name), "Strevalix DualShock 4 1");
    EXPECT_STREQ(reinterpret_cast<const char*>(create->u.create2.uniq), "strevalix-ds4-1");
    EXPECT_EQ(create->u.create2.product, 0x09ccu);
    EXPECT_EQ(create->u.create2.rd_size, 507);
    auto first = report_of(*uhid_.next());
    EXPECT_EQ(first[7], 1 << 2);
    EXPECT_EQ(first[10], 0);
    // 1 ms later: 1000 us in units of 16/3 us is 187.
    m.handle(pad_state(1, 0x2), t0_ + milliseconds(4));
    auto second = report_of(*uhid_.next());
    EXPECT_EQ(second[7], 2 << 2);
    EXPECT_EQ(second[10], 187);
    EXPECT_EQ(second[34], 187);

    // In this layout 0x03 turns on both rumble and light. Byte 5 becomes the first number of the
    // rumble pair and byte 4 the second; byte 6 is red.
    std::vector<std::uint8_t> out(32, 0);
    out[0] = 0x05;
    out[1] = 0x03;
    out[4] = 0x40;
    out[5] = 0x80;
    out[6] = 255;
    uhid_.send(UhidStandIn::output(out));
    auto fb = m.service(t0_ + milliseconds(4));
    EXPECT_EQ(fb.rumble, (std::vector<RumbleDatagram>{{1, 0x8000, 0x4000}}));
    EXPECT_EQ(fb.items, (std::vector<HidOutput>{HidOutput{HidOutput::Led{1, 255, 0, 0}}}));
    uhid_.send(UhidStandIn::output(out));
    fb = m.service(t0_ + milliseconds(4));
    EXPECT_TRUE(fb.rumble.empty());
    EXPECT_TRUE(fb.items.empty());

    // The first request has no answer and must not keep the second from being served in the same
    // pass.
    uhid_.send(UhidStandIn::get_report(1, 0x04));
    uhid_.send(UhidStandIn::get_report(2, 0x12));
    m.service(t0_ + milliseconds(4));
    auto r1 = uhid_.next();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->u.get_report_reply.err, 5);
    auto r2 = uhid_.next();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->u.get_report_reply.err, 0);
    EXPECT_EQ(r2->u.get_report_reply.size, 16);

    // Re-plugged: the first light bar is forwarded again.
    m.handle(pad_state(0, 0x1), t0_ + milliseconds(5));
    m.handle(pad_state(1, 0x3), t0_ + milliseconds(5));
    ASSERT_EQ(uhid_.pads(), 3u);
    uhid_.send(UhidStandIn::output(out), 2);
    fb = m.service(t0_ + milliseconds(5));
    EXPECT_EQ(fb.items, (std::vector<HidOutput>{HidOutput{HidOutput::Led{1, 255, 0, 0}}}));
}

std::vector<std::uint8_t> from_hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // The index moves inside the loop: one step for a space or newline, two for a byte. Digits
    // must come in unbroken pairs; text that does not start a hex number makes stoul throw.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ' || text[i] == '\n') {
            ++i;
            continue;
        }
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The DualShock 4 (second generation, USB) report descriptor, byte for byte.
constexpr std::string_view kDs4DescriptorHex =
    "05 01 09 05 A1 01 85 01 09 30 09 31 09 32 09 35 15 00 26 FF 00 75 08 95 04 81 02 09 39 15 00 "
    "25\n"
    "07 35 00 46 3B 01 65 14 75 04 95 01 81 42 65 00 05 09 19 01 29 0E 15 00 25 01 75 01 95 0E 81 "
    "02\n"
    "06 00 FF 09 20 75 06 95 01 15 00 25 7F 81 02 05 01 09 33 09 34 15 00 26 FF 00 75 08 95 02 81 "
    "02\n"
    "06 00 FF 09 21 95 36 81 02 85 05 09 22 95 1F 91 02 85 04 09 23 95 24 B1 02 85 02 09 24 95 24 "
    "B1\n"
    "02 85 08 09 25 95 03 B1 02 85 10 09 26 95 04 B1 02 85 11 09 27 95 02 B1 02 85 12 06 02 FF 09 "
    "21\n"
    "95 0F B1 02 85 13 09 22 95 16 B1 02 85 14 06 05 FF 09 20 95 10 B1 02 85 15 09 21 95 2C B1 02 "
    "06\n"
    "80 FF 85 80 09 20 95 06 B1 02 85 81 09 21 95 06 B1 02 85 82 09 22 95 05 B1 02 85 83 09 23 95 "
    "01\n"
    "B1 02 85 84 09 24 95 04 B1 02 85 85 09 25 95 06 B1 02 85 86 09 26 95 06 B1 02 85 87 09 27 95 "
    "23\n"
    "B1 02 85 88 09 28 95 3F B1 02 85 89 09 29 95 02 B1 02 85 90 09 30 95 05 B1 02 85 91 09 31 95 "
    "03\n"
    "B1 02 85 92 09 32 95 03 B1 02 85 93 09 33 95 0C B1 02 85 94 09 34 95 3F B1 02 85 A0 09 40 95 "
    "06\n"
    "B1 02 85 A1 09 41 95 01 B1 02 85 A2 09 42 95 01 B1 02 85 A3 09 43 95 30 B1 02 85 A4 09 44 95 "
    "0D\n"
    "B1 02 85 F0 09 47 95 3F B1 02 85 F1 09 48 95 3F B1 02 85 F2 09 49 95 0F B1 02 85 A7 09 4A 95 "
    "01\n"
    "B1 02 85 A8 09 4B 95 01 B1 02 85 A9 09 4C 95 08 B1 02 85 AA 09 4E 95 01 B1 02 85 AB 09 4F 95 "
    "39\n"
    "B1 02 85 AC 09 50 95 39 B1 02 85 AD 09 51 95 0B B1 02 85 AE 09 52 95 01 B1 02 85 AF 09 53 95 "
    "02\n"
    "B1 02 85 B0 09 54 95 3F B1 02 85 E0 09 57 95 02 B1 02 85 B3 09 55 95 3F B1 02 85 B4 09 55 95 "
    "3F\n"
    "B1 02 85 B5 09 56 95 3F B1 02 85 D0 09 58 95 3F B1 02 85 D4 09 59 95 3F B1 02 C0";

TEST_F(SonyManagerTest, DualShock4DeviceCreationAndFeatureAnswersAreExact) {
    DualShock4Manager m(RemapConfig{}, uhid_.opener(), t0_);
    m.handle(pad_state(3, 0x8), t0_);
    auto create = uhid_.next();
    ASSERT_TRUE(create);
    ASSERT_EQ(create->type, UHID_CREATE2);
    const auto& c = create->u.create2;
    EXPECT_STREQ(reinterpret_cast<const char*>(c.name), "Strevalix DualShock 4 3");
    EXPECT_STREQ(reinterpret_cast<const char*>(c.phys), "strevalix/dualshock4/3");
    EXPECT_STREQ(reinterpret_cast<const char*>(c.uniq), "strevalix-ds4-3");
    EXPECT_EQ(c.bus, 0x0003);
    EXPECT_EQ(c.vendor, 0x054cu);
    EXPECT_EQ(c.product, 0x09ccu);
    EXPECT_EQ(c.version, 0x0100u);
    EXPECT_EQ(c.country, 0u);
    // Compared with the copy written out above and not with dualshock4::descriptor(), so a changed
    // byte in that function is noticed.
    const auto descriptor = from_hex(kDs4DescriptorHex);
    ASSERT_EQ(descriptor.size(), 507u);
    ASSERT_EQ(c.rd_size, 507);
    EXPECT_EQ(std::vector<std::uint8_t>(c.rd_data, c.rd_data + 507), descriptor);
    // The descriptor field has a fixed size, and everything after the 507 bytes must be zero, not
    // leftover memory.
    EXPECT_EQ(std::count(c.rd_data + 507, c.rd_data + sizeof c.rd_data, 0),
              static_cast<std::ptrdiff_t>(sizeof c.rd_data - 507));
    uhid_.drain_types();

    // Every answer whole; the pairing answer carries this pad's own address
    // in place of a fixed one, so two pads never look like one controller.
    struct Case {
        std::uint8_t report;
        std::vector<std::uint8_t> bytes;  // bytes 1..6 of 0x12 are the address
    };
    // Each resize() pads with zeros up to the offset of the next field: the time text starts at
    // 17, 0xA0 is byte 36, 0x01 is byte 42, and the whole answer is 49 bytes.
    std::vector<std::uint8_t> firmware = from_hex("A3");
    for (char ch : std::string_view("Aug  3 2013"))
        firmware.push_back(static_cast<std::uint8_t>(ch));
    firmware.resize(17, 0);
    for (char ch : std::string_view("07:01:12")) firmware.push_back(static_cast<std::uint8_t>(ch));
    firmware.resize(36, 0);
    firmware.push_back(0xA0);
    firmware.resize(42, 0);
    firmware.push_back(0x01);
    firmware.resize(49, 0);
    const std::vector<Case> cases{
        {0x02, from_hex("02 00 00 00 00 00 00 10 00 F0 FF 10 00 F0 FF 10 00 F0 FF 20 00 20 00 00 "
                        "20 00 E0 00 20 00 E0 00 20 00 E0 00 00")},
        {0x12, from_hex("12 00 00 00 00 00 00 08 25 00 00 00 00 00 00 00")},
        {0xA3, firmware},
    };
    // A new id per request ties each reply to its own question.
    std::uint32_t id = 100;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.report);
        uhid_.send(UhidStandIn::get_report(id, k.report));
        m.service(t0_);
        std::optional<uhid_event> reply;
        // Empties the handle and keeps the reply, so an input report in between would not upset
        // the check.
        while (auto e = uhid_.next()) {
            if (e->type == UHID_GET_REPORT_REPLY) reply = e;
        }
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->u.get_report_reply.id, id);
        EXPECT_EQ(reply->u.get_report_reply.err, 0);
        ASSERT_EQ(reply->u.get_report_reply.size, k.bytes.size());
        std::vector<std::uint8_t> got(reply->u.get_report_reply.data,
                                      reply->u.get_report_reply.data + k.bytes.size());
        // The address differs from pad to pad and cannot be written into the table. It is checked
        // to be non-zero, then blanked so the remaining bytes can be compared with the zeros
        // there.
        if (k.report == 0x12) {
            EXPECT_NE(std::vector<std::uint8_t>(got.begin() + 1, got.begin() + 7),
                      std::vector<std::uint8_t>(6, 0));
            std::fill(got.begin() + 1, got.begin() + 7, 0);
        }
        EXPECT_EQ(got, k.bytes);
        ++id;
    }
}

TEST_F(SonyManagerTest, DualShock4AddressesDifferPerPad) {
    DualShock4Manager m(RemapConfig{}, uhid_.opener(), t0_);
    // Both states name both pads in the mask. With 0x2 in the second one, pad 0 would be unplugged
    // before it is asked.
    m.handle(pad_state(0, 0x3), t0_);
    m.handle(pad_state(1, 0x3), t0_);
    ASSERT_EQ(uhid_.pads(), 2u);
    std::vector<std::vector<std::uint8_t>> addresses;
    // Both requests are waiting before the single service() call, which has to serve every pad and
    // answer on the handle that asked.
    for (std::size_t p = 0; p < 2; ++p) {
        uhid_.drain_types(p);
        uhid_.send(UhidStandIn::get_report(1, 0x12), p);
    }
    m.service(t0_);
    for (std::size_t p = 0; p < 2; ++p) {
        std::optional<uhid_event> reply;
        while (auto e = uhid_.next(p)) {
            if (e->type == UHID_GET_REPORT_REPLY) reply = e;
        }
        ASSERT_TRUE(reply);
        addresses.emplace_back(reply->u.get_report_reply.data + 1,
                               reply->u.get_report_reply.data + 7);
    }
    EXPECT_NE(addresses[0], addresses[1]);
}

// A pad that cannot be created must not leak its descriptor. Writing to one opened read-only fails
// with EBADF, which makes the creation request fail without a real uhid device.
TEST(DualShock4Device, FailedCreationIsDestroyedAndNamesItsSteps) {
    // A handle that takes no writes: the creation request fails.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Hands over ownership of `fd`, so the test must not close it, and this opener is good for one
    // call only.
    UhidOpener opener = [fd]() -> strevalix_host::Result<strevalix_host::UniqueFd> {
        return strevalix_host::UniqueFd(fd);
    };
    auto pad = DualShock4Pad::open(0, opener);
    ASSERT_FALSE(pad);
    // The text runs from the outer step to the cause: which device, which write, then the system's
    // message.
    EXPECT_EQ(pad.error().message(),
              "UHID_CREATE2 DualShock4: write UHID_CREATE2: Bad file descriptor");
    // The handle was closed with the failed pad.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
