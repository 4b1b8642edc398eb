// The Steam Deck controller's report bytes, state rules, feature protocol,
// transport ladder and manager, with a socket pair standing in for /dev/uhid
// and a recording device side for the USB transports.
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "inject/pads/steam_manager.hpp"
#include "inject/pads/steam_proto.hpp"
#include "log_capture.hpp"
#include "pad_state.hpp"
#include "uhid_stand_in.hpp"

namespace {

using namespace strevalix_host::inject;
using padtest::pad_state;
using padtest::UhidStandIn;
using std::chrono::milliseconds;
using strevalix::RichInput;
using strevalix::RumbleDatagram;
namespace b = strevalix::gamepad_button;
using Bytes = std::vector<std::uint8_t>;

// A fixed base, 1000 s past the clock's epoch. The tests add offsets to it and pass the sums to
// the manager, so the timing rules are checked without sleeping.
const PadClock::time_point kT0 = PadClock::time_point{} + std::chrono::seconds(1000);

// Reads the button word from bytes 8 to 15, low byte first. The loop runs from byte 15 down to
// byte 8, so byte 8 is shifted in last and lands in the low bits: a lone 0x80 in r[8] gives 1 <<
// 7, the A button.
std::uint64_t word_of(const deck::Report& r) {
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | r[8 + static_cast<std::size_t>(i)];
    return w;
}

// Uses EXPECT rather than ASSERT because the function returns a value, and gtest's fatal checks
// return nothing. On a wrong type or size the test is marked failed, but the bytes are still
// copied and compared by the caller.
deck::Report deck_report_of(const uhid_event& ev) {
    EXPECT_EQ(ev.type, UHID_INPUT2);
    EXPECT_EQ(ev.u.input2.size, 64);
    deck::Report r{};
    std::copy_n(ev.u.input2.data, r.size(), r.begin());
    return r;
}

// A device side that only records that it was torn down.
class FakeDevice : public DeckDevice {
  public:
    // The counter is borrowed and is written from the destructor, so it must outlive the device.
    // In TestLadder it is a member, so a ladder has to be declared before the transport or manager
    // that holds its devices.
    explicit FakeDevice(int* torn_down) : torn_down_(torn_down) {}
    ~FakeDevice() override { ++*torn_down_; }

  private:
    int* torn_down_;
};

// A ladder over stand-ins: environment from a map, os-release and the
// lizard-mode parameter in a private directory, rungs that record their
// calls, UHID on socket pairs and a clock the test moves.
struct TestLadder {
    UhidStandIn uhid;
    std::map<std::string, std::string> env;
    // Starts as true so that the lizard-mode parameter is left alone. Only the test that is about
    // it sets this to false, and the exact log line counts of other tests rely on no attempt being
    // made.
    std::atomic<bool> lizard_tried{true};
    std::filesystem::path dir;
    std::vector<std::string> calls;
    bool gadget_ok = false;
    // Filled by the gadget rung in order of creation, not by pad index. With pads 0 and 2 plugged
    // in that order, element 1 belongs to pad 2.
    std::vector<std::shared_ptr<SharedReport>> reports;
    std::vector<std::shared_ptr<FeedbackSlot>> slots;
    int torn_down = 0;
    PadClock::time_point now = kT0;

