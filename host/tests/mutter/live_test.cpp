// The Mutter back-end against Debian 12's own headless Mutter on a private
// session (D-Bus, PipeWire, WirePlumber), all started and stopped here by
// PID.
#include <gtest/gtest.h>

#include "scenarios.hpp"

namespace {

using namespace mtest;

// SetUp builds the session in order of dependency: bus, PipeWire, WirePlumber, Mutter. A skip or
// failed assertion returns from the middle of it, and TearDown then stops whatever had been
// started.
class LiveMutter : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"dbus-daemon", "pipewire", "wireplumber", "mutter"}) {
            if (!which(tool)) GTEST_SKIP() << "skipped: " << tool << " is not installed";
        }
        if (auto tool = missing_tool()) GTEST_SKIP() << "skipped: " << *tool << " is not installed";
        char tmpl[] = "/tmp/sx-mutter-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        bus_.emplace(dir_);
        ASSERT_TRUE(bus_->ready()) << "private dbus-daemon did not start";
        mutter_.env = bus_->env();
        // Must equal the --wayland-display argument given to Mutter below, because the moving
        // client connects by this name.
        mutter_.wayland_display = "wayland-mutter";
        mutter_.log_dir = dir_;
        const Env& env = mutter_.env;

        pipewire_.start({*which("pipewire")}, env, (dir_ / "pipewire.log").string());
        // The socket shows that PipeWire accepts clients; WirePlumber and Mutter are started only
        // after it exists.
        if (!eventually([&] { return fs::exists(bus_->runtime_dir() / "pipewire-0"); }, 10s)) {
            GTEST_SKIP() << "skipped: PipeWire does not start here (see "
                         << (dir_ / "pipewire.log").string() << ")";
        }
        wireplumber_.start({*which("wireplumber")}, env, (dir_ / "wireplumber.log").string());

        // A copy, so the two desktop variables reach Mutter alone and mutter_.env, used for the
        // helpers, stays without them.
        Env menv = env;
        menv["XDG_SESSION_TYPE"] = "wayland";
        menv["XDG_CURRENT_DESKTOP"] = "GNOME";
        // The 1280x720 monitor gives the session a layout before any test starts. Its size differs
        // from those the scenarios request (1600x900, 1024x768, 800x600), so it cannot pass for
        // the new monitor.
        compositor_.start({*which("mutter"), "--headless", "--wayland", "--no-x11",
                           "--virtual-monitor", "1280x720", "--wayland-display", "wayland-mutter"},
                          menv, (dir_ / "mutter.log").string());
        // All three names must be owned in the same check, as the scenarios need screen casting,
        // the remote-desktop session and the display layout. A name that shows up late just means
        // another round, 200 ms later, for up to 30 s.
        const bool up = eventually(
            [&] {
                return !compositor_.poll() && bus_->has_owner("org.gnome.Mutter.ScreenCast") &&
                       bus_->has_owner("org.gnome.Mutter.RemoteDesktop") &&
                       bus_->has_owner("org.gnome.Mutter.DisplayConfig");
            },
            30s, 200ms);
        if (!up) {
            GTEST_SKIP() << "skipped: headless Mutter does not run here (see "
                         << (dir_ / "mutter.log").string() << ")";
        }
        vars_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        vars_.set("XDG_RUNTIME_DIR", bus_->runtime_dir().string());
        vars_.set("STREVALIX_MUTTER_VIRTUAL_REFRESH", std::nullopt);
    }

    void TearDown() override {
        // Reverse of the start order: the bus goes last, after the processes that were started
        // with its environment.
        compositor_.stop();
        wireplumber_.stop();
        pipewire_.stop();
        bus_.reset();
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    }

    fs::path dir_;
    std::optional<PrivateBus> bus_;
    RealMutter mutter_;
    Background pipewire_, wireplumber_, compositor_;
    SessionVars vars_;
};

TEST_F(LiveMutter, VirtualMonitorBecomesPrimaryStreamsAndGoesAwayOnDrop) {
    primary_monitor_streams_and_goes_away(mutter_, vars_);
}

TEST_F(LiveMutter, WithoutPrimarySwitchTheLayoutIsLeftAlone) {
    layout_left_alone_without_primary_switch(mutter_, vars_);
}

TEST_F(LiveMutter, VirtualOutputIsCapturedAndItsPictureMoves) {
    virtual_output_is_captured(mutter_, vars_);
}

}  // namespace
