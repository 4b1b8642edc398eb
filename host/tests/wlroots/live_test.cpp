// The wlroots back-end against the harness's real sway 1.10 and the
// ScreenCast portal (xdg-desktop-portal + xdg-desktop-portal-wlr): frames of
// the requested size arrive through the portal's remote descriptor, and the
// output goes away with its keep-alive.
#include <fcntl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <utility>

#include "moving_windows.hpp"
#include "output_workers_end.hpp"
#include "pw_probe.h"
#include "support.hpp"
#include "sway_desktop.hpp"
#include "util/child_process.hpp"
#include "vdisplay/linux/screencast_portal.hpp"
#include "vdisplay/linux/wlroots.hpp"
#include "vdisplay/linux/xdpw.hpp"

namespace {

using strevalix_host::vdisplay::VirtualOutput;
using strevalix_host::vdisplay::WlrootsDisplay;
namespace wlr = strevalix_host::vdisplay::wlr;

using Size = sxtest::OutputSize;

class WlrootsLive : public ::testing::Test {
  protected:
    void SetUp() override {
        desk_ = sxtest::load_desktop_env();
        // The skip returns from SetUp, so the variables below stay untouched and the test body
        // does not run.
        if (!desk_.available()) GTEST_SKIP() << desk_.skip_reason;
        // The back-end finds sway and the bus through this process's environment, so the desktop's
        // values are copied into it. The helpers here are given desk_ directly instead.
        for (const auto& name : sxtest::kSwayClientVars) vars_.set(name, desk_.get(name));
    }

    std::map<std::string, Size> outputs() { return sxtest::sway_outputs(desk_); }

    static std::vector<std::string> added(const std::map<std::string, Size>& before,
                                          const std::map<std::string, Size>& after) {
        return sxtest::added_outputs(before, after);
    }

    sxtest::DesktopEnv desk_;
    vdtest::SessionVars vars_;
};

TEST_F(WlrootsLive, CreateStreamsFramesOfTheModeAndDroppingUnplugs) {
    vdtest::LogCapture log;
    // Taken before the create, because the new output is recognised only as the name that this
    // list lacks.
    const auto before = outputs();
    // Something moving on the new output, so that frames come however late
    // the probe starts taking them.
    sxtest::MovingWindows moving(desk_, sxtest::ServedOutputs::new_outputs());
    WlrootsDisplay display;
    auto out = display.create({1280, 720, 60});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->remote_fd);
    EXPECT_EQ(out->mode, (strevalix::Mode{1280, 720, 60}));
    // The PipeWire remote stays in the host: a program started now sees only
    // its standard streams.
    EXPECT_NE(::fcntl(out->remote_fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    // $$ is the shell's own process id, so the list shows what the shell inherited. A leaked
    // descriptor would add a number after 0, 1 and 2.
    auto fds = strevalix_host::proc::run_capture({{"/bin/sh", "-c", "ls /proc/$$/fd"}, {}});
    ASSERT_TRUE(fds) << fds.error().message();
    EXPECT_EQ(fds->out, "0\n1\n2\n");

    const auto during = outputs();
    const auto names = added(before, during);
    ASSERT_EQ(names.size(), 1u);
    const std::string name = names.front();
    EXPECT_EQ(during.at(name), (Size{1280, 720}));

    pw_probe_result probe{};
    // The probe goes through the descriptor and node id that the output carries, the same way a
    // consumer would, so it tests the two together.
    ASSERT_EQ(pw_probe_frames(out->remote_fd.get(), out->node_id, 1, 60000, &probe), 0)
        << probe.error;
    // This is the size of the stream itself; the check above only covered what sway says about the
    // output.
    EXPECT_EQ(probe.width, 1280u);
    EXPECT_EQ(probe.height, 720u);
    EXPECT_GE(probe.frames, 1u);

    const auto lines = log.lines();
    // All three parts must be in one line, so a line about another output cannot supply one of
    // them.
    const auto ready = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("sway headless output ready") != std::string::npos &&
               l.find("output=" + name) != std::string::npos &&
               l.find("node_id=" + std::to_string(out->node_id)) != std::string::npos;
    });
    EXPECT_NE(ready, lines.end());

    *out = VirtualOutput{};  // drops the keep-alive
    // Checked without waiting: the unplug has to be finished when the assignment that drops the
    // keep-alive returns.
    EXPECT_FALSE(outputs().count(name)) << name << " is still plugged";
    EXPECT_TRUE(std::ranges::any_of(log.lines(), [&](const std::string& l) {
        return l.find("sway headless output unplugged") != std::string::npos &&
               l.find("output=" + name) != std::string::npos;
    }));
}