    TestLadder() {
        // The process id keeps test processes running side by side apart, and the counter keeps
        // apart several ladders in one process. Some tests hold two at once, and the destructor
        // removes the whole directory.
        dir = std::filesystem::temp_directory_path() /
              ("deck-ladder-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir);
    }
    ~TestLadder() { std::filesystem::remove_all(dir); }

    static int& counter() {
        static int n = 0;
        return n;
    }

    // The callbacks capture this, so they see later changes to env, gadget_ok and now, but the
    // TestLadder must stay in place and outlive the DeckLadder and whatever was built from it.
    DeckLadder make() {
        DeckLadder l;
        // Unset and empty are different answers. An empty STREVALIX_STEAM_GADGET turns the gadget
        // off even on SteamOS, while an unset one leaves the choice to os-release.
        l.env = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        // Only the path is set here. The file exists only once os_release() has written it, so a
        // test can also cover a machine without one.
        l.os_release = (dir / "os-release").string();
        l.lizard_mode = (dir / "lizard_mode").string();
        l.lizard_tried = &lizard_tried;
        l.gadget = [this](std::uint8_t i) -> strevalix_host::Result<SharedDeck> {
            // The call is recorded before the outcome is decided, so failed attempts show up in
            // calls too.
            calls.push_back("gadget " + std::to_string(i));
            if (!gadget_ok) return strevalix_host::err("raw_gadget INIT: No such device");
            SharedDeck d;
            d.kind = SharedDeck::Kind::Gadget;
            d.device = std::make_unique<FakeDevice>(&torn_down);
            // The shared pointers are copied before d is handed over. The test can then read what
            // the manager writes to the report, and put rumble in the slot, while the manager owns
            // the device.
            reports.push_back(d.report);
            slots.push_back(d.feedback);
            return d;
        };
        l.usbip = [this](std::uint8_t i) -> strevalix_host::Result<SharedDeck> {
            calls.push_back("usbip " + std::to_string(i));
            // The usbip rung fails on every call. The context goes in front of the cause, which
            // gives the "attach: no vhci_hcd" text that the warning is expected to carry.
            return strevalix_host::err(strevalix_host::Error("no vhci_hcd").context("attach"));
        };
        l.uhid = uhid.opener();
        l.clock = [this] { return now; };
        return l;
    }

    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the caller opens a transport. The text is written as it stands, with no newline added, which
    // lets cases end in the middle of a line.
    void os_release(const std::string& text) { std::ofstream(dir / "os-release") << text; }
};

// ---------------------------------------------------------------------------
// Report bytes and state rules

TEST(DeckReport, ButtonBits) {
    struct Case {
        std::uint32_t wire;
        unsigned bit;
    };
    for (auto c : {Case{b::kRightShoulder, 2},
                   Case{b::kLeftShoulder, 3},
                   Case{b::kY, 4},
                   Case{b::kB, 5},
                   Case{b::kX, 6},
                   Case{b::kA, 7},
                   Case{b::kDpadUp, 8},
                   Case{b::kDpadRight, 9},
                   Case{b::kDpadLeft, 10},
                   Case{b::kDpadDown, 11},
                   Case{b::kBack, 12},
                   Case{b::kGuide, 13},
                   Case{b::kStart, 14},
                   Case{b::kPaddleLeftLower, 15},
                   Case{b::kPaddleRightLower, 16},
                   Case{b::kTouchpad, 18},
                   Case{b::kLeftStick, 22},
                   Case{b::kRightStick, 26},
                   Case{b::kPaddleLeftUpper, 41},
                   Case{b::kPaddleRightUpper, 42},
                   Case{b::kQuickAccess, 50}}) {
        const auto r = deck_report(DeckState{}, 0, deck_buttons(c.wire, 0, 0));
        // Bit n of the word lies in byte 8 + n / 8 at position n % 8. For bit 41 that is byte 13
        // with value 2, and for bit 18 it is byte 10 with value 4.
        const std::size_t byte = 8 + c.bit / 8;
        EXPECT_EQ(r[byte], 1u << (c.bit % 8)) << "wire " << std::hex << c.wire;
        // Comparing the whole word also catches a button that sets a second bit besides its own.
        EXPECT_EQ(word_of(r), 1ull << c.bit) << "wire " << std::hex << c.wire;
    }
    // Bit 11 of the wire (unassigned) goes nowhere; triggers are buttons 0/1.
    EXPECT_EQ(deck_buttons(1u << 11, 0, 0), 0u);
    // The second argument is the left trigger, bit 1, and the third the right, bit 0. The smallest
    // pull, 1 of 255, already counts as pressed.
    EXPECT_EQ(deck_buttons(0, 1, 0), 1ull << 1);
    EXPECT_EQ(deck_buttons(0, 0, 1), 1ull << 0);
}

TEST(DeckReport, Layout) {
    DeckState s;
    // Most values have two different bytes, so swapped fields or a wrong byte order change the
    // result. Negative values appear in two's complement, low byte first: -2 is fe ff and -32768
    // is 00 80.
    s.sticks = {-32768, 32767, 0x1234, -2};
    s.left_trigger = 0x0102;
    s.right_trigger = 0xfffe;
    s.left_pad = {0x0304, -1};
    s.right_pad = {0x0506, 0x0708};
    s.accel = {1, -2, 0x0a0b};
    s.gyro = {0x1c1d, 3, -32768};
    // The button word is an argument of its own. s.buttons is zero here, yet bytes 8 to 15 carry
    // the word that was passed, so what is sent can differ from the stored state.
    const auto r = deck_report(s, 0x11223344, 0x0102030405060708ull);
    const Bytes want{0x01, 0x00, 0x09, 0x3c, 0x44, 0x33, 0x22, 0x11,  // header, seq
                     0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // buttons
                     0x04, 0x03, 0xff, 0xff, 0x06, 0x05, 0x08, 0x07,  // trackpads
                     0x01, 0x00, 0xfe, 0xff, 0x0b, 0x0a,              // accel
                     0x1d, 0x1c, 0x03, 0x00, 0x00, 0x80,              // gyro
                     0,    0,    0,    0,    0,    0,    0,    0,     // zero
                     0x02, 0x01, 0xfe, 0xff,                          // triggers
                     0x00, 0x80, 0xff, 0x7f, 0x34, 0x12, 0xfe, 0xff,  // sticks
                     0,    0,    0,    0,    0,    0,    0,    0};    // pressures, zero
    EXPECT_EQ(Bytes(r.begin(), r.end()), want);
    const auto initial = deck::initial_report();
    // The initial report holds just the fixed header bytes, with sequence number 0. The first
    // report a manager sends carries 1.
    Bytes want_initial(64, 0);
    want_initial[0] = 0x01;
    want_initial[2] = 0x09;
    want_initial[3] = 0x3c;
    EXPECT_EQ(Bytes(initial.begin(), initial.end()), want_initial);
}

TEST(DeckState, GamepadStateRules) {
    GamepadEvent::State s = pad_state(0, 1, b::kA | b::kTouchpad);
    s.lt = 255;
    s.rt = 1;
    s.lx = -5;
    s.ry = 7;
    DeckState prev;
    // The previous state mixes bits that a gamepad frame owns with touch bits that come from rich
    // records, to show which of them survive the next frame.
    prev.buttons = deck::kLeftPadClick | deck::kLeftPadTouch | deck::kRightPadTouch | (1ull << 7);
    prev.left_pad = {10, 20};
    prev.gyro = {1, 2, 3};
    prev.left_pressure = 9;
    const DeckState next = DeckState::from_gamepad(prev, s);
    // 17 cleared, 18 from the touchpad click, 19 and 20 kept.
    EXPECT_EQ(next.buttons, (1ull << 0) | (1ull << 1) | (1ull << 7) | deck::kRightPadClick |
                                deck::kLeftPadTouch | deck::kRightPadTouch);
    // Triggers are multiplied by 128, so the full pull gives 255 * 128 = 32640 and not 32767, and
    // a pull of 1 gives 128.
    EXPECT_EQ(next.left_trigger, 32640);
    EXPECT_EQ(next.right_trigger, 128);
    EXPECT_EQ(next.sticks, (std::array<std::int16_t, 4>{-5, 0, 0, 7}));
    // Trackpad positions and motion arrive in rich records, so a gamepad frame must carry them
    // over; otherwise they would drop to zero between records. The pad pressure is not carried
    // over.
    EXPECT_EQ(next.left_pad, prev.left_pad);
    EXPECT_EQ(next.gyro, prev.gyro);
    EXPECT_EQ(next.left_pressure, 0);
}

TEST(DeckState, RichRecords) {
    DeckState s;
    s.apply(RichInput{RichInput::Trackpad{0, 1, 0, true, true, -100, 200}});
    EXPECT_EQ(s.buttons, deck::kLeftPadTouch | deck::kLeftPadClick);
    EXPECT_EQ(s.left_pad, (std::array<std::int16_t, 2>{-100, 200}));
    // The second value picks the pad, 1 for left and 2 for right. The two pads have separate bits
    // and positions, so a record for one leaves the other as it was.
    s.apply(RichInput{RichInput::Trackpad{0, 2, 9, true, true, 5, -6}});
    EXPECT_EQ(s.buttons, deck::kLeftPadTouch | deck::kLeftPadClick | deck::kRightPadTouch |
                             deck::kRightPadClick);
    EXPECT_EQ(s.right_pad, (std::array<std::int16_t, 2>{5, -6}));
    s.apply(RichInput{RichInput::Trackpad{0, 1, 0, false, false, 1, 1}});
    EXPECT_EQ(s.buttons, deck::kRightPadTouch | deck::kRightPadClick);

    // A touch sets only the right trackpad's touch, re-centred.
    s.apply(RichInput{RichInput::Touch{0, 3, false, 0, 65535}});
    EXPECT_EQ(s.buttons, deck::kRightPadClick);
    // Unsigned coordinates are moved down by 0x8000: 0 becomes -32768, 65535 becomes 32767 and
    // 0x7fff becomes -1. The position is taken even from a record that ends the touch, as here.
    EXPECT_EQ(s.right_pad, (std::array<std::int16_t, 2>{-32768, 32767}));
    s.apply(RichInput{RichInput::Touch{0, 0, true, 0x8000, 0x7fff}});
    EXPECT_EQ(s.buttons, deck::kRightPadClick | deck::kRightPadTouch);
    EXPECT_EQ(s.right_pad, (std::array<std::int16_t, 2>{0, -1}));

    struct Case {
        std::int16_t in, gyro, accel;
    };
    // Gyro values are scaled by 0.8 and accel values by 1.6384, cut toward zero: 7 gives 5.6, so
    // 5, and 11.47, so 11, and -7 gives -5 and -11. Accel can overflow and is clamped: 30000 would
    // give 49152 and becomes 32767.
    for (auto c : {Case{0, 0, 0}, Case{-7, -5, -11}, Case{7, 5, 11}, Case{10000, 8000, 16384},
                   Case{30000, 24000, 32767}, Case{-30000, -24000, -32768},
                   Case{-32768, -26214, -32768}, Case{32767, 26213, 32767}}) {
        DeckState m;
        m.apply(RichInput{RichInput::Motion{0, {c.in, c.in, c.in, c.in, c.in, c.in}}});
        EXPECT_EQ(m.gyro, (std::array<std::int16_t, 3>{c.gyro, c.gyro, c.gyro})) << c.in;
        EXPECT_EQ(m.accel, (std::array<std::int16_t, 3>{c.accel, c.accel, c.accel})) << c.in;
    }
    DeckState m;
    // Different values per axis show the order: the first three are gyro, the last three accel.
    // For example 3 * 0.8 = 2.4 gives 2, and 4 * 1.6384 = 6.55 gives 6.
    m.apply(RichInput{RichInput::Motion{0, {1, 2, 3, 4, 5, 6}}});
    EXPECT_EQ(m.gyro, (std::array<std::int16_t, 3>{0, 1, 2}));
    EXPECT_EQ(m.accel, (std::array<std::int16_t, 3>{6, 8, 9}));
}

// ---------------------------------------------------------------------------
// Feature protocol

TEST(DeckFeatures, ReplyRules) {
    FeedbackSlot slot;
    steam_proto::FeatureState f(0);
    const std::string serial = "SXDK53580000";
    // The second byte is the length of the serial, 12 characters, and the third repeats the tag
    // from the request. The text starts at byte 3 and the rest of the 64 bytes stays zero.
    auto serial_reply = [&](std::uint8_t tag) {
        Bytes want(64, 0);
        want[0] = 0xAE;
        want[1] = 12;
        want[2] = tag;
        std::copy(serial.begin(), serial.end(), want.begin() + 3);
        return want;
    };
    auto get = [&] {
        const auto r = f.get_report();
        return Bytes(r.begin(), r.end());
    };
    // Before any request has been set, a read already gives the serial with tag 1. The same tag is
    // used when the request is too short to hold one.
    EXPECT_EQ(get(), serial_reply(1));
    f.set_report(Bytes{0xAE, 0x15, 0x01}, slot);
    EXPECT_EQ(get(), serial_reply(1));
    f.set_report(Bytes{0xAE, 0x15, 0x05}, slot);
    EXPECT_EQ(get(), serial_reply(5));
    f.set_report(Bytes{0xAE, 0x15}, slot);
    EXPECT_EQ(get(), serial_reply(1));

    f.set_report(Bytes{0x83}, slot);
    const Bytes attrs = get();
    const Bytes head{0x83, 0x2D, 0x01, 0x05, 0x12, 0x00, 0x00, 0x02, 0,    0,    0,    0,
                     0x0A, 0x00, 0x00, 0x58, 0x53, 0x04, 0x55, 0x55, 0x0D, 0x06, 0x09, 46,
                     0,    0,    0,    0x0B, 0xA0, 0x0F, 0,    0,    0x0D, 0,    0,    0,
                     0,    0x0C, 0,    0,    0,    0,    0x0E, 0,    0,    0,    0};
    EXPECT_EQ(Bytes(attrs.begin(), attrs.begin() + static_cast<long>(head.size())), head);
    // The head is 47 bytes long, so the remaining 17 must all be zero. Checking them shows that
    // nothing of the earlier serial reply is left in the buffer.
    EXPECT_EQ(std::count(attrs.begin() + static_cast<long>(head.size()), attrs.end(), 0),
              static_cast<long>(64 - head.size()));

    // A command without a special reply is echoed, padded with zeros to 64 bytes.
    f.set_report(Bytes{0x01, 0x02, 0x03}, slot);
    Bytes echo(64, 0);
    echo[0] = 1;
    echo[1] = 2;
    echo[2] = 3;
    EXPECT_EQ(get(), echo);
    EXPECT_EQ(get(), echo);  // reading does not clear
    // None of the requests so far was a rumble command, so nothing may have reached the slot.
    EXPECT_EQ(slot.take(), SteamFeedback{});

    // Rumble needs more than 8 bytes; the latest untaken pair wins.
    const Bytes rumble{0xEB, 0x09, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0, 0};
    // The pairs lie in bytes 5 to 8, low byte first. The last byte of the second value is at index
    // 8, so eight bytes hold only half of it and the command is dropped, while nine are enough.
    f.set_report(Bytes(rumble.begin(), rumble.begin() + 8), slot);
    EXPECT_EQ(slot.take(), SteamFeedback{});
    f.set_report(Bytes(rumble.begin(), rumble.begin() + 9), slot);
    f.set_report(rumble, slot);
    EXPECT_EQ(slot.take(), (SteamFeedback{RumblePair{0x1234, 0x5678}}));
    EXPECT_EQ(slot.take(), SteamFeedback{});
    EXPECT_EQ(fmt::format("{}", SteamFeedback{RumblePair{1, 2}}),
              "SteamFeedback { rumble: (1, 2) }");
    EXPECT_EQ(fmt::format("{}", SteamFeedback{}), "SteamFeedback { rumble: none }");

    // The index ends up as upper-case hex at the end of the serial, 0x1f as 001F and 3 as 0003, so
    // pads with different indexes can be told apart.
    EXPECT_EQ(steam_proto::serial(steam_proto::unit_id(0x1f)), "SXDK5358001F");
    steam_proto::FeatureState g(3);
    EXPECT_EQ(g.serial_number(), "SXDK53580003");
}

// ---------------------------------------------------------------------------
// Transport ladder

TEST(DeckLadder, GadgetGate) {
    struct Case {
        std::optional<std::string> env;
        std::string os_release;
        bool want;
    };
    // A readable variable decides alone: 1 or true in any case turns the gadget on, anything else
    // turns it off, and spaces are not trimmed. Otherwise a line of os-release must name steamos
    // as a whole word. Quotes are accepted around the ID_LIKE value but not around ID, and a
    // carriage return at the line end does no harm.
    for (const auto& c : std::vector<Case>{
             {"1", "", true},
             {"true", "", true},
             {"TRUE", "", true},
             {"True", "", true},
             {"yes", "ID=steamos\n", false},
             {"on", "ID=steamos\n", false},
             {"2", "ID=steamos\n", false},
             {"", "ID=steamos\n", false},
             {"0", "ID=steamos\n", false},
             {" true", "", false},
             {"\xff", "ID=steamos\n", true},  // not Unicode: as if unset
             {std::nullopt, "NAME=x\nID=steamos\n", true},
             {std::nullopt, "ID=steamos\r\nX=1", true},
             {std::nullopt, "ID=\"steamos\"\n", false},
             {std::nullopt, "ID=arch\nID_LIKE=arch steamos\n", true},
             {std::nullopt, "ID_LIKE=\"steamos\"", true},
             {std::nullopt, "ID=debian\nVERSION_ID=\"12\"\n", false},
             {std::nullopt, "ID=steamosx\n", false},
             {std::nullopt, "ID_LIKE=\nsteamos\n", false},
         }) {
        TestLadder t;
        // An empty optional leaves the name out of the map, so the variable is unset rather than
        // set to an empty string.
        if (c.env) t.env["STREVALIX_STEAM_GADGET"] = *c.env;
        t.os_release(c.os_release);
        EXPECT_EQ(gadget_wanted(t.make()), c.want)
            << c.env.value_or("(unset)") << " / " << c.os_release;
    }
    TestLadder missing;  // no os-release at all
    EXPECT_FALSE(gadget_wanted(missing.make()));
}

TEST(DeckLadder, RungsTriedAndLines) {
    struct Case {
        std::optional<std::string> gadget, usbip;
        std::vector<std::string> calls;
        std::vector<std::string> warnings;
    };
    const std::string g_warn =
        "USB-gadget Deck unavailable — trying usbip error=raw_gadget INIT: No such device";
    const std::string u_warn =
        "usbip Deck unavailable — falling back to UHID error=attach: no vhci_hcd";
    // The rungs are tried in the order gadget, usbip, UHID. For usbip only the exact texts "0" and
    // "false" switch it off; unset, "False" and "no" leave it on, unlike the gadget variable,
    // where "no" means off.
    for (const auto& c : std::vector<Case>{
             {"0", "0", {}, {}},
             {"0", "false", {}, {}},
             {"0", std::nullopt, {"usbip 2"}, {u_warn}},
             {"0", "False", {"usbip 2"}, {u_warn}},
             {"0", "no", {"usbip 2"}, {u_warn}},
             {"1", "0", {"gadget 2"}, {g_warn}},
             {"true", "1", {"gadget 2", "usbip 2"}, {g_warn, u_warn}},
         }) {
        SCOPED_TRACE(c.gadget.value_or("-") + "/" + c.usbip.value_or("-"));
        TestLadder t;
        if (c.gadget) t.env["STREVALIX_STEAM_GADGET"] = *c.gadget;
        if (c.usbip) t.env["STREVALIX_STEAM_USBIP"] = *c.usbip;
        sxtest::LogCapture log(strevalix::log::Level::Debug);
        auto tr = open_transport(2, t.make());
        ASSERT_TRUE(tr) << tr.error().message();
        EXPECT_TRUE(std::holds_alternative<UhidDeck>(*tr));
        EXPECT_EQ(t.calls, c.calls);
        std::vector<std::string> warnings;
        // Warnings are gathered in log order, so the comparison checks their order as well as
        // their presence.
        for (const auto& l : log.lines()) {
            for (const auto& w : {g_warn, u_warn}) {
                if (l.find(w) != std::string::npos) warnings.push_back(w);
            }
        }
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(
            log.count("virtual Steam Deck created (UHID hid-steam — not Steam-Input-promoted)"),
            1u);
        // The capture includes debug lines, so one extra line at any level from there up fails the
        // case: one creation line plus the expected warnings is all that may appear.
        EXPECT_EQ(log.lines().size(), 1 + c.warnings.size());
    }
}

TEST(DeckLadder, GadgetRungWins) {
    TestLadder t;
    t.env["STREVALIX_STEAM_GADGET"] = "1";
    t.gadget_ok = true;
    sxtest::LogCapture log;
    {
        auto tr = open_transport(4, t.make());
        ASSERT_TRUE(tr);
        ASSERT_TRUE(std::holds_alternative<SharedDeck>(*tr));
        EXPECT_EQ(std::get<SharedDeck>(*tr).kind, SharedDeck::Kind::Gadget);
        EXPECT_EQ(t.calls, (std::vector<std::string>{"gadget 4"}));
        // Once the gadget rung succeeds the later ones must not run: no usbip call was recorded
        // above, and no UHID handle was opened.
        EXPECT_EQ(t.uhid.pads(), 0u);
        EXPECT_TRUE(log.saw("virtual Steam Deck created (USB gadget — Steam Input recognizes it)"));
        EXPECT_EQ(t.torn_down, 0);
    }
    // The count is exactly 1 although the device was moved out of the rung and into the result on
    // the way. Only the final owner going out of scope tears it down.
    EXPECT_EQ(t.torn_down, 1);
}

TEST(DeckLadder, UhidCreateBytes) {
    TestLadder t;
    // With usbip off, the gadget variable unset and no os-release file, both USB rungs are skipped
    // and the ladder goes straight to UHID. The UHID tests below use the same setup.
    t.env["STREVALIX_STEAM_USBIP"] = "0";
    auto tr = open_transport(3, t.make());
    ASSERT_TRUE(tr);
    auto ev = t.uhid.next(0);
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->type, UHID_CREATE2);
    const auto& c = ev->u.create2;
    EXPECT_STREQ(reinterpret_cast<const char*>(c.name), "Strevalix Steam Deck 3");
    EXPECT_STREQ(reinterpret_cast<const char*>(c.phys), "strevalix/steam/3");
    EXPECT_STREQ(reinterpret_cast<const char*>(c.uniq), "strevalix-steam-3");
    EXPECT_EQ(c.rd_size, 27);
    EXPECT_EQ(c.bus, 3);
    EXPECT_EQ(c.vendor, 0x28DEu);
    EXPECT_EQ(c.product, 0x1205u);
    EXPECT_EQ(c.version, 0x0100u);
    EXPECT_EQ(c.country, 0u);
    const Bytes want{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26,
                     0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02,
                     0x09, 0x01, 0x95, 0x40, 0xB1, 0x02, 0xC0, 0x00};
    // The comparison covers 28 bytes while rd_size is 27, so it also checks that the byte after
    // the descriptor is zero.
    EXPECT_EQ(Bytes(c.rd_data, c.rd_data + want.size()), want);

