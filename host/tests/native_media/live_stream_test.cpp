// The stream loop against the harness's real sway 1.10 and its ScreenCast
// portal: a virtual output of the client's size, its PipeWire capture, the
// platform's NVENC code with libx265 behind the encoder seam, the real send
// thread, and the media datagrams over UDP on 127.0.0.1 into the client's
// media session, whose frames FFmpeg's own decoder decodes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "moving_windows.hpp"
#include "stream_support.hpp"
#include "strevalix1/stream_loop.hpp"
#include "support.hpp"
#include "sway_desktop.hpp"
#include "util/async_queue.hpp"

// libx265 keeps allocations of its own for the life of the process (the
// test's environment already names the harness's, so the suppression is
// built in).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

using namespace std::chrono_literals;
namespace s1 = strevalix_host::strevalix1;
namespace vd = strevalix_host::vdisplay;
namespace chan = strevalix_host::chan;

// Two UDP sockets on 127.0.0.1 connected to each other.
std::pair<int, int> udp_pair() {
    auto bound = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };
    const int a = bound(), b = bound();
    auto connect_to = [](int fd, int peer) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        EXPECT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    };
    connect_to(a, b);
    connect_to(b, a);
    return {a, b};
}

class StreamSwayLive : public ::testing::Test {
  protected:
    void SetUp() override {
        desk_ = sxtest::load_desktop_env();
        if (!desk_.available()) GTEST_SKIP() << desk_.skip_reason;
        for (const auto& name : sxtest::kSwayClientVars) vars_.set(name, desk_.get(name));
    }

    sxtest::DesktopEnv desk_;
    vdtest::SessionVars vars_;
};

TEST_F(StreamSwayLive, ClientDecodesItsOutputAndFollowsAModeSwitch) {
    sxtest::RecordingSeam seam{sxtest::always("libx265", mediatest::x265_444_options())};
    sxtest::LogCapture logs;
    const auto [host_fd, client_fd] = udp_pair();
    auto host_session =
        strevalix::Session::create(mediatest::media_config(strevalix::Role::Host),
                                   std::make_unique<strevalix::UdpTransport>(host_fd));
    auto client = strevalix::Session::create(mediatest::media_config(strevalix::Role::Client),
                                             std::make_unique<strevalix::UdpTransport>(client_fd));
    ASSERT_TRUE(host_session && client);

    auto modes = chan::unbounded<strevalix::Mode>();
    auto keys = chan::unbounded<s1::KeyframeRequest>();
    auto probes = chan::bounded<strevalix::ProbeRequest>(s1::kProbeRequestQueue);
    auto results = strevalix_host::async_queue::make<strevalix::ProbeResult>();
    auto stop = std::make_shared<std::atomic<bool>>(false);

    s1::VirtualStreamStart s;
    s.session = std::move(*host_session);
    s.modes = std::move(modes.receiver);
    s.keyframes = std::move(keys.receiver);
    s.probe_requests = std::move(probes.receiver);
    s.probe_results = std::move(results.sender);
    s.client_label = "live client";
    s.stop = stop;
    s.fec = std::make_shared<std::atomic<std::uint8_t>>(10);
    s.mode = {640, 360, 30};
    s.seconds = 90;  // a backstop: the client stops the stream once it has seen enough
    s.bitrate_kbps = 4000;
    s.yuv444 = true;  // the 4:4:4 path is the one libx265 takes
    s.compositor = vd::Compositor::Wlroots;

    auto hooks = s1::StreamHooks::platform();
    hooks.pipeline.open_encoder = mediatest::nvenc_through_seam().open_encoder;
    hooks.pipeline.zero_copy_is_vaapi = [] { return false; };
    hooks.compositor_forced = true;  // the harness's sway, whatever else runs here
    hooks.watch_session = [] { return false; };

    // A moving window kept in view on the virtual output (and on the one a
    // mode switch may replace it with), so that its picture changes.
    sxtest::MovingWindows moving(desk_, sxtest::ServedOutputs::new_outputs());

    // The client: reads its socket while the stream runs, asks for a new
    // mode once 30 frames have come with the moving window in view, and
    // stops the session once 40 frames have come with it in view after the
    // request (a loaded machine may take seconds to show the window).
    std::mutex mu;
    std::vector<strevalix::ReassembledFrame> frames;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        const auto give_up = std::chrono::steady_clock::now() + 90s;
        std::size_t asked_at = 0, moving_before = 0, moving_after = 0;
        while (reading.load() && std::chrono::steady_clock::now() < give_up) {
            auto f = (*client)->poll_frame();
            if (!f) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            std::lock_guard lock(mu);
            frames.push_back(std::move(*f));
            if (moving.in_view()) ++(asked_at == 0 ? moving_before : moving_after);
            if (asked_at == 0 && moving_before == 30) {
                (void)modes.sender.send({480, 270, 30});
                asked_at = frames.size();
            }
            if (asked_at != 0 && moving_after >= 40) stop->store(true);
        }
    });
    auto r = s1::virtual_stream(std::move(s), std::move(hooks));
    std::this_thread::sleep_for(200ms);  // the last datagrams in flight on the socket
    reading.store(false);
    reader.join();
    ASSERT_TRUE(r) << r.error().message();

    std::lock_guard lock(mu);
    ASSERT_GE(frames.size(), 10u);
    const auto decoded = mediatest::decode_frames(frames);
    ASSERT_EQ(decoded.size(), frames.size());
    // The first mode, then (after the switch) the new one, never back.
    std::size_t first_new = decoded.size();
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i].width == 480) {
            first_new = i;
            break;
        }
    }
    ASSERT_LT(first_new, decoded.size())
        << "no frame of the new mode arrived; the moving window: " << moving.report()
        << "; the switch: " << [&] {
               std::string seen;
               for (const auto& l : logs.lines()) {
                   if (l.find("mode") != std::string::npos) seen += "\n  " + l;
               }
               return seen;
           }();
    EXPECT_GE(first_new, 30u);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const bool new_mode = i >= first_new;
        EXPECT_EQ(decoded[i].width, new_mode ? 480 : 640) << i;
        EXPECT_EQ(decoded[i].height, new_mode ? 270 : 360) << i;
    }
    EXPECT_TRUE(decoded[0].key);
    EXPECT_TRUE(decoded[first_new].key) << "the new encoder starts with a keyframe";
    // The moving window changes the picture over time. The changes are
    // counted within each mode, and one of them must show them.
    std::set<std::uint64_t> before, after;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        (i < first_new ? before : after).insert(decoded[i].luma_hash);
    }
    EXPECT_GT(std::max(before.size(), after.size()), 3u)
        << before.size() << " pictures before the switch, " << after.size() << " after";
    EXPECT_TRUE(logs.saw("rebuilding pipeline for mode switch"));
    EXPECT_FALSE(logs.saw("mode-switch rebuild failed"));
    EXPECT_TRUE(logs.saw("strevalix/1 virtual stream complete"));
}

}  // namespace
