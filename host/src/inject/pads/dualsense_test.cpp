/*
 * Runs a virtual DualSense for a set time, sending it a changing test report and printing the
 * feedback that comes back. The run opens the pad, services it through a settling phase, then
 * alternates between polling for feedback and writing a report whenever the interval has passed.
 * Output, opener and timings come from DualSenseTestOps, so a caller can replace them; the shorter
 * overload just prints to stdout.
 */
#include "inject/pads/dualsense_test.hpp"

#include <cstdio>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "inject/pads/sony_pads.hpp"
#include "util/parse_unsigned.hpp"

namespace strevalix_host::inject {

namespace {

using Clock = std::chrono::steady_clock;
using strevalix::HidOutput;

constexpr std::uint64_t kDefaultSeconds = 20;
constexpr std::uint8_t kCross = 0x20;

void print_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed each time so that feedback appears as it happens, even when stdout is a pipe.
    std::fflush(stdout);
}

// The end of the run; a duration too long to represent runs until the
// clock's end.
Clock::time_point end_after(Clock::time_point start, std::uint64_t seconds) {
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
    // Compared before adding, because start plus a huge number of seconds would overflow the
    // clock's range.
    if (seconds >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
    return start + std::chrono::seconds(seconds);
}

// Prints rumble first and then the items in their order; feedback with neither prints nothing.
void print_feedback(const DualSenseFeedback& fb, const std::function<void(std::string_view)>& out) {
    if (fb.rumble) {
        out(fmt::format("  rumble from kernel/game: low={} high={}\n", fb.rumble->first,
                        fb.rumble->second));
    }
    for (const auto& item : fb.items) {
        out(fmt::format("  hid output from kernel/game: {}\n", hid_output_text(item)));
    }
}

}  // namespace

// The first "--seconds" decides, and later ones are not looked at. A missing or unparsable value
// gives the default instead of an error.
std::uint64_t dualsense_test_seconds(std::span<const std::string> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--seconds") continue;
        if (i + 1 >= args.size()) return kDefaultSeconds;
        return parse_unsigned<std::uint64_t>(args[i + 1]).value_or(kDefaultSeconds);
    }
    return kDefaultSeconds;
}

// The left stick moves right by 4 per report and wraps at the byte: n 0 gives 4, n 62 gives 252
// and n 63 gives 0. Cross is down for odd n, so it toggles with each report.
DsState dualsense_test_report(std::uint64_t n) {
    DsState s;
    s.sticks = {static_cast<std::uint8_t>(4 + 4 * n), 127, 128, 127};
    s.l2 = 0;
    s.r2 = 0;
    s.hat = 8;
    if (n % 2 == 1) s.buttons[0] = kCross;
    return s;
}

std::string hid_output_text(const HidOutput& item) {
    // One overload per kind of item; std::visit compiles only if each alternative of the variant
    // has a match, so a new kind needs an overload here. Doubled braces print as single ones.
    struct Text {
        std::string operator()(const HidOutput::Led& v) const {
            return fmt::format("Led {{ pad: {}, r: {}, g: {}, b: {} }}", v.pad, v.r, v.g, v.b);
        }
        std::string operator()(const HidOutput::PlayerLeds& v) const {
            return fmt::format("PlayerLeds {{ pad: {}, bits: {} }}", v.pad, v.bits);
        }
        std::string operator()(const HidOutput::Trigger& v) const {
            return fmt::format("Trigger {{ pad: {}, which: {}, effect: [{}] }}", v.pad, v.which,
                               fmt::join(v.effect, ", "));
        }
        std::string operator()(const HidOutput::TrackpadHaptic& v) const {
            return fmt::format(
                "TrackpadHaptic {{ pad: {}, side: {}, amplitude: {}, period: {}, count: {} }}",
                v.pad, v.side, v.amplitude, v.period, v.count);
        }
    };
    return std::visit(Text{}, item.value);
}

Result<void> run_dualsense_test(std::span<const std::string> args) {
    DualSenseTestOps ops;
    ops.print = print_stdout;
    return run_dualsense_test(args, ops);
}

Result<void> run_dualsense_test(std::span<const std::string> args, const DualSenseTestOps& ops) {
    const std::uint64_t seconds = dualsense_test_seconds(args);
    const auto created = Clock::now();
    auto pad = DualSensePad::open(0, ops.opener, created);
    if (!pad) return err(std::move(pad.error()).context("create virtual DualSense via /dev/uhid"));

    // Services the pad until ops.settle has passed since creation. Feedback from this phase is
    // discarded, not printed.
    while (Clock::now() - created < ops.settle) {
        (void)pad->service(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    ops.print(fmt::format(
        "virtual DualSense created — check `evtest`, `ls /dev/input/by-id/*Strevalix*`, `ls "
        "/sys/class/leds/`. Cycling Cross + sweeping LS for {}s.\n",
        seconds));
    // The run is timed from here, so the settling phase does not shorten it.
    const auto start = Clock::now();
    const auto end = end_after(start, seconds);
    // Starting at start delays the first report by one full interval.
    auto last_report = start;
    std::uint64_t n = 0;
    while (Clock::now() < end) {
        // Feedback is collected on each pass, every ops.poll or so, independently of the slower
        // reports.
        print_feedback(pad->service(0), ops.print);
        if (Clock::now() - last_report >= ops.report_interval) {
            // A failed write ends the run at once, without the closing message.
            if (auto r = pad->write_state(dualsense_test_report(n)); !r) {
                return err(std::move(r.error()).context("write DualSense report"));
            }
            // Taken after the write, so a late report pushes back the next one instead of causing
            // a burst to catch up.
            last_report = Clock::now();
            ++n;
        }
        std::this_thread::sleep_for(ops.poll);
    }
    ops.print("dualsense-test: done\n");
    return {};
}

}  // namespace strevalix_host::inject