    // Dropping the transport destroys the device.
    tr = strevalix_host::err("gone");
    EXPECT_EQ(t.uhid.drain_types(0), (std::vector<std::uint32_t>{UHID_DESTROY}));
}

TEST(DeckLadder, UhidFailures) {
    TestLadder t;
    t.env["STREVALIX_STEAM_USBIP"] = "0";
    auto l = t.make();
    // A handle that cannot be written: the create write fails.
    l.uhid = [] { return strevalix_host::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); };
    auto tr = open_transport(0, l);
    ASSERT_FALSE(tr);
    EXPECT_EQ(tr.error().chain().at(0), "UHID_CREATE2 Steam Deck");
    EXPECT_EQ(tr.error().chain().at(1), "write UHID_CREATE2");

    // The default opener's text, where this machine has no usable node.
    DeckLadder real;
    auto fd = real.uhid();
    // Whether the node can be opened depends on the machine, so the text is checked only on
    // failure. On success no creation event is written, so no real device appears.
    if (!fd) {
        EXPECT_EQ(fd.error().chain().at(0),
                  "open /dev/uhid (is the uhid udev rule installed + are you in 'input'?)");
    }
}

// ---------------------------------------------------------------------------
// Manager

// The button words of the input reports queued on pair `i`.
std::vector<std::uint64_t> words(UhidStandIn& uhid, std::size_t i = 0) {
    std::vector<std::uint64_t> out;
    while (auto ev = uhid.next(i)) {
        // Other events, such as UHID_CREATE2, are taken off the queue and dropped. Each call
        // empties the queue, so the next one returns just what was sent in between.
        if (ev->type == UHID_INPUT2) out.push_back(word_of(deck_report_of(*ev)));
    }
    return out;
}

