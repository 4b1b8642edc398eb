// The dualsense-test command on the host: its options, its reports and
// feedback lines over the UHID stand-in, and its failures.
#include <signal.h>

#include <gtest/gtest.h>

#include "inject/pads/dualsense_test.hpp"
#include "uhid_stand_in.hpp"

namespace {

using namespace strevalix_host::inject;
using padtest::UhidStandIn;
using strevalix::HidOutput;
using namespace std::chrono_literals;

const std::string kCreated =
    "virtual DualSense created — check `evtest`, `ls /dev/input/by-id/*Strevalix*`, `ls "
    "/sys/class/leds/`. Cycling Cross + sweeping LS for {}s.\n";

std::string created_line(int seconds) {
    std::string s = kCreated;
    s.replace(s.find("{}"), 2, std::to_string(seconds));
    return s;
}

TEST(DualSenseCommand, Seconds) {
    struct Case {
        std::vector<std::string> args;
        std::uint64_t seconds;
    };
    // A missing, negative or unparsable value falls back to 20, and so does 2^64, one more than
    // the largest value that fits. The first --seconds wins, and unknown words are skipped.
    const std::vector<Case> cases{
        {{}, 20},
        {{"--seconds", "0"}, 0},
        {{"--seconds", "abc"}, 20},
        {{"--seconds"}, 20},
        {{"--seconds", "-1"}, 20},
        {{"--seconds", "18446744073709551616"}, 20},
        {{"--seconds", "18446744073709551615"}, 18446744073709551615u},
        {{"extra", "--seconds", "7", "--seconds", "9"}, 7},
        {{"--secs", "5"}, 20},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        EXPECT_EQ(dualsense_test_seconds(c.args), c.seconds) << label;
    }
}

TEST(DualSenseCommand, Reports) {
    struct Case {
        std::uint64_t n;
        std::uint8_t lx;
        bool cross;
    };
    // X is 4 + 4n cut to eight bits: n = 62 gives 252, n = 63 gives 256 and wraps to 0, n = 64
    // starts again at 4. Cross is held when n is odd.
    for (const Case c : {Case{0, 4, false}, Case{1, 8, true}, Case{2, 12, false},
                         Case{62, 252, false}, Case{63, 0, true}, Case{64, 4, false}}) {
        const DsState s = dualsense_test_report(c.n);
        DsState want;
        // Only the left stick's X moves; the other axes and the hat stay at the same values in
        // every report.
        want.sticks = {c.lx, 127, 128, 127};
        want.hat = 8;
        if (c.cross) want.buttons[0] = 0x20;
        EXPECT_EQ(s, want) << "report " << c.n;
    }
}

TEST(DualSenseCommand, FeedbackTexts) {
    const std::vector<std::pair<HidOutput, std::string>> cases{
        {HidOutput{HidOutput::Led{0, 10, 20, 30}}, "Led { pad: 0, r: 10, g: 20, b: 30 }"},
        {HidOutput{HidOutput::PlayerLeds{0, 4}}, "PlayerLeds { pad: 0, bits: 4 }"},
        {HidOutput{HidOutput::Trigger{0, 1, {33, 1, 255}}},
         "Trigger { pad: 0, which: 1, effect: [33, 1, 255] }"},
        {HidOutput{HidOutput::Trigger{1, 0, {}}}, "Trigger { pad: 1, which: 0, effect: [] }"},
        {HidOutput{HidOutput::TrackpadHaptic{0, 1, 300, 20, 65535}},
         "TrackpadHaptic { pad: 0, side: 1, amplitude: 300, period: 20, count: 65535 }"},
    };
    for (const auto& [item, text] : cases) EXPECT_EQ(hid_output_text(item), text);
}

class DualSenseRun : public ::testing::Test {
  protected:
    // The print function keeps a pointer to the fixture and copies each text, since a string_view
    // need not outlive the call.
    DualSenseTestOps ops() {
        DualSenseTestOps o;
        o.opener = uhid_.opener();
        o.settle = 20ms;
        o.report_interval = 50ms;
        o.poll = 2ms;
        o.print = [this](std::string_view t) { printed_.emplace_back(t); };
        return o;
    }

