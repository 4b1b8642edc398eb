// The Wayland injectors against the stand-in compositor: the exact requests
// for mapping cases, versions and failures no real compositor can be made to
// show.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "inject/linux/kwin_fake_injector.hpp"
#include "inject/linux/wlroots_injector.hpp"
#include "log_capture.hpp"
#include "stand_in.hpp"
#include "test_events.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject;
using namespace std::chrono_literals;
using injecttest::Script;
using injecttest::ScriptedOutput;
using injecttest::StandIn;
using strevalix::InputEvent;

using injecttest::ev;
using injecttest::ref;

class StandInTest : public ::testing::Test {
  protected:
    StandIn& serve(Script script) {
        stand_in_.emplace(dir_.path(), std::move(script));
        vars_.unset("WAYLAND_SOCKET");
        vars_.set("XDG_RUNTIME_DIR", dir_.path().string());
        vars_.set("WAYLAND_DISPLAY", stand_in_->socket_path());
        return *stand_in_;
    }
    // Plays EVENTS and returns the requests they made with PREFIX.
    std::vector<std::string> play(InputInjector& injector, const std::vector<InputEvent>& events,
                                  const std::string& prefix) {
        // Counted before the first event, so the requests made by open() are left out of the
        // result.
        const std::size_t from = stand_in_->count();
        for (const auto& e : events) EXPECT_TRUE(injector.inject(e).has_value());
        settle();
        return stand_in_->requests_from(from, prefix);
    }
    // Waits until the stand-in has recorded nothing new for 100 ms (at most 5 s).
    void settle() {
        std::size_t seen = stand_in_->count();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(100ms);
            const std::size_t now = stand_in_->count();
            if (now == seen) return;
            seen = now;
        }
    }

    sxtest::TempDir dir_;
    sxtest::EnvGuard vars_;
    std::optional<StandIn> stand_in_;
};

Script kwin(std::vector<ScriptedOutput> outputs, std::uint32_t fake_input = 4) {
    Script s;
    s.fake_input = fake_input;
    s.outputs = std::move(outputs);
    return s;
}

// The raw 24.8 value is the logical position times 256. A single output is used even if its mode
// differs from the reference; with two, the one whose mode equals the reference is chosen, and
// without a match the position goes out unscaled.
TEST_F(StandInTest, KwinMapsAbsolutePositionsOverModesAndLogicalGeometry) {
    struct Case {
        const char* name;
        Script script;
        InputEvent event;
        std::string want;
    };
    const std::string abs = "org_kde_kwin_fake_input.pointer_motion_absolute";
    // A 2560x1440 mode at scale 1.25 has the logical size 2048x1152, so x 960 of 1920 becomes 960
    // * 2048 / 1920 = 1024, sent as 1024 * 256 = 262144.
    const ScriptedOutput scaled{2560, 1440, 0, 0, 2048, 1152};
    const ScriptedOutput monitor{2560, 1440, 0, 0, 2560, 1440};
    // Sits to the right of the monitor. A 1920x1080 reference matches its mode, so x 0 becomes
    // 2560 + 0, sent as 655360, although the monitor is listed first.
    const ScriptedOutput virtual_out{1920, 1080, 2560, 0, 1920, 1080};
    // Without logical geometry the position is only clamped to the reference: x -10 becomes 0 and
    // x 5000 becomes 1920 (491520), so the upper bound is the full width and not 1919.
    Script no_xdg = kwin({monitor});
    no_xdg.xdg_output_manager.reset();
    const Case cases[] = {
        {"scaled monitor", kwin({scaled}),
         ev(InputEvent::MouseMoveAbs, 0, 960, 540, ref(1920, 1080)),
         abs + " 262144 147456"},  // (1024, 576)
        {"mode match wins over list order", kwin({monitor, virtual_out}),
         ev(InputEvent::MouseMoveAbs, 0, 0, 0, ref(1920, 1080)), abs + " 655360 0"},  // 2560
        {"two outputs, no match: passes through", kwin({monitor, virtual_out}),
         ev(InputEvent::MouseMoveAbs, 0, 640, 0, ref(1280, 720)), abs + " 163840 0"},  // 640
        {"no xdg-output: clamps low", no_xdg,
         ev(InputEvent::MouseMoveAbs, 0, -10, 5, ref(1920, 1080)), abs + " 0 1280"},
        {"no xdg-output: clamps high", no_xdg,
         ev(InputEvent::MouseMoveAbs, 0, 5000, 1080, ref(1920, 1080)), abs + " 491520 276480"},
        {"touch uses the same mapping", kwin({scaled}),
         ev(InputEvent::TouchDown, 3, 960, 540, ref(1920, 1080)),
         "org_kde_kwin_fake_input.touch_down 3 262144 147456"},
    };
    for (const auto& c : cases) {
        serve(c.script);
        auto injector = KwinFakeInjector::open();
        ASSERT_TRUE(injector.has_value()) << c.name << ": " << injector.error().message();
        auto got = play(**injector, {c.event}, "org_kde_kwin_fake_input.");
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got.front(), c.want) << c.name;
        // The client goes before its server, and both before the next case, so no connection
        // outlives the compositor it was opened on.
        injector->reset();
        stand_in_.reset();
    }
}

