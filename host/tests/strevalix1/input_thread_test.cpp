// The session's input thread: held keys and buttons, the virtual gamepads
// behind it (a socket pair stands in for /dev/uhid) and the feedback it sends
// to the client, with a recording injector and a recorded connection.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "strevalix/datagram.hpp"
#include "strevalix1/input_thread.hpp"
#include "strevalix1/negotiate.hpp"
#include "uhid_stand_in.hpp"

namespace {

using namespace strevalix_host;
using namespace std::chrono_literals;
namespace s1 = strevalix_host::strevalix1;
namespace sx = strevalix;
namespace gb = strevalix::gamepad_button;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Ev = sx::InputEvent;
using padtest::UhidStandIn;

// Words left out are zero, and since whole events are compared in the expectations below, a zero
// here also asserts that the event sent on carries nothing in that word.
Ev ev(std::uint8_t kind, std::uint32_t a = 0, std::uint32_t b = 0, std::uint32_t c = 0,
      std::uint32_t d = 0) {
    return Ev{kind, a, b, c, d};
}
Ev key_down(std::uint32_t k) {
    return ev(Ev::KeyDown, k);
}
Ev key_up(std::uint32_t k) {
    return ev(Ev::KeyUp, k);
}
Ev button_down(std::uint32_t b) {
    return ev(Ev::MouseButtonDown, b);
}
Ev button_up(std::uint32_t b) {
    return ev(Ev::MouseButtonUp, b);
}
// The pad index travels in the last word, the button mask in the first and the press or release in
// the second. A later case sends 7 in that second word and still expects a press, so 1 is just one
// of the values that press.
Ev pad_buttons(std::uint32_t pad, std::uint32_t mask, bool down) {
    return ev(Ev::GamepadButtons, mask, down ? 1 : 0, 0, pad);
}
Bytes bytes(const sx::RumbleDatagram& r) {
    const auto a = r.encode();
    return Bytes(a.begin(), a.end());
}

// A negative value crosses the unsigned word as its two's complement: -40000 is stored as
// 4294927296. The clamping case below gets -32768 from it, so the back-end has to read the word as
// signed again.
Ev pad_axis(std::uint32_t pad, std::uint32_t axis, std::int32_t value) {
    return ev(Ev::GamepadAxis, axis, static_cast<std::uint32_t>(value), 0, pad);
}

// What the injector service would have played.
struct Injected {
    // The channel is unbounded because nothing reads it while events are handled; they wait here
    // until take() collects them.
    chan::Pair<Ev> ch = chan::unbounded<Ev>();
    // The channel's own sender stays in this struct, so the receiver remains readable after the
    // state that used the returned sender has been destroyed. The tests rely on that to see the
    // releases made at the end.
    inject::InputSender sender() const { return inject::InputSender(ch.sender); }
    // Drains without waiting and stops at the first empty read. When another thread is producing,
    // the list is complete only after that thread has been joined.
    std::vector<Ev> take() {
        std::vector<Ev> out;
        while (auto e = ch.receiver.try_recv()) out.push_back(*e);
        return out;
    }
};

// The datagrams sent to the client, in order; `refuse` makes every send
// fail as a closed connection does.
struct Sent {
    // In the thread test the input thread appends datagrams while the test thread collects them,
    // so both sides take this lock.
    std::mutex mu;
    std::vector<Bytes> datagrams;
    bool refuse = false;

