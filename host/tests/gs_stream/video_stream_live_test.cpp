// The default video source against the harness's sway: a virtual display at
// the client's size whose frames reach the client, with the app's title
// launched into the session, and the output gone after the stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "../encode/encode_support.hpp"
#include "encode/open_video.hpp"
#include "gamestream/video_stream/video_stream.hpp"
#include "log_capture.hpp"
#include "media_ping.hpp"
#include "moving_windows.hpp"
#include "support.hpp"
#include "sway_desktop.hpp"
#include "udp_pair.hpp"

using namespace strevalix_host;
using namespace strevalix_host::gamestream;
using namespace std::chrono_literals;

TEST(GsStreamSwayLive, DefaultSourceIsAVirtualDisplayWithTheTitle) {
    auto desk = sxtest::load_desktop_env();
    if (!desk.available()) GTEST_SKIP() << desk.skip_reason;
    vdtest::SessionVars vars;
    for (const auto& name : sxtest::kSwayClientVars) vars.set(name, desk.get(name));
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    sxtest::LogCapture logs;
    const auto marker =
        std::filesystem::temp_directory_path() / fmt::format("gs-title-{}", ::getpid());
    std::filesystem::remove(marker);
    const auto before = sxtest::sway_outputs(desk);
    // The stream's frames start with its output's first picture: a moving
    // window on the new output gives it one however late the capture starts.
    sxtest::MovingWindows moving(desk, sxtest::ServedOutputs::new_outputs());

    auto app = std::make_shared<AppState>();
    app->video_running = true;
    StreamConfig cfg;
    cfg.width = 640;
    cfg.height = 360;
    cfg.fps = 30;
    cfg.packet_size = 1024;
    cfg.bitrate_kbps = 5000;
    cfg.codec = ApiCodec::Av1;
    StreamApp title{"Marker", std::nullopt, "touch " + marker.string(),
                    vdisplay::Compositor::Wlroots};
    auto seams = stream::StreamSeams::platform();
    seams.loop.open_encoder = [](const VideoRequest& r) {
        return open_video_for(r, "nvenc", false);
    };
    stream::start_with(
        {app, cfg, boost::asio::ip::make_address("127.0.0.1"), title, 0, sxtest::kPingPayload},
        seams);

    sxtest::UdpReceiver client;
    std::vector<sxtest::Datagram> got;
    for (int i = 0; i < 600 && got.size() < 2000; ++i) {
        sxtest::send_to_port(client.fd(), stream::kVideoPort,
                             sxtest::ping_datagram(static_cast<std::uint32_t>(i + 1)));
        auto more = client.drain(50ms, 500);
        got.insert(got.end(), more.begin(), more.end());
    }
    const auto during = sxtest::sway_outputs(desk);
    app->video_running = false;
    ASSERT_TRUE(stream::wait_idle(20s));
    ASSERT_GE(got.size(), 2000u) << "no frames from the virtual display";
    // The first data packet's prefix: a whole rawvideo frame of the client's size.
    const auto& first = got.front().bytes;
    const std::uint32_t data = (first[28] | first[29] << 8 | first[30] << 16 |
                                static_cast<std::uint32_t>(first[31]) << 24) >>
                               22;
    EXPECT_GT(data, 0u);
    EXPECT_EQ(sxtest::added_outputs(before, during).size(), 1u) << [&] {
        // What sway listed, and what the stream said of its source and client.
        std::string why = "before:";
        for (const auto& [name, size] : before) why += " " + name;
        why += "\nduring:";
        for (const auto& [name, size] : during) why += " " + name;
        for (const auto& line : logs.lines()) {
            for (const char* word : {"output", "source", "capture", "pings", "rebuild"}) {
                if (line.find(word) != std::string::npos) {
                    why += "\n" + line;
                    break;
                }
            }
        }
        return why;
    }();
    for (const auto& [name, size] : during) {
        if (!before.contains(name)) {
            EXPECT_EQ(size, (sxtest::OutputSize{640, 360}));
        }
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(logs.count("video source: virtual display (native client resolution) "
                         "compositor=Wlroots app=\"Marker\" w=640 h=360"),
              1u);
    EXPECT_EQ(logs.count("video stream failed"), 0u);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(sxtest::added_outputs(before, sxtest::sway_outputs(desk)).empty());
    std::filesystem::remove(marker);
}
