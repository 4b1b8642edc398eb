// What the Mutter back-end must do against a real Mutter, whichever Mutter
// runs it (Debian 12's own, started by the test, or the desktop harness's
// newer one). Each scenario takes the running session's description.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "vdisplay/linux/mutter.hpp"

namespace mtest {

// A running Mutter the host-side test can reach.
struct RealMutter {
    Env env;                      // bus, runtime dir (PipeWire) of the session
    std::string wayland_display;  // name or absolute path of Mutter's socket
    fs::path log_dir;             // where the test's own helpers write their output
};

// Starts and stops the helpers of one scenario (by PID).
class Helpers {
  public:
    explicit Helpers(const RealMutter& m) : m_(m) {}
    ~Helpers() {
        client.stop();
        consumer.stop();
    }

    // A consumer asking for the virtual monitor's size (Mutter sizes the
    // monitor after the consumer's caps) that exits 0 after 30 frames.
    void start_consumer(std::uint32_t node, unsigned w, unsigned h) {
        consumer.start({*which("gst-launch-1.0"), "-q", "pipewiresrc",
                        "path=" + std::to_string(node), "num-buffers=30", "!",
                        "video/x-raw,width=" + std::to_string(w) + ",height=" + std::to_string(h),
                        "!", "fakesink"},
                       m_.env, (m_.log_dir / "consumer.log").string());
    }

    // A moving client: compositors send frames only on damage.
    void start_moving_client() {
        Env cenv = m_.env;
        cenv["WAYLAND_DISPLAY"] = m_.wayland_display;
        client.start({*which("weston-simple-shm")}, cenv, (m_.log_dir / "client.log").string());
    }

    Background consumer, client;

  private:
    const RealMutter& m_;
};

inline std::optional<std::string> missing_tool() {
    for (const char* tool : {"busctl", "gst-launch-1.0", "weston-simple-shm"}) {
        if (!which(tool)) return std::string(tool);
    }
    return std::nullopt;
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l;
    return all;
}

// With the primary switch on: the monitor appears in the requested size,
// becomes the only and primary logical monitor, streams frames of a moving
// client, and goes away when the keep-alive guard is dropped.
inline void primary_monitor_streams_and_goes_away(const RealMutter& m, SessionVars& vars) {
    using strevalix_host::vdisplay::MutterDisplay;
    vars.set("STREVALIX_MUTTER_VIRTUAL_PRIMARY", " Yes ");
    Logs logs;
    Helpers h(m);
    const auto before = read_display_state(m.env);
    ASSERT_TRUE(before);
    std::vector<std::string> old;
    for (const auto& mon : before->monitors) old.push_back(mon.connector);

    MutterDisplay display;
    EXPECT_EQ(display.name(), "mutter");
    const strevalix::Mode mode{1600, 900, 60};
    auto out = display.create(mode);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->mode, mode);
    EXPECT_FALSE(out->keepalive.empty());
    EXPECT_FALSE(static_cast<bool>(out->remote_fd));
    const auto ready = logs.wait_for("Mutter virtual monitor ready", 1s);
    ASSERT_TRUE(ready);
    EXPECT_NE(ready->find("node_id=" + std::to_string(out->node_id)), std::string::npos) << *ready;
    EXPECT_NE(ready->find("w=1600"), std::string::npos) << *ready;
    EXPECT_NE(ready->find("h=900"), std::string::npos) << *ready;

    h.start_consumer(out->node_id, mode.width, mode.height);

    // The primary step finds the new monitor once the consumer has sized it.
    const auto primary = logs.wait_for("mutter: virtual output set as the primary monitor", 15s);
    ASSERT_TRUE(primary) << "no primary switch; log lines:\n" << joined(logs.lines());

    std::string virtual_connector;
    std::optional<SeenState> state;
    ASSERT_TRUE(eventually(
        [&] {
            state = read_display_state(m.env);
            if (!state) return false;
            for (const auto& mon : state->monitors)
                if (std::find(old.begin(), old.end(), mon.connector) == old.end())
                    virtual_connector = mon.connector;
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
    h.start_moving_client();
    const auto consumed = h.consumer.wait_for(30s);
    ASSERT_TRUE(consumed.has_value()) << "no 30 frames within 30 s from node " << out->node_id;
    EXPECT_EQ(*consumed, 0) << "consumer failed; see " << (m.log_dir / "consumer.log").string();

    // Dropping the guard stops the session; the monitor goes away.
    out->keepalive.reset();
    EXPECT_TRUE(eventually(
        [&] {
            auto s = read_display_state(m.env);
            return s && !s->find(virtual_connector);
        },
        5s))
        << virtual_connector << " still present after the guard was dropped";
}

// Without the primary switch the layout is left alone: the new monitor
// joins the desktop beside the existing ones.
inline void layout_left_alone_without_primary_switch(const RealMutter& m, SessionVars& vars) {
    using strevalix_host::vdisplay::MutterDisplay;
    vars.set("STREVALIX_MUTTER_VIRTUAL_PRIMARY", "2");
    Logs logs;
    Helpers h(m);
    const auto before = read_display_state(m.env);
    ASSERT_TRUE(before);
    MutterDisplay display;
    auto out = display.create({1024, 768, 60});
    ASSERT_TRUE(out) << out.error().message();
    h.start_consumer(out->node_id, 1024, 768);
    std::optional<SeenState> state;
    ASSERT_TRUE(eventually(
        [&] {
            state = read_display_state(m.env);
            return state && state->monitors.size() == before->monitors.size() + 1;
        },
        10s));
    EXPECT_EQ(state->logical.size(), before->logical.size() + 1);
    std::this_thread::sleep_for(1s);
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.find("primary monitor"), std::string::npos) << l;
        EXPECT_EQ(l.find("leaving displays"), std::string::npos) << l;
    }
    out->keepalive.reset();
    EXPECT_TRUE(eventually(
        [&] {
            auto s = read_display_state(m.env);
            return s && s->monitors.size() == before->monitors.size();
        },
        5s));
}

}  // namespace mtest