    // The callback holds a pointer to this object, which must therefore outlive the state or
    // thread that sends through it. A datagram is recorded before the result is returned, so a
    // refused one is still in the list. The bytes are copied because the span is only a view of
    // the sender's buffer.
    s1::DatagramSend send() {
        return [this](std::span<const std::uint8_t> d) {
            std::lock_guard lock(mu);
            datagrams.emplace_back(d.begin(), d.end());
            return !refuse;
        };
    }
    // Leaves an empty list behind, so each call returns just what was sent since the previous one.
    std::vector<Bytes> take() {
        std::lock_guard lock(mu);
        return std::exchange(datagrams, {});
    }
    // Empties the whole list and drops whatever does not decode as rumble, light bar datagrams
    // included. Tests that care about the other kinds or the exact order compare take() instead.
    std::vector<sx::RumbleDatagram> rumbles() {
        std::vector<sx::RumbleDatagram> out;
        for (const auto& d : take()) {
            if (auto r = sx::RumbleDatagram::decode(d)) out.push_back(*r);
        }
        return out;
    }
};

s1::PadDevices sony_devices(UhidStandIn& uhid, inject::RemapConfig::Paddles paddles = {}) {
    s1::PadDevices d;
    d.uhid = uhid.opener();
    d.remap = inject::RemapConfig{paddles};
    return d;
}

// Reads the pad's queue to its end and keeps the newest input report; the result is empty if none
// was waiting, which the callers catch by checking for 64 bytes. Calling it once and ignoring the
// result discards old reports, so the next call shows only what came after.
std::vector<std::uint8_t> last_report(UhidStandIn& uhid, std::size_t pad = 0) {
    std::vector<std::uint8_t> out;
    while (auto e = uhid.next(pad)) {
        if (e->type == UHID_INPUT2) out.assign(e->u.input2.data, e->u.input2.data + 64);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Held keys and buttons.

TEST(HeldInput, ReleasesWhatIsStillHeldButtonsKeysThenTouches) {
    // The released list is compared in order as well as in content, so each case also fixes the
    // sequence: buttons, then keys, then touches.
    struct Case {
        const char* label;
        std::vector<Ev> events;
        std::vector<Ev> released;
    };
    // In the case where any word lets go, 0x10 and 0xA0 are one key, so key up 0x10 clears both
    // presses. 0x141 then folds onto 0x41, and key up 0x41 clears that too, which leaves nothing
    // to release. A repeated press likewise owes a single release.
    const std::vector<Case> cases{
        {"key and left button", {key_down(0x41), button_down(1)}, {button_up(1), key_up(0x41)}},
        {"released before the end",
         {key_down(0x41), key_up(0x41), button_down(3), button_up(3)},
         {}},
        {"a key up for a key never pressed", {key_up(0x20), key_down(0x42)}, {key_up(0x42)}},
        {"a press repeated",
         {key_down(0x43), key_down(0x43), button_down(2), button_down(2)},
         {button_up(2), key_up(0x43)}},
        {"other kinds are not held",
         {ev(Ev::MouseMove, 0, 5, 5), ev(Ev::TouchMotion, 1, 10, 10, 0x00640064),
          ev(Ev::Scroll, 0, 120), pad_buttons(0, gb::kA, true)},
         {}},
        {"keys and buttons share no codes",
         {key_down(0x31), button_down(0x31), key_up(0x31)},
         {button_up(0x31)}},
        {"touches still down are lifted last",
         {ev(Ev::TouchDown, 1, 10, 10, 0x00640064), ev(Ev::TouchDown, 2, 20, 20, 0x00640064),
          ev(Ev::TouchMotion, 1, 11, 11, 0x00640064), ev(Ev::TouchUp, 2), key_down(0x41)},
         {key_up(0x41), ev(Ev::TouchUp, 1)}},
        {"words of one key are one key, released with the last word",
         {key_down(0x10), key_down(0xA0)},
         {key_up(0xA0)}},
        {"any word of the key lets go of it",
         {key_down(0x10), key_down(0xA0), key_up(0x10), key_down(0x141), key_up(0x41)},
         {}},
        {"a word without a key is not held", {key_down(0x87), key_down(0x01)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh tracker for each case keeps input held by one from showing up in the next.
        s1::HeldInput held;
        for (const auto& e : c.events) held.track(e);
        EXPECT_EQ(held.release_all(), c.released);
        EXPECT_TRUE(held.empty());
        // Handing out the releases also forgets them; a second call must not release the same key
        // or button again.
        EXPECT_TRUE(held.release_all().empty());
    }
}

TEST(HeldInput, RemembersAtMost256OfEachCountingKeysByTheKeyTheyPress) {
    s1::HeldInput held;
    // Hundreds of words folding onto two keys, and words without a key, do
    // not push out a key pressed after them.
    for (std::uint32_t k = 0; k < 300; ++k) {
        // Only the low byte selects the key here: k = 299 gives 0x12B41, which still presses the
        // key of 0x41. The 300 rounds thus make 900 presses but hold two keys, as the words ending
        // in 0x87 have no key.
        held.track(key_down((k << 8) | 0x41));
        held.track(key_down((k << 8) | 0x10));
        held.track(key_down((k << 8) | 0x87));
    }
    held.track(key_down(0x42));
    // Two folded keys and 0x42. Had the words been counted instead of the keys, the limit of 256
    // would have been reached before 0x42 was pressed.
    EXPECT_EQ(held.keys(), 3u);
    // Codes 0 to 255 fill the 256 places and 256 to 299 are turned away. Earlier presses are kept
    // in favour of later ones, and the touches below follow the same rule.
    for (std::uint32_t b = 0; b < 300; ++b) held.track(button_down(b));
    for (std::uint32_t t = 0; t < 300; ++t) held.track(ev(Ev::TouchDown, t, 1, 1, 0x00640064));
    EXPECT_EQ(held.buttons(), 256u);
    EXPECT_EQ(held.touches(), 256u);
    // A release makes room again.
    held.track(button_up(0));
    // Button 0 has just freed one place, leaving 255 held, so this press becomes the 256th. The
    // touch pair after it does the same with 0 and 7000.
    held.track(button_down(5000));
    held.track(ev(Ev::TouchUp, 0));
    held.track(ev(Ev::TouchDown, 7000, 1, 1, 0x00640064));
    const auto out = held.release_all();
    ASSERT_EQ(out.size(), 256u + 3u + 256u);
    std::vector<std::uint32_t> buttons, keys, touches;
    for (const auto& e : out) {
        if (e.kind == Ev::MouseButtonUp) buttons.push_back(e.a);
        if (e.kind == Ev::KeyUp) keys.push_back(e.a);
        if (e.kind == Ev::TouchUp) touches.push_back(e.a);
    }
    // Each folded key is released with the last word that pressed it, from round 299, and the keys
    // keep the order in which they were pressed.
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{(299u << 8) | 0x41, (299u << 8) | 0x10, 0x42}));
    EXPECT_EQ(std::count(buttons.begin(), buttons.end(), 0u), 0);
    EXPECT_EQ(std::count(buttons.begin(), buttons.end(), 5000u), 1);
    EXPECT_EQ(std::count(buttons.begin(), buttons.end(), 299u), 0) << "the 300th press was kept";
    EXPECT_EQ(std::count(touches.begin(), touches.end(), 7000u), 1);
    EXPECT_EQ(std::count(touches.begin(), touches.end(), 0u), 0);
}

// ---------------------------------------------------------------------------
// The pass state with a recording injector and connection.

class InputStateTest : public ::testing::Test {
  protected:
    // The state's clock starts at t0_. Tests pass later times as t0_ plus an offset, so the 500 ms
    // refresh is exercised without any waiting.
    s1::InputState make(s1::PadBackend pads) {
        return s1::InputState(sent_.send(), injected_.sender(), std::move(pads), t0_);
    }

    // These members outlive the state, which is a local of the test body. Its destructor can still
    // send releases and close pads into them.
    Injected injected_;
    Sent sent_;
    UhidStandIn uhid_;
    Clock::time_point t0_ = Clock::now();
};

TEST_F(InputStateTest, ForwardsDesktopEventsInOrderAndReleasesAtTheEnd) {
    sxtest::LogCapture log(strevalix::log::Level::Debug);
    // At the end only button 1 and key 0x41 are still down: touch 7 was lifted, and the key up for
    // 0x99 is forwarded although nothing held it.
    const std::vector<Ev> desktop{
        key_down(0x41),
        ev(Ev::MouseMove, 0, 3, static_cast<std::uint32_t>(-4)),
        button_down(1),
        ev(Ev::MouseMoveAbs, 0, 10, 20, 0x07800438),
        ev(Ev::Scroll, 1, 120),
        ev(Ev::TouchDown, 7, 1, 2, 0x00640064),
        ev(Ev::TouchMotion, 7, 3, 4, 0x00640064),
        ev(Ev::TouchUp, 7),
        key_up(0x99),
    };
    {
        // The state lives in an inner block because the releases come from its destructor; the
        // checks after the block see what it sent.
        auto state = make(s1::PadBackend::select(s1::kPadDualShock4, sony_devices(uhid_), t0_));
        for (std::size_t i = 0; i < desktop.size(); ++i) {
            state.handle(desktop[i], t0_);
            // Gamepad events in between never reach the injector.
            state.handle(pad_buttons(0, gb::kA, i % 2 == 0), t0_);
            // The value changes on each round, from 0 to 8000, and the button alternates between
            // down and up, so the pad gets real changes between the desktop events.
            state.handle(pad_axis(0, 0, static_cast<std::int32_t>(i) * 1000), t0_);
        }
        EXPECT_EQ(injected_.take(), desktop);
        EXPECT_EQ(uhid_.pads(), 1u) << "the gamepad events made a pad";
        EXPECT_FALSE(log.saw("releasing held"));
    }
    EXPECT_EQ(injected_.take(), (std::vector<Ev>{button_up(1), key_up(0x41)}));
    // One line covers the whole release, however many events it sends.
    EXPECT_EQ(log.count("input: releasing held buttons/keys at session end"), 1u);
    EXPECT_TRUE(log.saw("buttons=1 keys=1"));
    // The pad went with the state, after the releases.
    std::vector<std::uint32_t> types = uhid_.drain_types(0);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), static_cast<std::uint32_t>(UHID_DESTROY));
}

TEST_F(InputStateTest, NothingHeldSendsNothingAtTheEnd) {
    sxtest::LogCapture log(strevalix::log::Level::Debug);
    {
        auto state = make(s1::PadBackend::select(s1::kPadXbox360, {}, t0_));
        state.handle(key_down(0x41), t0_);
        state.handle(key_up(0x41), t0_);
        // 600 ms is past the refresh interval, so this pass would resend rumble if any pad had a
        // state to repeat.
        state.finish_pass(t0_ + 600ms);
    }
    EXPECT_EQ(injected_.take(), (std::vector<Ev>{key_down(0x41), key_up(0x41)}));
    EXPECT_FALSE(log.saw("releasing held"));
    EXPECT_TRUE(sent_.take().empty()) << "no pad ever rumbled";
}

TEST_F(InputStateTest, HeldInputIsReleasedAfterPadAndConnectionFailures) {
    sxtest::LogCapture log;
    int opens = 0;
    s1::PadDevices failing;
    failing.remap = inject::RemapConfig{};
    // Counts the attempts and fails each one. The sixteen pads pressed below must lead to a single
    // open: the first failure turns the back-end off and the others do not try again.
    failing.uhid = [&]() -> Result<UniqueFd> {
        ++opens;
        return err(Error("No such file or directory").context("open /dev/uhid"));
    };
    sent_.refuse = true;
    {
        auto state = make(s1::PadBackend::select(s1::kPadDualShock4, std::move(failing), t0_));
        state.handle(button_down(3), t0_);
        state.handle(key_down(0x10), t0_);
        for (std::uint32_t pad = 0; pad < 16; ++pad)
            state.handle(pad_buttons(pad, gb::kB, true), t0_);
        // The connection refuses this datagram, and the state has to carry on regardless; the held
        // button and key are still owed their releases.
        state.send_rumble(0, 1, 1);
        state.finish_pass(t0_ + 1s);
        EXPECT_TRUE(state.pads().disabled());
    }
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(log.count("virtual DualShock 4 creation failed — controller input disabled"), 1u);
    EXPECT_EQ(injected_.take(),
              (std::vector<Ev>{button_down(3), key_down(0x10), button_up(3), key_up(0x10)}));
}

TEST_F(InputStateTest, RumbleDatagramBytesAndItsLogLine) {
    sxtest::LogCapture log;
    auto state = make(s1::PadBackend::select(s1::kPadXbox360, {}, t0_));
    state.send_rumble(3, 0x12, 0x3F);
    // A tag byte is followed by three 16-bit words, low byte first: pad, low motor, high motor.
    // Pad 3 becomes 03 00. The second call uses a different value in every byte, so a swapped pair
    // would show.
    EXPECT_EQ(sent_.take(), (std::vector<Bytes>{{0xCA, 0x03, 0x00, 0x12, 0x00, 0x3F, 0x00}}));
    state.send_rumble(0x0102, 0xA1B2, 0xC3D4);
    EXPECT_EQ(sent_.take(), (std::vector<Bytes>{{0xCA, 0x02, 0x01, 0xB2, 0xA1, 0xD4, 0xC3}}));

    // Logged when a pad starts rumbling from rest only.
    struct Step {
        std::uint16_t low, high;
        bool logged;
    };
    // The steps run on one state and build on each other: pad 7 starts, goes on, stops, starts
    // again with the high motor alone and goes on. Pad 3 is still rumbling from above when the
    // first step logs, so rest is judged for each pad by itself.
    for (const auto& s : std::vector<Step>{
             {0x100, 0, true}, {0x200, 0x10, false}, {0, 0, false}, {0, 1, true}, {5, 5, false}}) {
        log.clear();
        state.send_rumble(7, s.low, s.high);
        EXPECT_EQ(log.count("rumble: forwarding to client (0xCA)"), s.logged ? 1u : 0u)
            << s.low << "/" << s.high;
        if (s.logged) {
            EXPECT_TRUE(log.saw(fmt::format("pad=7 low={} high={}", s.low, s.high)));
        }
    }
}

TEST_F(InputStateTest, EveryPadThatRumbledIsResentEvery500ms) {
    auto state = make(s1::PadBackend::select(s1::kPadXbox360, {}, t0_));
    state.send_rumble(5, 0x100, 0x200);
    state.send_rumble(2, 0x300, 0x400);
    state.send_rumble(5, 0, 0);
    // Discards the three direct sends, so the steps see nothing but what the refresh repeats.
    sent_.take();

    struct Step {
        std::chrono::milliseconds at;
        std::vector<sx::RumbleDatagram> sent;
    };
    // The pass at 2300 ms has missed the turns at 1500 and 2000 but sends one set. The next is due
    // 500 ms later, at 2800, so 2700 stays silent.
    const std::vector<Step> steps{
        {0ms, {}},
        {499ms, {}},
        // Increasing pad order, a stopped pad with (0, 0).
        {500ms, {{2, 0x300, 0x400}, {5, 0, 0}}},
        {600ms, {}},
        {999ms, {}},
        {1000ms, {{2, 0x300, 0x400}, {5, 0, 0}}},
        // A late pass resends once and counts from then.
        {2300ms, {{2, 0x300, 0x400}, {5, 0, 0}}},
        {2700ms, {}},
        {2800ms, {{2, 0x300, 0x400}, {5, 0, 0}}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        state.finish_pass(t0_ + s.at);
        EXPECT_EQ(sent_.rumbles(), s.sent);
    }
}

TEST_F(InputStateTest, DualShock4FeedbackReachesTheClientOnlyWhenItChanges) {
    auto state = make(s1::PadBackend::select(s1::kPadDualShock4, sony_devices(uhid_), t0_));
    state.handle(pad_buttons(1, gb::kA, true), t0_);
    ASSERT_EQ(uhid_.pads(), 1u);
    // Removes the events of the pad's creation before the feedback exchange begins.
    uhid_.drain_types(0);

    // Output report 0x05: rumble motors 0x40 (weak) and 0x80 (strong),
    // light bar 10, 20, 30.
    Bytes out(32, 0);
    out[0] = 0x05;
    out[1] = 0x03;
    out[4] = 0x40;
    out[5] = 0x80;
    out[6] = 10;
    out[7] = 20;
    out[8] = 30;
    // The motor bytes become the high bytes of the 16-bit levels: strong 0x80 is sent as low motor
    // 0x8000, weak 0x40 as high motor 0x4000.
    uhid_.send(UhidStandIn::output(out));
    state.finish_pass(t0_ + 1ms);
    const sx::HidOutput led{sx::HidOutput::Led{1, 10, 20, 30}};
    // The order is part of the check: the rumble goes out before the light bar when one report
    // carries both.
    EXPECT_EQ(sent_.take(),
              (std::vector<Bytes>{bytes(sx::RumbleDatagram{1, 0x8000, 0x4000}), led.encode()}));
    // The same values again: nothing new.
    uhid_.send(UhidStandIn::output(out));
    state.finish_pass(t0_ + 2ms);
    EXPECT_TRUE(sent_.take().empty());
    // Only the colour changes.
    out[6] = 11;
    uhid_.send(UhidStandIn::output(out));
    state.finish_pass(t0_ + 3ms);
    EXPECT_EQ(sent_.take(),
              (std::vector<Bytes>{sx::HidOutput{sx::HidOutput::Led{1, 11, 20, 30}}.encode()}));
    // The pad rumbled: it is repeated by the refresh.
    state.finish_pass(t0_ + 500ms);
    EXPECT_EQ(sent_.rumbles(), (std::vector<sx::RumbleDatagram>{{1, 0x8000, 0x4000}}));
}

TEST_F(InputStateTest, SteamDeckPadsAreMadeAndTheirRumbleComesBack) {
    // The devices keep a pointer to this flag, so it is declared before the state and outlives it.
    std::atomic<bool> lizard_tried{true};
    s1::PadDevices d;
    d.deck.uhid = uhid_.opener();
    d.deck.lizard_tried = &lizard_tried;
    d.deck.env = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "STREVALIX_STEAM_USBIP") return "0";
        return std::nullopt;
    };
    auto state = make(s1::PadBackend::select(s1::kPadSteamDeck, std::move(d), t0_));
    state.handle(pad_buttons(1, gb::kA, true), t0_);
    ASSERT_EQ(uhid_.pads(), 1u);
    auto created = uhid_.next(0);
    ASSERT_TRUE(created);
    ASSERT_EQ(created->type, UHID_CREATE2);
    EXPECT_STREQ(reinterpret_cast<const char*>(created->u.create2.name), "Strevalix Steam Deck 1");
    EXPECT_EQ(created->u.create2.product, 0x1205u);
    // A young UHID Deck sends the mode button alone, on every pass.
    state.finish_pass(t0_);
    std::size_t reports = 0;
    while (auto e = uhid_.next(0)) {
        ASSERT_EQ(e->type, UHID_INPUT2);
        EXPECT_EQ(e->u.input2.data[9], 0x40);
        // Button A is down at this point, yet this byte stays zero: the pressed button is held
        // back while the mode button is sent.
        EXPECT_EQ(e->u.input2.data[8], 0x00);
        ++reports;
    }
    // Handling the button event and the one pass after it give two reports in all.
    EXPECT_EQ(reports, 2u);

