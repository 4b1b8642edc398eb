// The Mutter back-end against the newer Mutter of the desktop harness
// (scripts/desktop-harness, CTest fixture desktop_mutter): its bus,
// PipeWire and Wayland socket are reached from the host.
#include <gtest/gtest.h>

#include "desktop_harness.hpp"
#include "scenarios.hpp"

namespace {

using namespace mtest;

// mutter_ and vars_ describe the same session twice: mutter_.env goes to the helper processes and
// display queries of the scenarios, while vars_ holds what MutterDisplay, which is handed no
// session, has to find by itself. The two must name the same bus and runtime directory.
class HarnessMutter : public ::testing::Test {
  protected:
    void SetUp() override {
        auto desk = sxtest::load_desktop_env();
        if (!desk.available()) GTEST_SKIP() << desk.skip_reason;
        if (desk.get("STREVALIX_HARNESS_MUTTER_DISPLAY").empty()) {
            GTEST_SKIP() << "skipped: the desktop harness instance runs no Mutter";
        }
        if (auto tool = missing_tool()) GTEST_SKIP() << "skipped: " << *tool << " is not installed";
        char tmpl[] = "/tmp/sx-mutter-harness-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        mutter_.env = sxtest::current_env();
        // Dropped before the harness variables are laid over the environment, so the host's own
        // displays do not reach the helpers. Erasing after that loop would also delete values the
        // harness supplies.
        for (const char* drop : {"WAYLAND_DISPLAY", "DISPLAY", "PIPEWIRE_REMOTE"}) {
            mutter_.env.erase(drop);
        }
        for (const auto& [k, v] : desk.vars) mutter_.env[k] = v;
        mutter_.wayland_display = desk.get("STREVALIX_HARNESS_MUTTER_DISPLAY");
        mutter_.log_dir = dir_;
        vars_.set("DBUS_SESSION_BUS_ADDRESS", desk.get("DBUS_SESSION_BUS_ADDRESS"));
        vars_.set("XDG_RUNTIME_DIR", desk.get("XDG_RUNTIME_DIR"));
        // Unset, so that a value from the caller's shell cannot alter the requested stream.
        vars_.set("STREVALIX_MUTTER_VIRTUAL_REFRESH", std::nullopt);
    }

    void TearDown() override {
        // dir_ is still empty when SetUp skipped before mkdtemp, since gtest runs TearDown even
        // then. After a failure the directory stays, because the messages point to the helper logs
        // in it.
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    }

    fs::path dir_;
    RealMutter mutter_;
    SessionVars vars_;
};

TEST_F(HarnessMutter, VirtualMonitorBecomesPrimaryStreamsAndGoesAwayOnDrop) {
    primary_monitor_streams_and_goes_away(mutter_, vars_);
}

TEST_F(HarnessMutter, WithoutPrimarySwitchTheLayoutIsLeftAlone) {
    layout_left_alone_without_primary_switch(mutter_, vars_);
}

TEST_F(HarnessMutter, VirtualOutputIsCapturedAndItsPictureMoves) {
    virtual_output_is_captured(mutter_, vars_);
}

}  // namespace
