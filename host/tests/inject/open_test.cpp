// The dispatcher's errors, and the value conversions the Wayland injectors
// share (fixed-point values, scroll values, reference clamping, buttons).
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "inject/linux/mouse.hpp"
#include "inject/linux/wayland_queue.hpp"
#include "inject/open.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject;
using strevalix::InputEvent;

// WAYLAND_DISPLAY names a socket that doesn't exist in a fresh directory, so the two Wayland
// backends fail at connecting, while Uinput and SendInput fail with fixed texts that don't depend
// on the environment.
TEST(Open, BackendsWithoutAnInjectorAndMissingCompositorsFailWithTheirTexts) {
    sxtest::TempDir dir;
    sxtest::EnvGuard vars;
    // libwayland prefers an inherited descriptor in WAYLAND_SOCKET to WAYLAND_DISPLAY, so a
    // leftover value would bypass the missing socket.
    vars.unset("WAYLAND_SOCKET");
    vars.set("XDG_RUNTIME_DIR", dir.path().string());
    vars.set("WAYLAND_DISPLAY", "wayland-none");
    const std::string missing =
        (dir.path() / "wayland-none").string() + ": No such file or directory";
    struct Case {
        Backend backend;
        std::string text;
    };
    const Case cases[] = {
        {Backend::Uinput, "injection backend Uinput not implemented"},
        {Backend::SendInput, "SendInput injection requires Windows"},
        {Backend::WlrVirtual,
         "connect to Wayland (is Sway up + WAYLAND_DISPLAY/XDG_RUNTIME_DIR set?): " + missing},
        {Backend::KwinFakeInput,
         "connect to KWin Wayland (is WAYLAND_DISPLAY set to the KWin socket?): " + missing},
    };
    for (const auto& c : cases) {
        auto r = open(c.backend);
        ASSERT_FALSE(r.has_value()) << backend_name(c.backend);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

TEST(Open, LibeiTakesMutterOnGnomeOrWhenTheCompositorIsMutterElseThePortal) {
    using Kind = ei::EisSource::Kind;
    struct Case {
        std::optional<std::string> word;
        std::optional<std::string> desktop;
        Kind kind;
    };
    // The word is trimmed and compared without case, but as a whole: " MUTTER\t" counts,
    // "mutter-ish" doesn't. An unmatched word such as "kwin" leaves the choice to the desktop,
    // where GNOME may be part of a longer text. One bad byte discards the whole desktop string,
    // even with GNOME intact after the colon.
    const Case cases[] = {
        {" MUTTER\t", "KDE", Kind::Mutter},
        {std::nullopt, "ubuntu:gnome", Kind::Mutter},
        {std::nullopt, "KDE", Kind::Portal},
        {std::nullopt, std::nullopt, Kind::Portal},
        {"kwin", "GNOME-Classic", Kind::Mutter},
        {"mutter-ish", "sway", Kind::Portal},
        {std::nullopt, std::string("GNO\xffME"), Kind::Portal},
        {std::nullopt, std::string("\xff:GNOME"), Kind::Portal},  // not valid text: empty
    };
    for (const auto& c : cases) {
        EXPECT_EQ(libei_source_kind(c.word, c.desktop), c.kind)
            << c.word.value_or("-") << " " << c.desktop.value_or("-");
    }
}

TEST(FixedFromDouble, TruncatesTowardZeroAndSaturates) {
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    struct Case {
        double in;
        wl_fixed_t out;
    };
    // wl_fixed_t counts 1/256 units: 3 gives 768 and -7.5 gives -1920. 1e7 would need
    // 2,560,000,000, above the 32-bit maximum, so it saturates; NaN has no nearest value and
    // becomes 0.
    const Case cases[] = {
        {3, 768},         {-2, -512},     {1e7, kMax},      {-1e7, kMin},
        {NAN, 0},         {0.9 / 256, 0}, {-1.9 / 256, -1},  // rounding would give 1 and -2
        {1024.0, 262144}, {-7.5, -1920},  {INFINITY, kMax}, {-INFINITY, kMin},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed_from_double(c.in), c.out) << c.in;
}

TEST(PointerRules, ScrollValuesClampsAndButtons) {
    struct Scroll {
        std::uint32_t axis;
        std::int32_t amount;
        std::uint32_t wl_axis;
        double value;
    };
    // 120 units make 15, so 60 makes 7.5. The vertical axis flips the sign (-240 gives 30), the
    // horizontal one keeps it, and the unknown axis 7 is treated as vertical.
    for (const auto& s : {Scroll{0, 120, 0, -15.0}, Scroll{0, 60, 0, -7.5}, Scroll{1, 120, 1, 15.0},
                          Scroll{7, 120, 0, -15.0}, Scroll{0, -240, 0, 30.0}}) {
        const auto v =
            scroll_value({InputEvent::Scroll, s.axis, static_cast<std::uint32_t>(s.amount), 0, 0});
        EXPECT_EQ(v.axis, s.wl_axis) << s.axis << " " << s.amount;
        EXPECT_EQ(v.value, s.value) << s.axis << " " << s.amount;
    }

    // The reference size is packed with the width in the high 16 bits and the height in the low
    // 16.
    const std::uint32_t ref = (1920u << 16) | 1080u;
    // x = 2000 is cut to the width itself, 1920, not 1919; y = -5 travels as unsigned bits and
    // must be read as signed to become 0.
    const auto p = clamp_to_reference(
        {InputEvent::MouseMoveAbs, 0, 2000, static_cast<std::uint32_t>(-5), ref});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->x, 1920u);
    EXPECT_EQ(p->y, 0u);
    EXPECT_EQ(p->width, 1920u);
    EXPECT_EQ(p->height, 1080u);
    // A zero height, and below it a zero width, leaves nothing to clamp to, so there is no result.
    EXPECT_FALSE(clamp_to_reference({InputEvent::MouseMoveAbs, 0, 1, 1, 1920u << 16}));
    EXPECT_FALSE(clamp_to_reference({InputEvent::MouseMoveAbs, 0, 1, 1, 1080u}));

    // Buttons 2 and 3 are middle and right, while Linux numbers right (273) before middle (274),
    // so the mapping isn't a plain offset.
    EXPECT_EQ(linux_button(1), 272u);
    EXPECT_EQ(linux_button(2), 274u);
    EXPECT_EQ(linux_button(3), 273u);
    EXPECT_EQ(linux_button(4), 275u);
    EXPECT_EQ(linux_button(5), 276u);
    EXPECT_FALSE(linux_button(0));
    EXPECT_FALSE(linux_button(6));
}

}  // namespace
