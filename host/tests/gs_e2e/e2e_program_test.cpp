// `strevalix-host serve --gamestream`, the program itself (the test build's,
// or the one STREVALIX_TEST_HOST_BIN names), in this test's private network
// namespace against the same client: no stand-ins, so on a machine with no
// GPU or PipeWire its streams end with the encoder's or the capture's
// error, and the host must go on serving.
#include "e2e_fixture.hpp"

namespace {

using namespace gse2e_test;
using namespace std::chrono_literals;

class GsProgramEndToEnd : public GsEndToEnd {
  protected:
    void SetUp() override {
        auto env = sxtest::current_env();
        env["STREVALIX_CONFIG_DIR"] = cfg().string();
        env["HOME"] = (cfg() / "home").string();
        env["NO_COLOR"] = "1";
        env["STREVALIX_VIDEO_SOURCE"] = "synthetic";
        for (const char* name : {"STREVALIX_LOG", "STREVALIX_MGMT_TOKEN", "STREVALIX_ENCODER",
                                 "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            env.erase(name);
        }
        host = std::make_unique<sxtest::HostProcess>(
            std::vector<std::string>{sxtest::host_program(STREVALIX_HOST_BIN), "serve",
                                     "--gamestream", "--mgmt-token", gse2e::kMgmtToken},
            env, tmp.path() / "host.log");
        await_host();
    }
};

TEST_F(GsProgramEndToEnd, PairsLaunchesAndPlaysAndServesOn) {
    ASSERT_NO_FATAL_FAILURE(pair());
    const auto info = client->fetch("/serverinfo?uniqueid=e2e", true);
    EXPECT_NE(info.body.find("<PairStatus>1</PairStatus>"), std::string::npos) << info.body;
    const auto apps = client->fetch("/applist?uniqueid=e2e", true);
    EXPECT_NE(apps.body.find("<App>"), std::string::npos) << apps.body;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(setup(true));
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200) << host->log();
    ASSERT_TRUE(host->wait_for("RTSP PLAY — starting video stream")) << host->log();
    // The video stream runs, or ends with its encoder's error where there is
    // no GPU; either way the host answers.
    gse2e::UdpClient video(47998, video_ping);
    gather(video, [&](const std::vector<gse2e::Bytes>& got) {
        return got.size() >= 10 || host->log().find("video stream stopped") != std::string::npos;
    });
    EXPECT_EQ(mgmt("GET", "/status").code, "200") << host->log();
    const auto cancel = client->fetch("/cancel?uniqueid=e2e", true);
    EXPECT_EQ(cancel.http_status, 200) << host->log();
    EXPECT_NE(cancel.body.find("<cancel>1</cancel>"), std::string::npos) << cancel.body;
    EXPECT_EQ(host->wait_exit(0ms), std::nullopt) << host->log();
}

}  // namespace
