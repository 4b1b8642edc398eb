// `serve --gamestream` with its default source against the harness's sway:
// the stream's virtual output has the negotiated size and the launched
// title starts in the session; a management stop
// mid-stream ends both stream threads and removes the output; SIGTERM
// mid-stream exits 0 with the output gone.
#include "e2e_fixture.hpp"
#include "sway_desktop.hpp"

#include <fstream>

namespace {

using namespace gse2e_test;
using namespace std::chrono_literals;
using gse2e::Bytes;

class GsEndToEndSway : public GsEndToEnd {
  protected:
    void SetUp() override {
        desk = sxtest::load_desktop_env();
        if (!desk.available()) GTEST_SKIP() << desk.skip_reason;
        std::map<std::string, std::string> env = {{"STREVALIX_VIDEO_SOURCE", ""},
                                                  {"STREVALIX_COMPOSITOR", "sway"}};
        for (const auto& name : sxtest::kSwayClientVars) env[name] = desk.get(name);
        before = sxtest::sway_outputs(desk);
        // A title that leaves a marker file when it is started. It names sway:
        // the stream would otherwise take the first live session it finds,
        // and the harness may run KWin and Mutter beside sway.
        std::filesystem::create_directories(cfg());
        std::ofstream(cfg() / "apps.json")
            << R"([{"id":5,"title":"Marker","compositor":"sway","cmd":"touch )" +
                   marker().string() + R"("}])";
        start(env);
    }

    // PLAY, frames from the output, and the output the stream added.
    std::string stream_and_find_output() {
        std::string body = kAnnounce;
        body.replace(body.find("bitStreamFormat:0"), 17, "bitStreamFormat:2");
        setup(true, body);
        EXPECT_EQ(rtsp("PLAY", kBase).status, 200);
        gse2e::UdpClient video(47998);
        const auto got = gather(
            video, [](const std::vector<Bytes>& got) { return frames_of(got).size() >= 3; }, 60s);
        EXPECT_GE(frames_of(got).size(), 3u) << host->log();
        const auto added = sxtest::added_outputs(before, sxtest::sway_outputs(desk));
        EXPECT_EQ(added.size(), 1u) << host->log();
        if (added.size() != 1) return "";
        EXPECT_EQ(sxtest::sway_outputs(desk).at(added.front()), (sxtest::OutputSize{640, 360}));
        return added.front();
    }

    std::filesystem::path marker() const { return tmp.path() / "title-started"; }

    sxtest::DesktopEnv desk;
    std::map<std::string, sxtest::OutputSize> before;
};

TEST_F(GsEndToEndSway, ManagementStopThenSigtermRemoveTheVirtualOutput) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch(5));
    const auto first = stream_and_find_output();
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(sxtest::wait_until([&] { return std::filesystem::exists(marker()); }, 10s, 50ms))
        << "the launched title did not start\n"
        << host->log();
    EXPECT_EQ(mgmt("DELETE", "/session").code, "204");
    EXPECT_TRUE(sxtest::wait_until(
        [&] {
            const auto log = host->log();
            return count_of(log, "video stream stopped") == 1 &&
                   count_of(log, "audio stream stopped") == 1;
        },
        15s, 50ms))
        << host->log();
    EXPECT_TRUE(
        sxtest::wait_until([&] { return !sxtest::sway_outputs(desk).contains(first); }, 10s, 100ms))
        << first << " outlived the stream\n"
        << host->log();

    ASSERT_NO_FATAL_FAILURE(launch());
    const auto second = stream_and_find_output();
    ASSERT_FALSE(second.empty());
    host->signal(SIGTERM);
    ASSERT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->log();
    EXPECT_FALSE(sxtest::sway_outputs(desk).contains(second)) << second << " is still plugged\n"
                                                              << host->log();
    EXPECT_EQ(count_of(host->log(), "video stream stopped"), 2u) << host->log();
}

}  // namespace
