// What the Mutter back-end must do against a real Mutter, whichever Mutter
// runs it (Debian 12's own, started by the test, or the desktop harness's
// newer one). Each scenario takes the running session's description.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/linux/portal_setup.hpp"
#include "desktop.hpp"
#include "output_workers_end.hpp"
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

// A virtual output captured through our capture module (Mutter's
// RecordVirtual stream, no remote descriptor, the session's own PipeWire
// daemon): Mutter sizes the monitor from the negotiated format, so both the
// monitor and the frames have the requested mode's size (not Mutter's own
// default), and the picture changes once a moving client draws on it.
inline void virtual_output_is_captured(const RealMutter& m, SessionVars& vars) {
    using strevalix_host::vdisplay::MutterDisplay;
    namespace capture = strevalix_host::capture;
    // The only monitor, so the client opens on it.
    vars.set("STREVALIX_MUTTER_VIRTUAL_PRIMARY", "1");
    Helpers h(m);
    const auto before = read_display_state(m.env);
    ASSERT_TRUE(before);
    auto out = MutterDisplay().create({800, 600, 30});
    ASSERT_TRUE(out) << out.error().message();
    auto cap = capture::capture_virtual_output(std::move(*out), false);
    ASSERT_TRUE(cap) << cap.error().message();
    (*cap)->set_active(true);
    auto first = (*cap)->next_frame();
    ASSERT_TRUE(first) << first.error().message();

    std::optional<std::pair<int, int>> size;
    ASSERT_TRUE(eventually(
        [&] {
            auto state = read_display_state(m.env);
            if (!state) return false;
            for (const auto& mon : state->monitors) {
                if (!before->find(mon.connector) && mon.current) size = mon.current;
            }
            return size.has_value();
        },
        10s))
        << "Mutter never listed the virtual monitor";
    EXPECT_EQ(*size, std::make_pair(800, 600)) << "the monitor is not in the requested mode";
    EXPECT_EQ(std::make_pair(int(first->width), int(first->height)), std::make_pair(800, 600));
    const auto* bytes = first->cpu();
    ASSERT_NE(bytes, nullptr) << "not a CPU frame";
    ASSERT_EQ(bytes->size(), std::size_t{first->width} * first->height * 4);
    const std::vector<std::uint8_t> still(bytes->data(), bytes->data() + bytes->size());

    h.start_moving_client();
    bool changed = false;
    std::size_t frames = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!changed && std::chrono::steady_clock::now() < until) {
        auto f = (*cap)->next_frame();
        if (!f) continue;  // no damage within the wait: ask again
        ++frames;
        ASSERT_EQ(f->width, first->width);
        ASSERT_EQ(f->height, first->height);
        const auto* b = f->cpu();
        ASSERT_NE(b, nullptr);
        changed = !std::equal(still.begin(), still.end(), b->data(), b->data() + b->size());
    }
    EXPECT_TRUE(changed) << "the picture never changed over " << frames << " frames";
}

}  // namespace mtest