constexpr std::uint64_t kAB = (1ull << 7) | (1ull << 5);

TEST(DeckManager, UhidModePulseAndKeepAlive) {
    TestLadder t;
    t.env["STREVALIX_STEAM_USBIP"] = "0";
    SteamControllerManager m(t.make(), kT0);
    m.handle(pad_state(0, 1, b::kA | b::kB), kT0 + milliseconds(100));
    ASSERT_EQ(t.uhid.pads(), 1u);
    EXPECT_EQ(t.uhid.next(0)->type, UHID_CREATE2);
    // The stored state has the real buttons from the start. The pulse replaces only the word that
    // is sent.
    EXPECT_EQ(m.state(0).buttons, kAB);
    // The first 650 ms send bit 14 alone, on every pass.
    EXPECT_EQ(words(t.uhid), (std::vector<std::uint64_t>{deck::kModeBit}));
    // The 650 ms count from kT0, the time given by both the ladder's clock and the manager's
    // start, not from the first state at 100 ms. Two passes at the same time send two reports, so
    // the 8 ms limit does not hold here.
    m.refresh(kT0 + milliseconds(101));
    m.refresh(kT0 + milliseconds(101));
    m.refresh(kT0 + milliseconds(649));
    EXPECT_EQ(words(t.uhid), (std::vector<std::uint64_t>(3, deck::kModeBit)));
    // Then the state, with the usual 8 ms keep-alive.
    m.refresh(kT0 + milliseconds(650));
    // 657 is 7 ms after the report at 650 and sends nothing, 658 is 8 ms after it and sends, and
    // 665 is 7 ms after that one and is silent again.
    m.refresh(kT0 + milliseconds(657));
    m.refresh(kT0 + milliseconds(658));
    m.refresh(kT0 + milliseconds(665));
    EXPECT_EQ(words(t.uhid), (std::vector<std::uint64_t>{kAB, kAB}));

    // Sequence numbers count every report from 1.
    m.handle(pad_state(0, 1), kT0 + milliseconds(700));
    auto ev = t.uhid.next(0);
    ASSERT_TRUE(ev);
    const auto r = deck_report_of(*ev);
    // One report at 100 ms, three passes in the pulse and two of the state make six, so this one
    // is the seventh. The change goes out at once, without waiting for a keep-alive.
    EXPECT_EQ(r[4], 7);
    EXPECT_EQ(word_of(r), 0u);
}