TEST_F(StandInTest, KwinRelativeScrollAndNoReferenceRequests) {
    serve(kwin({{1920, 1080, 0, 0, 1920, 1080}}));
    auto injector = KwinFakeInjector::open();
    ASSERT_TRUE(injector.has_value()) << injector.error().message();
    auto got = play(**injector,
                    {ev(InputEvent::MouseMove, 0, 3, -2), ev(InputEvent::MouseMove, 0, 10000000, 0),
                     ev(InputEvent::MouseMoveAbs, 0, 1, 1, ref(0, 1080)),
                     ev(InputEvent::TouchDown, 1, 1, 1, ref(1920, 0)),
                     ev(InputEvent::Scroll, 0, -240), ev(InputEvent::TouchUp, 1, 0, 0, 0),
                     ev(InputEvent::KeyDown, 0x7C), ev(InputEvent::KeyDown, 0x41)},
                    "org_kde_kwin_fake_input.");
    // 10000000 * 256 does not fit a signed 32-bit integer, so it saturates at 2147483647 instead
    // of wrapping. A scroll of 120 is 15 units with the sign turned, so -240 comes out as 30 * 256
    // = 7680. A reference with zero width or height and the unmapped key 0x7C leave no line.
    const std::vector<std::string> want{"org_kde_kwin_fake_input.pointer_motion 768 -512",
                                        "org_kde_kwin_fake_input.pointer_motion 2147483647 0",
                                        "org_kde_kwin_fake_input.axis 0 7680",
                                        "org_kde_kwin_fake_input.touch_up 1",
                                        "org_kde_kwin_fake_input.touch_frame",
                                        "org_kde_kwin_fake_input.keyboard_key 30 1"};
    EXPECT_EQ(got, want);
}

TEST_F(StandInTest, KwinRefreshesGeometryAtMostOncePer500ms) {
    auto& s = serve(kwin({{1920, 1080, 0, 0, 1920, 1080}}));
    auto injector = KwinFakeInjector::open();
    ASSERT_TRUE(injector.has_value()) << injector.error().message();
    const auto move = ev(InputEvent::MouseMoveAbs, 0, 10, 10, ref(1920, 1080));
    const std::size_t from = s.count();
    (void)play(**injector, {move, move}, "");
    // A geometry refresh shows as a wl_display.sync, the round trip that waits for the
    // compositor's answer.
    EXPECT_TRUE(s.requests_from(from, "wl_display.sync").empty());  // open refreshed just now
    std::this_thread::sleep_for(600ms);
    const std::size_t later = s.count();
    (void)play(**injector, {move, move}, "");
    // The first move refreshes and the second, straight after it, reuses the result.
    EXPECT_EQ(s.requests_from(later, "wl_display.sync").size(), 1u);
    EXPECT_EQ(s.requests_from(later, "org_kde_kwin_fake_input.pointer_motion_absolute").size(), 2u);
}

TEST_F(StandInTest, KwinSkipsRequestsNewerThanTheBoundVersionWithOneWarning) {
    sxtest::LogCapture logs;
    // Version 1 has buttons and relative motion, but the key, touch and absolute motion requests
    // came later, so three of the four events are dropped and still report success.
    serve(kwin({{1920, 1080, 0, 0, 1920, 1080}}, 1));
    auto injector = KwinFakeInjector::open();
    ASSERT_TRUE(injector.has_value()) << injector.error().message();
    auto got = play(**injector,
                    {ev(InputEvent::KeyDown, 0x41), ev(InputEvent::TouchUp, 1),
                     ev(InputEvent::MouseMoveAbs, 0, 1, 1, ref(1920, 1080)),
                     ev(InputEvent::MouseButtonDown, 3)},
                    "org_kde_kwin_fake_input.");
    EXPECT_EQ(got, (std::vector<std::string>{"org_kde_kwin_fake_input.button 273 1"}));
    EXPECT_EQ(logs.count("KWin fake_input too old for this request — skipped"), 1u);
    EXPECT_TRUE((**injector).inject(ev(InputEvent::MouseMove, 0, 1, 1)).has_value());
}