    // hid-steam's rumble command comes back to the client as pad 1's rumble.
    Bytes rumble{0x00, 0xEB, 0x09, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0, 0};
    // The two levels sit low byte first at offsets 6 and 8: 34 12 is 0x1234 and 78 56 is 0x5678.
    // They come back in that order as the low and high motor.
    uhid_.send(UhidStandIn::output(rumble));
    state.finish_pass(t0_ + 1ms);
    EXPECT_EQ(sent_.rumbles(), (std::vector<sx::RumbleDatagram>{{1, 0x1234, 0x5678}}));
}

// ---------------------------------------------------------------------------
// The gamepad back-end.

TEST(PadBackend, KindFollowsTheNegotiatedGamepad) {
    struct Case {
        std::uint8_t gamepad;
        s1::PadBackend::Kind kind;
        const char* line;  // nullptr: nothing logged
    };
    using K = s1::PadBackend::Kind;
    // A value without a back-end here, such as 200 or the Steam Controller, falls back to the Xbox
    // 360 pad and does so without a log line.
    const std::vector<Case> cases{
        {s1::kPadAuto, K::Xbox360, nullptr},
        {s1::kPadXbox360, K::Xbox360, nullptr},
        {s1::kPadDualSense, K::DualSense,
         "gamepad backend: virtual DualSense (UHID hid-playstation)"},
        {s1::kPadXboxOne, K::XboxOne, "gamepad backend: uinput X-Box One/Series pad"},
        {s1::kPadDualShock4, K::DualShock4,
         "gamepad backend: virtual DualShock 4 (UHID hid-playstation)"},
        {s1::kPadSteamController, K::Xbox360, nullptr},
        {s1::kPadSteamDeck, K::SteamDeck, "gamepad backend: virtual Steam Deck (UHID hid-steam)"},
        {200, K::Xbox360, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.gamepad));
        sxtest::LogCapture log;
        s1::PadDevices none;
        none.remap = inject::RemapConfig{};
        // No opener is set and no event is sent: choosing a back-end has to work before any device
        // exists.
        auto b = s1::PadBackend::select(c.gamepad, std::move(none));
        EXPECT_EQ(b.kind(), c.kind);
        if (c.line) {
            EXPECT_EQ(log.lines().size(), 1u);
            EXPECT_TRUE(log.saw(c.line));
            EXPECT_TRUE(log.saw("strevalix_host::strevalix1"));
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST(PadBackend, EventsBecomePadStates) {
    struct Case {
        const char* label;
        std::vector<Ev> events;
        s1::PadInputState state;  // of pad 2
        std::uint16_t active;
    };
    auto st = [](std::uint32_t buttons, std::int16_t lx, std::int16_t ly, std::int16_t rx,
                 std::int16_t ry, std::uint8_t lt,
                 std::uint8_t rt) { return s1::PadInputState{buttons, lx, ly, rx, ry, lt, rt}; };
    // The mask column has bit n set for pad n, so 0x4 is pad 2 and 0x8001 is pads 0 and 15. Axis 6
    // and pad 16 leave it at 0, which means that an event the back-end ignores does not create a
    // pad either.
    const std::vector<Case> cases{
        {"stick extremes clamp",
         {pad_axis(2, 0, 40000), pad_axis(2, 1, -40000), pad_axis(2, 2, 32767),
          pad_axis(2, 3, -32768)},
         st(0, 32767, -32768, 32767, -32768, 0, 0),
         0x4},
        {"trigger extremes clamp",
         {pad_axis(2, 4, -5), pad_axis(2, 5, 300)},
         st(0, 0, 0, 0, 0, 0, 255),
         0x4},
        {"triggers in range",
         {pad_axis(2, 4, 17), pad_axis(2, 5, 255)},
         st(0, 0, 0, 0, 0, 17, 255),
         0x4},
        {"axis 6 changes nothing", {pad_axis(2, 6, 100)}, st(0, 0, 0, 0, 0, 0, 0), 0},
        {"buttons set and cleared by mask",
         {pad_buttons(2, gb::kA | gb::kB | gb::kY, true), pad_buttons(2, gb::kB | gb::kX, false)},
         st(gb::kA | gb::kY, 0, 0, 0, 0, 0, 0),
         0x4},
        {"a release with value 0 only",
         {pad_buttons(2, gb::kA, true), ev(Ev::GamepadButtons, gb::kA, 7, 0, 2)},
         st(gb::kA, 0, 0, 0, 0, 0, 0),
         0x4},
        {"pad 16 is ignored",
         {pad_buttons(16, gb::kA, true), pad_axis(16, 0, 5)},
         st(0, 0, 0, 0, 0, 0, 0),
         0},
        {"other pads are separate",
         {pad_buttons(0, gb::kA, true), pad_axis(15, 0, 9)},
         st(0, 0, 0, 0, 0, 0, 0),
         0x8001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        UhidStandIn uhid;
        auto b = s1::PadBackend::select(s1::kPadDualShock4, sony_devices(uhid));
        for (const auto& e : c.events) b.on_event(e);
        // Also read where pad 2 was not created; the state is then all zeros.
        EXPECT_EQ(b.state(2), c.state);
        EXPECT_EQ(b.active(), c.active);
        // A pad exists exactly for every active index.
        EXPECT_EQ(uhid.pads(), static_cast<std::size_t>(std::popcount(c.active)));
    }
}

// DualShock 4 input report bytes: 1..4 sticks, 5 face buttons (high
// nibble) and hat, 6 shoulders and stick clicks, 35..38 touch point 0.
TEST(PadBackend, SonyPadsSeeRemappedPaddlesAndScaledTouches) {
    using P = inject::RemapConfig::Paddles;
    struct Case {
        const char* label;
        P paddles;
        std::uint32_t buttons;
        std::uint8_t byte6;  // L1 0x01, R1 0x02, L3 0x40, R3 0x80
    };
    for (const auto& c : std::vector<Case>{
             {"none drops paddles", P::None, gb::kPaddleRightUpper | gb::kPaddleLeftLower, 0},
             {"stick clicks: right upper", P::StickClicks, gb::kPaddleRightUpper, 0x80},
             {"stick clicks: left lower", P::StickClicks, gb::kPaddleLeftLower, 0x40},
             {"bumpers: right lower", P::Bumpers, gb::kPaddleRightLower, 0x02},
             {"bumpers: left upper", P::Bumpers, gb::kPaddleLeftUpper, 0x01},
         }) {
        SCOPED_TRACE(c.label);
        UhidStandIn uhid;
        auto b = s1::PadBackend::select(s1::kPadDualShock4, sony_devices(uhid, c.paddles));
        b.on_event(pad_buttons(0, c.buttons, true));
        const auto r = last_report(uhid);
        ASSERT_EQ(r.size(), 64u);
        EXPECT_EQ(r[6], c.byte6);
    }

    // Touch and trackpad positions; y spans 941 on the DualShock 4.
    struct Touch {
        const char* label;
        sx::RichInput in;
        std::uint16_t x, y;
        bool contact;
    };
    // Positions scale to 0..1919 and 0..941 with the fraction cut off: 32768 of 65535 gives 959.5
    // and 470.5, hence 959 and 470. The trackpad's values are signed, so 32767 is the right edge
    // and -32768 the zero end.
    for (const auto& t : std::vector<Touch>{
             {"touch corner", sx::RichInput{sx::RichInput::Touch{0, 0, true, 65535, 65535}}, 1919,
              941, true},
             {"touch middle", sx::RichInput{sx::RichInput::Touch{0, 0, false, 32768, 32768}}, 959,
              470, false},
             {"trackpad right surface",
              sx::RichInput{sx::RichInput::Trackpad{0, 2, 0, true, true, 32767, -32768, 0}}, 1919,
              0, true},
         }) {
        SCOPED_TRACE(t.label);
        UhidStandIn uhid;
        auto b = s1::PadBackend::select(s1::kPadDualShock4, sony_devices(uhid));
        // Rich input does not create a pad, so a neutral axis event makes one first; reading the
        // reports once then leaves only those written for the touch.
        b.on_event(pad_axis(0, 0, 0));
        last_report(uhid);
        b.on_rich(t.in);
        const auto r = last_report(uhid);
        ASSERT_EQ(r.size(), 64u);
        EXPECT_EQ(r[35], t.contact ? 0x00 : 0x80);
        // Two 12-bit values share three bytes. For x = 1919 (0x77F) and y = 941 (0x3AD) they are
        // 7F D7 3A: the middle byte holds the top four bits of x in its low nibble and the bottom
        // four of y in its high one.
        EXPECT_EQ(r[36] | ((r[37] & 0x0f) << 8), t.x);
        EXPECT_EQ((r[37] >> 4) | (r[38] << 4), t.y);
    }

    // Rich input never creates a pad, and the left trackpad changes nothing
    // but is still written.
    UhidStandIn uhid;
    auto b = s1::PadBackend::select(s1::kPadDualShock4, sony_devices(uhid));
    b.on_rich(sx::RichInput{sx::RichInput::Touch{2, 0, true, 1, 1}});
    EXPECT_EQ(uhid.pads(), 0u);
    b.on_event(pad_axis(2, 0, 0));
    const auto before = last_report(uhid);
    b.on_rich(sx::RichInput{sx::RichInput::Trackpad{2, 1, 0, true, false, 100, 100, 0}});
    const auto after = last_report(uhid);
    // The size proves that a report was written, since last_report() returns nothing otherwise.
    // The comparison after it covers bytes 35 to 42, the touch data.
    ASSERT_EQ(after.size(), 64u);
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 35, after.begin() + 43),
              std::vector<std::uint8_t>(before.begin() + 35, before.begin() + 43));
}

TEST(PadBackend, XboxPadCreationFailureDisablesOnceWithOneError) {
    sxtest::LogCapture log;
    s1::PadDevices devices;
    // The path cannot be opened, so creation fails on the first press; the other fifteen must not
    // add further errors.
    devices.uinput = "/nonexistent/uinput";
    auto b = s1::PadBackend::select(s1::kPadXboxOne, std::move(devices));
    for (std::uint32_t pad = 0; pad < 16; ++pad) b.on_event(pad_buttons(pad, gb::kA, true));
    EXPECT_TRUE(b.disabled());
    EXPECT_FALSE(b.present(0));
    EXPECT_EQ(log.count("virtual gamepad creation failed — controller input disabled"), 1u);
    // Feedback can still be asked for after the failure and is simply empty.
    EXPECT_TRUE(b.feedback().rumble.empty());
}

// ---------------------------------------------------------------------------
// The thread.

TEST(InputThread, RunsUntilItsChannelClosesThenReleases) {
    Injected injected;
    Sent sent;
    // Kernel ends of the stand-in pads, handed over from the input thread.
    auto kernel = chan::unbounded<UniqueFd>();
    auto events = chan::unbounded<Ev>();
    auto rich = chan::unbounded<sx::RichInput>();

    s1::InputThreadStart start;
    // The receiving ends move to the thread while the test keeps the senders; closing the events
    // sender is what ends the thread later.
    start.events = std::move(events.receiver);
    start.rich = std::move(rich.receiver);
    start.send = sent.send();
    start.injector = injected.sender();
    start.gamepad = s1::kPadDualShock4;
    start.devices.remap = inject::RemapConfig{};
    // Runs on the input thread when the first pad is made, so the other end of the pair is passed
    // to the test through a channel. The packet socket keeps message boundaries, giving one event
    // for each read.
    start.devices.uhid = [k = kernel.sender]() -> Result<UniqueFd> {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
            return err("socketpair failed");
        }
        (void)k.send(UniqueFd(sv[1]));
        return UniqueFd(sv[0]);
    };
    auto thread = s1::start_input_thread(std::move(start));
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->name(), "strevalix1-input");

    ASSERT_EQ(events.sender.send(key_down(0x41)), chan::SendStatus::sent);
    ASSERT_EQ(events.sender.send(button_down(1)), chan::SendStatus::sent);
    ASSERT_EQ(events.sender.send(pad_buttons(0, gb::kA, true)), chan::SendStatus::sent);
    // The pad event was queued last in the same channel, so once its descriptor arrives the key
    // and the button have been taken too. The 20 s is only an upper bound for a slow machine.
    auto fd = kernel.receiver.recv_for(20s);
    ASSERT_TRUE(fd) << "no pad was created";

    // Reports keep coming without further input; motion sent as rich input
    // shows up in them.
    auto read_event = [&](std::uint32_t type) -> std::optional<uhid_event> {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            pollfd p{fd->get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            uhid_event e{};
            if (::recv(fd->get(), &e, sizeof e, 0) <= 0) return std::nullopt;
            if (e.type == type) return e;
        }
        return std::nullopt;
    };
    ASSERT_EQ(read_event(UHID_CREATE2).has_value(), true);
    ASSERT_TRUE(rich.sender.send(sx::RichInput{sx::RichInput::Motion{0, {7, 0, 0, 0, 0, 0}}}) ==
                chan::SendStatus::sent);
    bool moved = false;
    // Reports queued before the motion was handled still carry the old value, so the loop reads on
    // until the 7 appears.
    for (int i = 0; i < 1000 && !moved; ++i) {
        auto r = read_event(UHID_INPUT2);
        ASSERT_TRUE(r) << "the pad was not refreshed";
        moved = r->u.input2.data[13] == 7;
    }
    EXPECT_TRUE(moved);

    // A rumble request from a game comes back as a datagram.
    uhid_event out{};
    out.type = UHID_OUTPUT;
    out.u.output.size = 32;
    out.u.output.data[0] = 0x05;
    out.u.output.data[1] = 0x01;
    // The strong motor alone: 0x22 becomes the high byte of the low level, giving 0x2200 and a
    // high level of 0.
    out.u.output.data[5] = 0x22;
    ASSERT_EQ(::send(fd->get(), &out, inject::kUhidEventSize, 0),
              static_cast<ssize_t>(inject::kUhidEventSize));
    const auto deadline = Clock::now() + 20s;
    std::vector<sx::RumbleDatagram> rumbles;
    while (rumbles.empty() && Clock::now() < deadline) {
        rumbles = sent.rumbles();
        // Keep the pad's socket from filling with reports.
        uhid_event skipped{};
        // The thread goes on writing reports while this loop waits for the datagram, so the socket
        // is emptied on every turn.
        while (::recv(fd->get(), &skipped, sizeof skipped, MSG_DONTWAIT) > 0) {
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(rumbles.empty());
    // Only the first is compared, as the refresh may already have repeated it.
    EXPECT_EQ(rumbles.front(), (sx::RumbleDatagram{0, 0x2200, 0}));

    // Closing the channel ends the thread: releases, then the pad goes.
    events.sender.reset();
    // The rich channel is still open here, so closing the events channel alone must end the
    // thread. After the join no more events can arrive, and the injector's list is complete.
    thread->join();
    EXPECT_EQ(injected.take(),
              (std::vector<Ev>{key_down(0x41), button_down(1), button_up(1), key_up(0x41)}));
    // The thread has closed its end by now, but packets queued before that can still be read, the
    // destroy event among them.
    auto destroyed = read_event(UHID_DESTROY);
    EXPECT_TRUE(destroyed);
}

}  // namespace