TEST(DeckManager, StartHeldIsBrokenIntoShortHolds) {
    TestLadder t;
    t.env["STREVALIX_STEAM_USBIP"] = "0";
    SteamControllerManager m(t.make(), kT0);
    // Start is bit 14, the bit the mode pulse uses. Beginning at 650 ms puts the pulse in the
    // past, so what is seen here comes from the guard on a held Start.
    const auto start = kT0 + milliseconds(650);
    m.handle(pad_state(0, 1, b::kStart | b::kA), start);
    std::vector<std::pair<PadClock::time_point, std::uint64_t>> sent;
    (void)t.uhid.next(0);  // UHID_CREATE2
    auto collect = [&](PadClock::time_point at) {
        for (auto w : words(t.uhid)) sent.emplace_back(at, w);
    };
    collect(start);
    // Steps of 8 ms match the keep-alive, so nearly every pass sends a report. Two seconds make
    // 250 passes, hence the demand for more than 200.
    for (auto now = start; now < start + std::chrono::seconds(2); now += milliseconds(8)) {
        m.refresh(now);
        collect(now);
    }
    ASSERT_GT(sent.size(), 200u);
    int breaks = 0;
    auto held_from = sent.front().first;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // held_from marks where the current hold began. It restarts at the report after a cleared
        // one, so each hold is measured by itself.
        const auto [at, w] = sent[i];
        EXPECT_TRUE(w & (1ull << 7)) << i;  // A stays held throughout
        if (w & deck::kModeBit) {
            EXPECT_LT(at - held_from, milliseconds(350)) << i;
            continue;
        }
        ++breaks;
        // One cleared report, then held again.
        ASSERT_LT(i + 1, sent.size());
        EXPECT_TRUE(sent[i + 1].second & deck::kModeBit) << i;
        held_from = sent[i + 1].first;
    }
    // With holds below 350 ms, two seconds hold about five breaks. The range leaves room for one
    // more or less, so the exact hold length may change a little.
    EXPECT_GE(breaks, 4);
    EXPECT_LE(breaks, 6);

    // Releasing Start forgets the hold.
    m.handle(pad_state(0, 1), start + std::chrono::seconds(3));
    m.handle(pad_state(0, 1, b::kStart), start + std::chrono::seconds(3) + milliseconds(1));
    // This is 339 ms after the new press, so the bit must still be set. A hold counted from the
    // first press three seconds earlier would be broken here.
    m.refresh(start + std::chrono::seconds(3) + milliseconds(340));
    EXPECT_EQ(words(t.uhid), (std::vector<std::uint64_t>{0, deck::kModeBit, deck::kModeBit}));
}