    UhidStandIn uhid_;
    std::vector<std::string> printed_;
};

TEST_F(DualSenseRun, ZeroSecondsCreatesPrintsAndRemovesThePad) {
    const std::vector<std::string> args{"--seconds", "0"};
    ASSERT_TRUE(run_dualsense_test(args, ops()));
    EXPECT_EQ(printed_, (std::vector<std::string>{created_line(0), "dualsense-test: done\n"}));
    ASSERT_EQ(uhid_.pads(), 1u);
    // No input event lies between the two: a run of zero seconds sends no report.
    EXPECT_EQ(uhid_.drain_types(), (std::vector<std::uint32_t>{UHID_CREATE2, UHID_DESTROY}));
}

TEST_F(DualSenseRun, SweepsTheStickTogglesCrossAndPrintsFeedback) {
    auto o = ops();
    // The kernel's output report (rumble and light bar) once the run is on.
    std::vector<std::uint8_t> out(48, 0);
    // Bytes 3 and 4 are the motor strengths, printed scaled by 256: 0x80 gives high=32768 and 0x40
    // gives low=16384. Byte 45 is the red value; green and blue after it stay 0.
    out[0] = 0x02;
    out[1] = 0x03;
    out[2] = 0x04;
    out[3] = 0x80;
    out[4] = 0x40;
    out[45] = 9;
    // Copied before o.print is replaced; calling o.print from inside the new function would
    // recurse without end.
    auto print = o.print;
    o.print = [&](std::string_view t) {
        print(t);
        // Sent once, after the first line, when the pad exists to receive it; the later lines find
        // a larger size.
        if (printed_.size() == 1) uhid_.send(UhidStandIn::output(out));
    };
    const std::vector<std::string> args{"--seconds", "1"};
    ASSERT_TRUE(run_dualsense_test(args, o));

    ASSERT_EQ(printed_.size(), 4u);
    EXPECT_EQ(printed_[0], created_line(1));
    EXPECT_EQ(printed_[1], "  rumble from kernel/game: low=16384 high=32768\n");
    EXPECT_EQ(printed_[2], "  hid output from kernel/game: Led { pad: 0, r: 9, g: 0, b: 0 }\n");
    EXPECT_EQ(printed_[3], "dualsense-test: done\n");

    // The reports in order: the stick's X steps by 4 from 4, Cross on
    // every second one; the pad goes last.
    std::vector<std::uint32_t> types;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> reports;  // stick X, buttons byte
    while (auto ev = uhid_.next()) {
        types.push_back(ev->type);
        if (ev->type == UHID_INPUT2) {
            // data[1] is the stick's X and data[8] holds the hat in its low bits with the buttons
            // above them.
            const std::uint8_t x = ev->u.input2.data[1], buttons = ev->u.input2.data[8];
            reports.emplace_back(x, buttons);
        }
    }
    // A second at 50 ms allows about twenty reports; asking for three leaves room for a slow
    // machine.
    ASSERT_GE(reports.size(), 3u);
    for (std::size_t n = 0; n < reports.size(); ++n) {
        EXPECT_EQ(reports[n].first, static_cast<std::uint8_t>(4 + 4 * n)) << n;
        // 0x28 is Cross (0x20) together with the hat value 8; without Cross only 0x08 remains.
        EXPECT_EQ(reports[n].second, n % 2 ? 0x28 : 0x08) << n;
    }
    EXPECT_EQ(types.front(), UHID_CREATE2);
    EXPECT_EQ(types.back(), UHID_DESTROY);
}

TEST_F(DualSenseRun, Failures) {
    // No /dev/uhid.
    auto o = ops();
    o.opener = []() -> strevalix_host::Result<strevalix_host::UniqueFd> {
        return strevalix_host::err(
            strevalix_host::Error("Permission denied").context("open /dev/uhid"));
    };
    auto r = run_dualsense_test({}, o);
    ASSERT_FALSE(r);
    // The contexts are joined from the outermost to the cause.
    EXPECT_EQ(r.error().message(),
              "create virtual DualSense via /dev/uhid: open /dev/uhid: Permission denied");
    EXPECT_TRUE(printed_.empty());

    // The kernel's side goes away: the first report fails and ends the run.
    struct sigaction ignore {
    }, old{};
    // Writing to a closed peer can raise SIGPIPE, which would end the test program; ignored, the
    // write returns an error that the command can report.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    o = ops();
    o.print = [&](std::string_view t) {
        printed_.emplace_back(t);
        // Closed on the created line, so that the very first report meets the closed end.
        uhid_.close(0);
    };
    const std::vector<std::string> args{"--seconds", "5"};
    r = run_dualsense_test(args, o);
    ::sigaction(SIGPIPE, &old, nullptr);
    // The old signal action is back before this point, because a failed ASSERT leaves the test at
    // once.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front(), "write DualSense report");
    // The created line alone: a failed run prints no "done" line. The first half of the test left
    // the list empty.
    EXPECT_EQ(printed_, std::vector<std::string>{created_line(5)});
}

}  // namespace
