// The GameStream stream threads of a stopping host: once the stop has begun,
// a PLAY that races it starts nothing and leaves its running flag cleared.
// The input routes of the streams: the control channel follows the newest.
#include <atomic>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "gamestream/serve/gamestream_planes.hpp"
#include "gamestream/state/stream_flags.hpp"
#include "log_capture.hpp"

namespace {

using namespace strevalix_host;
using boost::asio::ip::make_address;

TEST(StreamThreads, AStoppingHostStartsNoMoreStreams) {
    auto app = std::make_shared<AppState>();
    std::atomic<int> opened{0};
    gamestream::GameStreamHooks hooks;
    hooks.audio.open_capture = [&](std::uint32_t) -> Result<std::unique_ptr<audio::AudioCapturer>> {
        ++opened;
        return err(Error("no capture in this test"));
    };
    gamestream::stream::StreamSeams video;
    video.loop.open_encoder = [&](const VideoRequest&) -> Result<std::unique_ptr<Encoder>> {
        ++opened;
        return err(Error("no encoder in this test"));
    };
    hooks.video = std::move(video);
    auto threads = std::make_shared<gamestream::StreamThreads>(std::move(hooks));
    const auto starters = gamestream::StreamThreads::starters(threads);

    sxtest::LogCapture logs;
    EXPECT_TRUE(threads->stop(*app, nullptr, std::chrono::steady_clock::now()));
    // What PLAY does: raise the flag, then call the starter.
    const auto video_generation = raise_video(*app);
    ASSERT_TRUE(video_generation);
    starters.video(rtsp::VideoStart{app, StreamConfig{}, 1, std::nullopt, make_address("127.0.0.1"),
                                    *video_generation});
    const auto audio_generation = raise_audio(*app);
    ASSERT_TRUE(audio_generation);
    starters.audio(rtsp::AudioStart{
        app, {}, 0, make_address("127.0.0.1"), AudioParams{}, {}, *audio_generation});

    EXPECT_FALSE(app->video_running.load());
    EXPECT_FALSE(app->audio_running.load());
    EXPECT_TRUE(gamestream::stream::wait_idle(std::chrono::milliseconds(0)));
    EXPECT_EQ(opened.load(), 0);
    EXPECT_EQ(logs.count("stream starting"), 0U);
}

// An older stream still running keeps its route to itself; once the newest
// stream has ended, input leads nowhere rather than back to the older one.
TEST(StreamRoutes, TheNewestStreamsRouteIsCurrentUntilItEnds) {
    gamestream::StreamRoutes routes;
    EXPECT_EQ(routes.current()->eis_relay(), std::nullopt) << "no stream yet";
    auto older = routes.begin();
    older->set_eis_relay("/run/older-ei");
    auto newer = routes.begin();
    EXPECT_EQ(routes.current(), newer);
    EXPECT_EQ(routes.current()->eis_relay(), std::nullopt) << "the newest output is not up yet";
    newer->set_eis_relay("/run/newer-ei");
    EXPECT_EQ(routes.current()->eis_relay(), std::filesystem::path("/run/newer-ei"));
    newer.reset();
    EXPECT_EQ(routes.current()->eis_relay(), std::nullopt);
    EXPECT_EQ(older->eis_relay(), std::filesystem::path("/run/older-ei"));
}

}  // namespace