TEST(DeckManager, SharedDeckGetsTheStateAtOnce) {
    TestLadder t;
    t.env["STREVALIX_STEAM_GADGET"] = "1";
    t.gadget_ok = true;
    SteamControllerManager m(t.make(), kT0);
    auto s = pad_state(0, 1, b::kA | b::kB);
    s.lt = 2;
    m.handle(s, kT0 + milliseconds(1));
    ASSERT_EQ(t.reports.size(), 1u);
    auto r = t.reports[0]->load();
    EXPECT_EQ(word_of(r), kAB | (1ull << 1));
    EXPECT_EQ(r[4], 1);
    // A left trigger of 2 becomes 2 * 128 = 256, which is 0x0100: byte 44 is 0 and byte 45 is 1.
    EXPECT_EQ(r[44], 0);
    EXPECT_EQ(r[45], 1);
    // Keep-alive every 8 ms only, young or not.
    m.refresh(kT0 + milliseconds(2));
    EXPECT_EQ(t.reports[0]->load()[4], 1);
    m.refresh(kT0 + milliseconds(9));
    EXPECT_EQ(t.reports[0]->load()[4], 2);
    // Rich input is written through too.
    m.apply(RichInput{RichInput::Trackpad{0, 1, 0, true, false, 0x0102, 0}},
            kT0 + milliseconds(10));
    r = t.reports[0]->load();
    EXPECT_EQ(r[4], 3);
    EXPECT_EQ(r[16], 0x02);
    EXPECT_EQ(word_of(r) & deck::kLeftPadTouch, deck::kLeftPadTouch);
    // Records for absent pads or pads above 15 are dropped.
    m.apply(RichInput{RichInput::Touch{1, 0, true, 0, 0}}, kT0 + milliseconds(11));
    m.apply(RichInput{RichInput::Touch{16, 0, true, 0, 0}}, kT0 + milliseconds(11));
    // A rich record does not create a pad; only a gamepad state does.
    EXPECT_FALSE(m.present(1));
    EXPECT_EQ(t.reports[0]->load()[4], 3);
}