TEST_F(StandInTest, KwinWithoutFakeInputFailsWithTheLongError) {
    serve(Script{});
    auto injector = KwinFakeInjector::open();
    ASSERT_FALSE(injector.has_value());
    EXPECT_EQ(injector.error().message(),
              "KWin does not expose org_kde_kwin_fake_input to this client — install the host's "
              ".desktop (io.strevalix.Host.desktop, X-KDE-Wayland-Interfaces) and re-login so KWin "
              "authorizes it (the grant is cached per-exe on first connect), or this is not a KWin "
              "session");
}

Script wlr(std::uint32_t pointer = 2, std::uint32_t keyboard = 1) {
    Script s;
    s.pointer_manager = pointer;
    s.keyboard_manager = keyboard;
    s.outputs = {{1920, 1080, 0, 0, 1920, 1080}};
    return s;
}

TEST_F(StandInTest, WlrootsRequestsForPointerKeysAndKeymap) {
    auto& s = serve(wlr());
    auto injector = WlrootsInjector::open();
    ASSERT_TRUE(injector.has_value()) << injector.error().message();
    // The record is read without waiting, so this relies on open() returning only after the server
    // has handled its requests. The two obj arguments are the seat and the output.
    EXPECT_EQ(s.requests_from(0, "zwlr_virtual_pointer_manager_v1.create").front(),
              "zwlr_virtual_pointer_manager_v1.create_virtual_pointer_with_output obj obj new");
    ASSERT_EQ(s.requests_from(0, "keymap file").size(), 1u);
    EXPECT_TRUE(s.requests_from(0, "keymap file").front().ends_with("matches, ends in NUL"));
    // Timestamps differ from run to run, so they are cut before comparing: ".motion 1234 768 -512"
    // becomes ".motion 768 -512".
    auto strip_time = [](std::vector<std::string> lines) {
        // "iface.request TIME rest" → "iface.request rest" for the timed requests
        for (auto& l : lines) {
            // The trailing space keeps .motion from matching .motion_absolute, and .axis from
            // matching .axis_source, whose argument is no timestamp and must stay.
            for (const char* timed :
                 {".motion ", ".motion_absolute ", ".button ", ".axis ", ".key "}) {
                const auto at = l.find(timed);
                if (at == std::string::npos) continue;
                const auto start = at + std::strlen(timed);
                l.erase(start, l.find(' ', start) + 1 - start);
            }
        }
        return lines;
    };
    auto got = strip_time(
        play(**injector,
             {ev(InputEvent::MouseMoveAbs, 0, 2000, -5, ref(1920, 1080)),
              ev(InputEvent::MouseMoveAbs, 0, 5, 5, ref(1920, 0)),
              ev(InputEvent::MouseMove, 0, 3, -2), ev(InputEvent::Scroll, 0, 120),
              ev(InputEvent::Scroll, 7, 60), ev(InputEvent::Scroll, 1, 120),
              ev(InputEvent::MouseButtonDown, 3), ev(InputEvent::MouseButtonDown, 0),
              ev(InputEvent::KeyDown, 0x41), ev(InputEvent::KeyDown, 0x10),
              ev(InputEvent::KeyUp, 0x10), ev(InputEvent::TouchDown, 1, 1, 1, ref(1920, 1080))},
             "zw"));
    // Position 2000, -5 is clamped to 1920, 0 and sent with the reference as its extent. Vertical
    // scroll changes sign and horizontal does not: 120 gives -15 * 256 = -3840 on axis 0 but 3840
    // on axis 1, and code 7 counts as vertical. Each key is followed by the modifier mask, which
    // is 1 while Shift (42) is down. The zero-height reference, button 0 and touch send nothing.
    const std::vector<std::string> want{"zwlr_virtual_pointer_v1.motion_absolute 1920 0 1920 1080",
                                        "zwlr_virtual_pointer_v1.frame",
                                        "zwlr_virtual_pointer_v1.motion 768 -512",
                                        "zwlr_virtual_pointer_v1.frame",
                                        "zwlr_virtual_pointer_v1.axis_source 0",
                                        "zwlr_virtual_pointer_v1.axis 0 -3840",
                                        "zwlr_virtual_pointer_v1.frame",
                                        "zwlr_virtual_pointer_v1.axis_source 0",
                                        "zwlr_virtual_pointer_v1.axis 0 -1920",
                                        "zwlr_virtual_pointer_v1.frame",
                                        "zwlr_virtual_pointer_v1.axis_source 0",
                                        "zwlr_virtual_pointer_v1.axis 1 3840",
                                        "zwlr_virtual_pointer_v1.frame",
                                        "zwlr_virtual_pointer_v1.button 273 1",
                                        "zwlr_virtual_pointer_v1.frame",
                                        "zwp_virtual_keyboard_v1.key 30 1",
                                        "zwp_virtual_keyboard_v1.modifiers 0 0 0 0",
                                        "zwp_virtual_keyboard_v1.key 42 1",
                                        "zwp_virtual_keyboard_v1.modifiers 1 0 0 0",
                                        "zwp_virtual_keyboard_v1.key 42 0",
                                        "zwp_virtual_keyboard_v1.modifiers 0 0 0 0"};
    EXPECT_EQ(got, want);
}

