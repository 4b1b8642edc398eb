// Against a real KWin 6 (`kwin_wayland --virtual`, started by the desktop
// harness with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1): the probe, the
// screencast global, KWin's own refusal of a virtual output, and
// kscreen-doctor's JSON of a real output. Skipped where the harness cannot
// run. KWin composites in software without a GPU render node and makes
// virtual outputs on its virtual back-end only from 6.4 on, so the created
// branch is covered by the stand-in compositor instead.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wayland-client.h>

#include "desktop_harness.hpp"
#include "env_guard.hpp"
#include "output_workers_end.hpp"
#include "process.hpp"
#include "support.hpp"
#include "vdisplay/compositor.hpp"
#include "vdisplay/linux/kwin.hpp"
#include "vdisplay/linux/kwin_config.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::vdisplay;

// The version at which DISPLAY_PATH advertises the screencast global; 0 when
// it does not.
std::uint32_t advertised_screencast_version(const std::string& display_path) {
    wl_display* display = wl_display_connect(display_path.c_str());
    if (!display) return 0;
    std::uint32_t version = 0;
    static const wl_registry_listener listener{
        [](void* data, wl_registry*, std::uint32_t, const char* iface, std::uint32_t v) {
            if (std::strcmp(iface, "zkde_screencast_unstable_v1") == 0) {
                *static_cast<std::uint32_t*>(data) = v;
            }
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &version);
    wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return version;
}

class RealKwinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        desk_ = sxtest::load_desktop_env();
        if (!desk_.available()) GTEST_SKIP() << desk_.skip_reason;
        display_ = desk_.get("STREVALIX_HARNESS_KWIN_DISPLAY");
        if (display_.empty()) GTEST_SKIP() << "the desktop harness instance runs no KWin";
        vars_.set("XDG_RUNTIME_DIR", desk_.get("XDG_RUNTIME_DIR"));
        vars_.set("WAYLAND_DISPLAY", display_);
        vars_.unset("WAYLAND_SOCKET");
        vars_.unset("STREVALIX_KWIN_VIRTUAL_PRIMARY");
    }
    // Puts a kscreen-doctor on PATH that runs the Debian 13 tree's own
    // against the harness's KWin.
    void real_kscreen_doctor() {
        vdtest::write_file((bin_.path() / "kscreen-doctor").string(),
                           "#!/bin/sh\nexec '" DESKTOP_HARNESS "' run --env-file '" +
                               std::string(::getenv("STREVALIX_DESKTOP_ENV")) +
                               "' -- env WAYLAND_DISPLAY='" + display_ +
                               "' QT_QPA_PLATFORM=wayland kscreen-doctor \"$@\"\n",
                           0755);
        const auto path = session_var("PATH");
        vars_.set("PATH",
                  bin_.path().string() + ":" + path.value_or("/usr/sbin:/usr/bin:/sbin:/bin"));
    }
    std::string kscreen_json() {
        auto r =
            sxtest::run({(bin_.path() / "kscreen-doctor").string(), "-j"}, sxtest::current_env());
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    sxtest::DesktopEnv desk_;
    std::string display_;
    sxtest::TempDir bin_;
    vdtest::SessionVars vars_;
};

TEST_F(RealKwinTest, ProbeFindsTheScreencastGlobalAndCompositorSelectionListsKwin) {
    EXPECT_TRUE(kwin::probe());
    install_kwin_probe(nullptr);
    EXPECT_TRUE(run_kwin_probe());
    const auto all = available();
    EXPECT_NE(std::find(all.begin(), all.end(), Compositor::Kwin), all.end());
}

TEST_F(RealKwinTest, VirtualOutputRequestIsAnsweredWithKwinsOwnFailure) {
    const std::uint32_t advertised = advertised_screencast_version(display_);
    ASSERT_GE(advertised, 2u) << "KWin offers no zkde_screencast_unstable_v1 with virtual outputs";
    // Bound at min(advertised, 5): KWin accepts the request at that version
    // and answers it (a version mismatch would be a protocol error of the
    // dispatch instead).
    vdtest::LogCapture logs;
    auto out = KwinDisplay().create({1280, 720, 60});
    ASSERT_FALSE(out) << "KWin made a virtual output (node " << out->node_id
                      << "); this KWin needs a test of the created branch";
    const std::string prefix = "KWin virtual output failed: stream_virtual_output failed: ";
    const std::string message = out.error().message();
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_GT(message.size(), prefix.size()) << "KWin's text is empty";
    std::cout << "KWin " << advertised << " answered: " << message.substr(prefix.size()) << "\n";
}

TEST_F(RealKwinTest, KscreenDoctorJsonOfTheRealOutputIsReadBack) {
    real_kscreen_doctor();
    const std::string json = kscreen_json();
    const auto outputs = kwin::enabled_other_outputs_from_json(json, kwin::kOutputName);
    ASSERT_EQ(outputs.size(), 1u) << json;  // the virtual back-end's one output
    const std::string name = outputs[0];
    EXPECT_EQ(kwin::current_refresh_from_json(json, name), 60u) << json;

    // KWin 6.3's kscreen-doctor accepts neither the custom-mode form nor a
    // 75 Hz mode on this output (and still exits 0): the rate read back is
    // the real 60 Hz, reported as below the request.
    vdtest::LogCapture logs;
    EXPECT_EQ(kwin::set_custom_refresh(name, 1280, 720, 75), 60u);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.lines()[0].ends_with(
        "KWin virtual output refresh below requested — pacing the encoder to the achieved rate "
        "(custom-mode install rejected? is kscreen-doctor up to date?) output=" +
        name + " requested=75 achieved=60 applied=true\n"))
        << logs.lines()[0];
}

}  // namespace