TEST(DeckManager, UnplugResetsAndFailureDisables) {
    TestLadder t;
    t.env["STREVALIX_STEAM_USBIP"] = "0";
    sxtest::LogCapture log;
    SteamControllerManager m(t.make(), kT0);
    m.handle(pad_state(0, 0x3, b::kA), kT0);
    m.handle(pad_state(1, 0x3), kT0);
    ASSERT_TRUE(m.present(0) && m.present(1));
    // Puts touch and click bits in pad 0's state, so the reset has something to clear. Touch bits
    // survive gamepad frames, and without the reset they would show up again on replug.
    m.apply(RichInput{RichInput::Trackpad{0, 1, 0, true, true, 1, 1}}, kT0);
    // Pad 1's state without pad 0 in the mask unplugs pad 0.
    m.handle(pad_state(1, 0x2), kT0 + milliseconds(1));
    EXPECT_FALSE(m.present(0));
    EXPECT_EQ(m.state(0), DeckState{});
    EXPECT_EQ(log.count("controller unplugged (Steam Deck) index=0"), 1u);
    auto types = t.uhid.drain_types(0);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), UHID_DESTROY);
    // It comes back fresh.
    m.handle(pad_state(0, 0x3), kT0 + milliseconds(2));
    EXPECT_TRUE(m.present(0));
    EXPECT_EQ(m.state(0).buttons, 0u);
    // Pads 0 and 1 and the returned pad 0 each opened a new handle. Pair numbers therefore follow
    // the order of opening: the returned pad 0 is on pair 2, and pair 0 stays with the destroyed
    // device.
    EXPECT_EQ(t.uhid.pads(), 3u);

    // A failed creation disables the manager for good, with one ERROR.
    TestLadder f;
    f.env["STREVALIX_STEAM_USBIP"] = "0";
    auto l = f.make();
    int opens = 0;
    l.uhid = [&]() -> strevalix_host::Result<strevalix_host::UniqueFd> {
        ++opens;
        return strevalix_host::err(
            strevalix_host::Error("Permission denied").context("open /dev/uhid"));
    };
    SteamControllerManager g(std::move(l), kT0);
    g.handle(pad_state(0, 0x3, b::kA), kT0);
    g.handle(pad_state(1, 0x3), kT0);
    g.handle(pad_state(0, 0x3), kT0);
    EXPECT_TRUE(g.disabled());
    EXPECT_FALSE(g.present(0) || g.present(1));
    // Three states arrive for two pads but the opener runs once, so a disabled manager does not
    // retry on later frames, not even for another index.
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(log.count("virtual Steam Deck creation failed — controller input disabled "
                        "error=open /dev/uhid: Permission denied"),
              1u);
}

// Wraps data as a feature report. std::copy does not check the size, so data has to fit the
// event's fixed buffer.
uhid_event set_report(std::uint32_t id, const Bytes& data) {
    auto ev = UhidStandIn::event(UHID_SET_REPORT);
    ev.u.set_report.id = id;
    ev.u.set_report.rtype = UHID_FEATURE_REPORT;
    ev.u.set_report.size = static_cast<std::uint16_t>(data.size());
    std::copy(data.begin(), data.end(), ev.u.set_report.data);
    return ev;
}

// Over UHID a report number byte comes first, so the command sits one byte later than in the
// feature protocol test: the values are at bytes 6 to 9, low byte first, and 0x1234 is sent as 34
// 12.
Bytes uhid_rumble(std::uint16_t low, std::uint16_t high) {
    return Bytes{0x00,
                 0xEB,
                 0x09,
                 0,
                 0,
                 0,
                 static_cast<std::uint8_t>(low),
                 static_cast<std::uint8_t>(low >> 8),
                 static_cast<std::uint8_t>(high),
                 static_cast<std::uint8_t>(high >> 8),
                 0,
                 0};
}