TEST_F(StandInTest, WlrootsTimestampsCountFromReady) {
    auto& s = serve(wlr());
    auto injector = WlrootsInjector::open();
    ASSERT_TRUE(injector.has_value()) << injector.error().message();
    // Long enough to tell a clock started by open() from one started at the first event, which
    // would read near 0.
    std::this_thread::sleep_for(1500ms);
    const std::size_t from = s.count();
    ASSERT_TRUE((**injector).inject(ev(InputEvent::MouseMove, 0, 1, 1)).has_value());
    // The request crosses the socket to another thread, so without this wait front() could meet an
    // empty list.
    ASSERT_TRUE(s.wait_for("zwlr_virtual_pointer_v1.motion", from));
    const auto line = s.requests_from(from, "zwlr_virtual_pointer_v1.motion").front();
    const unsigned long t = std::stoul(line.substr(std::strlen("zwlr_virtual_pointer_v1.motion ")));
    EXPECT_GE(t, 1500u);
    EXPECT_LT(t, 10000u);  // milliseconds, not another unit
}

TEST_F(StandInTest, WlrootsVersionOneManagerAndMissingGlobalsInOrder) {
    {
        // Version 1 of the manager lacks create_virtual_pointer_with_output, so the pointer is
        // created from the seat alone.
        auto& s = serve(wlr(1));
        auto injector = WlrootsInjector::open();
        ASSERT_TRUE(injector.has_value()) << injector.error().message();
        EXPECT_EQ(s.requests_from(0, "zwlr_virtual_pointer_manager_v1.create").front(),
                  "zwlr_virtual_pointer_manager_v1.create_virtual_pointer obj new");
        injector->reset();
        stand_in_.reset();
    }
    struct Case {
        Script script;
        const char* text;
    };
    // Both managers are missing but the error names the pointer manager, which fixes the order of
    // those two checks.
    Script neither;
    Script pointer_only;
    pointer_only.pointer_manager = 2;
    Script no_seat = wlr();
    no_seat.seat.reset();
    for (const auto& c : {Case{neither, "compositor lacks zwlr_virtual_pointer_manager_v1"},
                          Case{pointer_only, "compositor lacks zwp_virtual_keyboard_manager_v1"},
                          Case{no_seat, "compositor advertised no wl_seat"}}) {
        serve(c.script);
        auto injector = WlrootsInjector::open();
        ASSERT_FALSE(injector.has_value()) << c.text;
        EXPECT_EQ(injector.error().message(), c.text);
        stand_in_.reset();
    }
}

TEST_F(StandInTest, PostedProtocolErrorFailsTheNextInjectAsDispatch) {
    Script script = wlr();
    // The error reaches the client after the inject() that caused it has returned, so that first
    // call still succeeds.
    script.error_on = "motion";
    serve(script);
    auto injector = WlrootsInjector::open();
    ASSERT_TRUE(injector.has_value()) << injector.error().message();
    ASSERT_TRUE((**injector).inject(ev(InputEvent::MouseMove, 0, 1, 1)).has_value());
    // A default Result<> is a success, so the loop runs until an inject() fails or 100 * 20 ms = 2
    // s have passed. The polling event makes no request, so the failure has to come from reading
    // the error posted earlier.
    Result<> r;
    for (int i = 0; i < 100 && r; ++i) {
        std::this_thread::sleep_for(20ms);
        r = (**injector).inject(ev(InputEvent::GamepadAxis, 0, 1, 0));  // sends nothing
    }
    ASSERT_FALSE(r.has_value());
    // Only the start is compared because the object id after the @ is assigned at run time.
    EXPECT_TRUE(
        r.error().message().starts_with("wayland dispatch: protocol error 0 on "
                                        "zwlr_virtual_pointer_v1@"))
        << r.error().message();
}

}  // namespace
