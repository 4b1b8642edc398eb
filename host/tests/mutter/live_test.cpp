// The Mutter back-end against a real headless Mutter on a private session
// (D-Bus, PipeWire, WirePlumber), all started and stopped here by PID.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "vdisplay/mutter.hpp"

namespace {

using namespace mtest;
using strevalix_host::vdisplay::MutterDisplay;

class LiveMutter : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"dbus-daemon", "busctl", "pipewire", "wireplumber", "mutter",
                                 "gst-launch-1.0", "weston-simple-shm"}) {
            if (!which(tool)) GTEST_SKIP() << "skipped: " << tool << " is not installed";
        }
        char tmpl[] = "/tmp/sx-mutter-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::replace);
        bus_.emplace(dir_);
        ASSERT_TRUE(bus_->ready()) << "private dbus-daemon did not start";
        env_ = bus_->env();

        pipewire_.start({*which("pipewire")}, env_, (dir_ / "pipewire.log").string());
        if (!eventually([&] { return fs::exists(bus_->runtime_dir() / "pipewire-0"); }, 10s)) {
            GTEST_SKIP() << "skipped: PipeWire does not start here (see "
                         << (dir_ / "pipewire.log").string() << ")";
        }
        wireplumber_.start({*which("wireplumber")}, env_, (dir_ / "wireplumber.log").string());

        Env menv = env_;
        menv["XDG_SESSION_TYPE"] = "wayland";
        menv["XDG_CURRENT_DESKTOP"] = "GNOME";
        mutter_.start({*which("mutter"), "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                       "1280x720", "--wayland-display", "wayland-mutter"},
                      menv, (dir_ / "mutter.log").string());
        const bool up = eventually(
            [&] {
                return !mutter_.poll() && bus_->has_owner("org.gnome.Mutter.ScreenCast") &&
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
        client_.stop();
        consumer_.stop();
        mutter_.stop();
        wireplumber_.stop();
        pipewire_.stop();
        bus_.reset();
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    }

    // A consumer asking for the virtual monitor's size (Mutter sizes the
    // monitor after the consumer's caps) that exits 0 after 30 frames.
    void start_consumer(std::uint32_t node, unsigned w, unsigned h) {
        consumer_.start({*which("gst-launch-1.0"), "-q", "pipewiresrc",
                         "path=" + std::to_string(node), "num-buffers=30", "!",
                         "video/x-raw,width=" + std::to_string(w) + ",height=" + std::to_string(h),
                         "!", "fakesink"},
                        env_, (dir_ / "consumer.log").string());
    }

    // A moving client: compositors send frames only on damage.
    void start_moving_client() {
        Env cenv = env_;
        cenv["WAYLAND_DISPLAY"] = "wayland-mutter";
        client_.start({*which("weston-simple-shm")}, cenv, (dir_ / "client.log").string());
    }

    fs::path dir_;
    std::optional<PrivateBus> bus_;
    Env env_;
    Background pipewire_, wireplumber_, mutter_, consumer_, client_;
    SessionVars vars_;
};

// The whole life of a virtual monitor with the primary switch on: it
// appears in the requested size, becomes the only and primary logical
// monitor, streams frames of a moving client, and goes away when the
// keep-alive guard is dropped.
TEST_F(LiveMutter, VirtualMonitorBecomesPrimaryStreamsAndGoesAwayOnDrop) {
    vars_.set("STREVALIX_MUTTER_VIRTUAL_PRIMARY", " Yes ");
    Logs logs;
    const auto before = read_display_state(env_);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->monitors.size(), 1u);
    const std::string physical = before->monitors[0].connector;

    MutterDisplay display;
    EXPECT_EQ(display.name(), "mutter");
    const strevalix::Mode mode{1600, 900, 60};
    auto out = display.create(mode);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->mode, mode);
    EXPECT_FALSE(out->keepalive.empty());
    EXPECT_FALSE(static_cast<bool>(out->remote_fd));
    EXPECT_TRUE(logs.wait_for("Mutter virtual monitor ready", 1s).has_value());
    const auto ready = logs.wait_for("Mutter virtual monitor ready", 0ms);
    ASSERT_TRUE(ready);
    EXPECT_NE(ready->find("node_id=" + std::to_string(out->node_id)), std::string::npos) << *ready;
    EXPECT_NE(ready->find("w=1600"), std::string::npos) << *ready;
    EXPECT_NE(ready->find("h=900"), std::string::npos) << *ready;

    start_consumer(out->node_id, mode.width, mode.height);

    // The primary step finds the new monitor once the consumer has sized it.
    const auto primary = logs.wait_for("mutter: virtual output set as the primary monitor", 15s);
    ASSERT_TRUE(primary) << "no primary switch; log lines:\n"
                         << [&] {
                                std::string all;
                                for (const auto& l : logs.lines()) all += l;
                                return all;
                            }();

    std::string virtual_connector;
    std::optional<SeenState> state;
    ASSERT_TRUE(eventually(
        [&] {
            state = read_display_state(env_);
            if (!state) return false;
            for (const auto& m : state->monitors)
                if (m.connector != physical) virtual_connector = m.connector;
            return !virtual_connector.empty() && state->logical.size() == 1;
        },
        10s))
        << "the layout never showed the virtual monitor alone";
    const SeenMonitor* vm = state->find(virtual_connector);
    ASSERT_NE(vm, nullptr);
    ASSERT_TRUE(vm->current.has_value());
    EXPECT_EQ(*vm->current, std::make_pair(1600, 900));
    ASSERT_EQ(state->logical.size(), 1u);
    EXPECT_TRUE(state->logical[0].primary);
    EXPECT_EQ(state->logical[0].x, 0);
    EXPECT_EQ(state->logical[0].y, 0);
    EXPECT_EQ(state->logical[0].connectors, std::vector<std::string>{virtual_connector});

    // Frames of a moving client on the (only) monitor reach the consumer.
    start_moving_client();
    const auto consumed = consumer_.wait_for(30s);
    ASSERT_TRUE(consumed.has_value()) << "no 30 frames within 30 s from node " << out->node_id;
    EXPECT_EQ(*consumed, 0) << "consumer failed; see " << (dir_ / "consumer.log").string();

    // Dropping the guard stops the session; the monitor goes away.
    out->keepalive.reset();
    EXPECT_TRUE(eventually(
        [&] {
            auto s = read_display_state(env_);
            return s && !s->find(virtual_connector);
        },
        5s))
        << virtual_connector << " still present after the guard was dropped";
}

// Without the primary switch the layout is left alone: the new monitor
// joins the desktop next to the existing one.
TEST_F(LiveMutter, WithoutPrimarySwitchTheLayoutIsLeftAlone) {
    vars_.set("STREVALIX_MUTTER_VIRTUAL_PRIMARY", "2");
    Logs logs;
    MutterDisplay display;
    auto out = display.create({1024, 768, 60});
    ASSERT_TRUE(out) << out.error().message();
    start_consumer(out->node_id, 1024, 768);
    std::optional<SeenState> state;
    ASSERT_TRUE(eventually(
        [&] {
            state = read_display_state(env_);
            return state && state->monitors.size() == 2;
        },
        10s));
    EXPECT_EQ(state->logical.size(), 2u);
    std::this_thread::sleep_for(1s);
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.find("primary monitor"), std::string::npos) << l;
        EXPECT_EQ(l.find("leaving displays"), std::string::npos) << l;
    }
    out->keepalive.reset();
    EXPECT_TRUE(eventually(
        [&] {
            auto s = read_display_state(env_);
            return s && s->monitors.size() == 1;
        },
        5s));
}

}  // namespace