TEST(DeckManager, UhidRequestsAndRumble) {
    TestLadder t;
    t.env["STREVALIX_STEAM_USBIP"] = "0";
    SteamControllerManager m(t.make(), kT0);
    m.handle(pad_state(0, 1), kT0);
    (void)t.uhid.drain_types(0);

    // Every GET_REPORT gets the fixed serial answer; SET_REPORT error 0.
    t.uhid.send(UhidStandIn::get_report(7, 0));
    t.uhid.send(UhidStandIn::get_report(8, 0x42));
    t.uhid.send(set_report(9, Bytes{0x00, 0xAE, 0x15, 0x01}));
    // feedback() is what reads the queued requests and writes the replies, so it has to run before
    // the replies are looked for.
    EXPECT_TRUE(m.feedback().rumble.empty());
    Bytes answer(64, 0);
    answer[1] = 0xAE;
    // 0x0B is 11, the length of the text that follows. The answer is a different one from the
    // per-pad serial of the feature protocol.
    answer[2] = 0x0B;
    answer[3] = 0x01;
    const std::string text = "STREVALIX01";
    std::copy(text.begin(), text.end(), answer.begin() + 4);
    for (std::uint32_t id : {7u, 8u}) {
        auto ev = t.uhid.next(0);
        ASSERT_TRUE(ev);
        ASSERT_EQ(ev->type, UHID_GET_REPORT_REPLY);
        EXPECT_EQ(ev->u.get_report_reply.id, id);
        EXPECT_EQ(ev->u.get_report_reply.err, 0);
        ASSERT_EQ(ev->u.get_report_reply.size, 64);
        EXPECT_EQ(Bytes(ev->u.get_report_reply.data, ev->u.get_report_reply.data + 64), answer);
    }
    auto ev = t.uhid.next(0);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->type, UHID_SET_REPORT_REPLY);
    EXPECT_EQ(ev->u.set_report_reply.id, 9u);
    EXPECT_EQ(ev->u.set_report_reply.err, 0);

    // A first (0, 0) sends nothing; a change is forwarded once.
    t.uhid.send(UhidStandIn::output(uhid_rumble(0, 0)));
    // The last sent pair counts as (0, 0) from the start, so a first zero is no change.
    EXPECT_TRUE(m.feedback().rumble.empty());
    t.uhid.send(UhidStandIn::output(uhid_rumble(0x1234, 0x5678)));
    EXPECT_EQ(m.feedback().rumble, (std::vector<RumbleDatagram>{{0, 0x1234, 0x5678}}));
    t.uhid.send(set_report(10, uhid_rumble(0x1234, 0x5678)));
    EXPECT_TRUE(m.feedback().rumble.empty());
    // A repeated pair sends no datagram, but the request still needs its reply. Reading it here
    // also keeps the queue in step.
    EXPECT_EQ(t.uhid.next(0)->type, UHID_SET_REPORT_REPLY);
    // Of several in one drain the last counts; short outputs are ignored.
    t.uhid.send(UhidStandIn::output(uhid_rumble(1, 1)));
    t.uhid.send(set_report(11, uhid_rumble(2, 2)));
    // Nine bytes end before the high byte of the second value at index 9, so this output is
    // skipped and the (2, 2) before it stays the latest.
    t.uhid.send(UhidStandIn::output(Bytes{0x00, 0xEB, 9, 0, 0, 0, 3, 0, 3}));
    EXPECT_EQ(m.feedback().rumble, (std::vector<RumbleDatagram>{{0, 2, 2}}));
    t.uhid.send(UhidStandIn::output(uhid_rumble(0, 0)));
    // Going back to zero is a change and must be forwarded, or the motors would keep running.
    EXPECT_EQ(m.feedback().rumble, (std::vector<RumbleDatagram>{{0, 0, 0}}));
}

TEST(DeckManager, SharedDeckRumble) {
    TestLadder t;
    t.env["STREVALIX_STEAM_GADGET"] = "1";
    t.gadget_ok = true;
    SteamControllerManager m(t.make(), kT0);
    // The mask 0x5 has bits 0 and 2 set. Pad 2 is the second device made, so slots[1] is its slot
    // and its rumble is reported with index 2.
    m.handle(pad_state(0, 0x5), kT0);
    m.handle(pad_state(2, 0x5), kT0);
    ASSERT_EQ(t.slots.size(), 2u);
    t.slots[0]->set_rumble({0, 0});
    t.slots[1]->set_rumble({5, 6});
    EXPECT_EQ(m.feedback().rumble, (std::vector<RumbleDatagram>{{2, 5, 6}}));
    EXPECT_TRUE(m.feedback().rumble.empty());  // taken
    // Pad 2 repeats the pair it already sent, so only pad 0's change comes through.
    t.slots[1]->set_rumble({5, 6});
    t.slots[0]->set_rumble({1, 0});
    EXPECT_EQ(m.feedback().rumble, (std::vector<RumbleDatagram>{{0, 1, 0}}));
    // Unplugging tears the device down and forgets the pair.
    m.handle(pad_state(2, 0x4), kT0);
    EXPECT_FALSE(m.present(0));
    EXPECT_EQ(t.torn_down, 1);
}

TEST(DeckLadder, LizardModeOncePerProcess) {
    TestLadder t;
    t.env["STREVALIX_STEAM_USBIP"] = "0";
    t.lizard_tried = false;
    sxtest::LogCapture log(strevalix::log::Level::Debug);
    SteamControllerManager m(t.make(), kT0);
    m.handle(pad_state(0, 0x3), kT0);
    m.handle(pad_state(1, 0x3), kT0);
    EXPECT_TRUE(m.present(0) && m.present(1));
    std::ifstream in(t.dir / "lizard_mode");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The file holds the single letter with no newline. Two pads were created, yet the line is
    // logged once, as the flag is set by the first attempt.
    EXPECT_EQ(text, "N");
    EXPECT_EQ(log.count("cleared hid_steam lizard_mode (Steam Deck gamepad events always flow)"),
              1u);

    // Where the parameter cannot be written: one DEBUG line, the Deck is made.
    TestLadder u;
    u.env["STREVALIX_STEAM_USBIP"] = "0";
    u.lizard_tried = false;
    auto l = u.make();
    // The parent directory does not exist, so opening fails even when the tests run as root, where
    // file permissions would not stop the write.
    l.lizard_mode = (u.dir / "missing" / "lizard_mode").string();
    log.clear();
    SteamControllerManager n(std::move(l), kT0);
    n.handle(pad_state(0, 0x3), kT0);
    n.handle(pad_state(1, 0x3), kT0);
    EXPECT_TRUE(n.present(0) && n.present(1));
    // A failed attempt also counts as tried, so the second pad does not try again. This ladder has
    // a flag of its own, which lets one process test both outcomes.
    EXPECT_EQ(log.count("could not clear hid_steam lizard_mode (no root?) — using the "
                        "gamepad_mode pulse + guard"),
              1u);
    EXPECT_FALSE(log.saw("cleared hid_steam"));
}

}  // namespace