// The two modes differ in size, so a stream that shows the other create's output is caught by its
// width and height.
TEST_F(WlrootsLive, ConcurrentCreatesEachCastTheirOwnOutput) {
    const auto before = outputs();
    sxtest::MovingWindows moving(desk_, sxtest::ServedOutputs::new_outputs());
    WlrootsDisplay display;
    const strevalix::Mode big{1280, 720, 60}, small{800, 600, 30};
    // Both calls run on the same display object, so create() has to bear being called from two
    // threads at once.
    auto first = std::async(std::launch::async, [&] { return display.create(big); });
    auto second = std::async(std::launch::async, [&] { return display.create(small); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();

    const auto during = outputs();
    const auto names = added(before, during);
    ASSERT_EQ(names.size(), 2u);
    // Which create gets which output name is left open, so the sizes are counted instead of being
    // matched by position: one of each must be there.
    std::vector<Size> sizes{during.at(names[0]), during.at(names[1])};
    EXPECT_TRUE(std::count(sizes.begin(), sizes.end(), Size{1280, 720}) == 1 &&
                std::count(sizes.begin(), sizes.end(), Size{800, 600}) == 1);
    EXPECT_NE(a->node_id, b->node_id);

    // Each stream shows its own output (one chooser file serves both).
    for (auto* out : {&*a, &*b}) {
        // Both outputs are still alive while each is probed, so a mix-up cannot be hidden by one
        // of them having gone.
        pw_probe_result probe{};
        ASSERT_EQ(pw_probe_frames(out->remote_fd.get(), out->node_id, 1, 60000, &probe), 0)
            << probe.error;
        EXPECT_EQ(probe.width, out->mode->width);
        EXPECT_EQ(probe.height, out->mode->height);
    }

    *a = VirtualOutput{};
    *b = VirtualOutput{};
    const auto after = outputs();
    for (const auto& name : names) EXPECT_FALSE(after.count(name)) << name;
}

TEST_F(WlrootsLive, RefreshZeroAsksSwayForOneHertzAndReportsZero) {
    vdtest::LogCapture log;
    const auto before = outputs();
    // The display is a temporary and is gone after this statement; the output lives on through its
    // own keep-alive.
    auto out = WlrootsDisplay().create({640, 480, 0});
    ASSERT_TRUE(out) << out.error().message();
    // The caller gets back the 0 it asked for. The replacement by 1 Hz is only in what sway is
    // told.
    EXPECT_EQ(out->mode, (strevalix::Mode{640, 480, 0}));
    const auto names = added(before, outputs());
    ASSERT_EQ(names.size(), 1u);

    auto r = sxtest::swaymsg(desk_, {"-t", "get_outputs", "--raw"});
    for (const auto& o : nlohmann::json::parse(r.out)) {
        // Other outputs of the desktop are in the same list and are passed over. For the new one,
        // 1 Hz reads as 1000.
        if (o["name"] == names.front()) {
            EXPECT_EQ(o["current_mode"]["refresh"], 1000);  // millihertz
        }
    }
    // The log line, too, gives the requested value, hz=0, and not the 1 Hz passed to sway.
    EXPECT_TRUE(std::ranges::any_of(log.lines(), [&](const std::string& l) {
        return l.find("sway headless output ready") != std::string::npos &&
               l.find("output=" + names.front() + " w=640 h=480 hz=0") != std::string::npos;
    }));
}

// A chooser that names no output is a declined selection; the worker
// reports the portal's answer with the step that got it.
TEST_F(WlrootsLive, DeclinedSelectionIsReportedWithItsStep) {
    namespace vd = strevalix_host::vdisplay;
    // The configuration and the chooser are written with the same format value, so that they agree
    // with each other and with what is installed.
    const auto format = vd::xdpw::installed_format();
    ASSERT_TRUE(vd::xdpw::ensure_config(format));
    // Written before the worker starts, since the portal's answer to the selection depends on what
    // the chooser names.
    ASSERT_TRUE(vd::xdpw::write_chooser("NO-SUCH-OUTPUT", format));
    // The worker is started directly, not through create_output(), so no sway output is made and
    // there is none to unplug afterwards.
    auto started =
        vd::start_output_worker(vd::wlr_worker_spec("NO-SUCH-OUTPUT"),
                                [](vd::OutputWorker& w) { vd::portal::portal_thread(w); });
    ASSERT_FALSE(started);
    const std::string text = started.error().message();
    // Puts the full message into the test report, which shows which of the two accepted answers
    // the portal gave.
    RecordProperty("error", text);
    // The refusal may arrive at either of two steps, so both prefixes are accepted; the rest of
    // the text is the portal's own and is not compared.
    EXPECT_TRUE(
        text.starts_with("ScreenCast portal on NO-SUCH-OUTPUT failed: select_sources rejected: ") ||
        text.starts_with("ScreenCast portal on NO-SUCH-OUTPUT failed: start response (chooser "
                         "declined? check the xdpw config/chooser file): "))
        << text;
}

}  // namespace
