// Keyboard input of a GameStream client and of a native session that each
// stream a gamescope of their own: scripted EIS servers stand in for the
// gamescopes, with the relay files their wrappers write. The GameStream side
// is the real control server fed by a libenet client and the real stream
// thread started as PLAY starts it (a synthetic picture and a stand-in
// encoder in place of the GPU); the native side sends through its session's
// route as its data plane does.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "capture/synthetic.hpp"
#include "client_messages.hpp"
#include "client_sealer.hpp"
#include "eis_standin.hpp"
#include "enet_client.hpp"
#include "env_guard.hpp"
#include "gamestream/serve/gamestream_planes.hpp"
#include "gamestream/state/stream_ping.hpp"
#include "log_capture.hpp"
#include "util/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;
using namespace strevalix_host;
using control_test::kCC;
using eistest::StandInGamescope;
using strevalix::InputEvent;
namespace fs = std::filesystem;

// A stand-in for the GPU encoder: one small access unit per picture.
class CountingEncoder : public Encoder {
  public:
    Result<void> submit(const capture::CapturedFrame&) override {
        pending_ = true;
        return {};
    }
    void request_keyframe() override { keyframe_ = true; }
    Result<std::optional<EncodedFrame>> poll() override {
        if (!pending_) return std::optional<EncodedFrame>();
        pending_ = false;
        EncodedFrame f;
        f.data = {0, 0, 0, 1, 0x65, static_cast<std::uint8_t>(count_++)};
        f.keyframe = std::exchange(keyframe_, false);
        return std::optional<EncodedFrame>(std::move(f));
    }
    Result<void> flush() override { return {}; }

  private:
    bool pending_ = false;
    bool keyframe_ = true;
    std::uint8_t count_ = 0;
};

// The GameStream stream's gamescope: made when the stream opens its source.
struct StreamGamescope {
    std::mutex mu;
    std::condition_variable made;
    std::unique_ptr<StandInGamescope> gamescope;

    StandInGamescope* wait(std::chrono::seconds limit) {
        std::unique_lock lock(mu);
        made.wait_for(lock, limit, [this] { return gamescope != nullptr; });
        return gamescope.get();
    }
};

StreamConfig small_stream() {
    StreamConfig c;
    c.width = 64;
    c.height = 32;
    c.fps = 30;
    c.packet_size = 1024;
    c.bitrate_kbps = 1000;
    c.codec = ApiCodec::Av1;
    c.min_fec = 2;
    return c;
}

enum class First { Native, GameStream };

const gamestream::PingPayload kPingPayload = {'0', '1', '2', '3', '4', '5', '6', '7',
                                              '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

class StreamInputRoutes : public ::testing::TestWithParam<First> {
  protected:
    void SetUp() override {
        vars_.set("XDG_RUNTIME_DIR", dir_.path().string());
        vars_.set("STREVALIX_INPUT_BACKEND", "gamescope");
        static const int enet_ready = enet_initialize();
        ASSERT_EQ(enet_ready, 0);
        streams_ = std::make_shared<gamestream::StreamThreads>(hooks());
        control::ControlOptions options;  // no input: the server's own injector service
        options.pad_device = "/nonexistent/uinput";
        auto thread = control::spawn(app_, gamestream::routed_through(options, *streams_));
        ASSERT_TRUE(thread) << thread.error().message();
        control_.emplace(std::move(*thread));
        std::lock_guard lock(app_->launch_session.mutex);
        app_->launch_session.value = control_test::test_launch();
        app_->launch_session.value->ping_payload = kPingPayload;
    }
    void TearDown() override {
        app_->video_running.store(false);
        EXPECT_TRUE(gamestream::stream::wait_idle(10s));
        if (!control_) return;
        control_->request_stop();
        EXPECT_TRUE(control_->wait_for(5s));
    }

    gamestream::GameStreamHooks hooks() {
        gamestream::stream::StreamSeams video;
        video.loop.open_encoder = [](const VideoRequest&) -> Result<std::unique_ptr<Encoder>> {
            return std::unique_ptr<Encoder>(std::make_unique<CountingEncoder>());
        };
        video.loop.rebuild_source =
            [made = made_, dir = dir_.path()](
                const gamestream::SourceRecipe& r) -> Result<gamestream::VirtualSource> {
            auto capturer = capture::FastSyntheticCapturer::create(r.config.width, r.config.height);
            if (!capturer) return err(std::move(capturer.error()));
            std::lock_guard lock(made->mu);
            made->gamescope = std::make_unique<StandInGamescope>(dir, "gamestream");
            made->made.notify_all();
            return gamestream::VirtualSource{std::move(*capturer), vdisplay::Compositor::Gamescope,
                                             made->gamescope->relay()};
        };
        gamestream::GameStreamHooks h;
        h.video = std::move(video);
        return h;
    }

    // What PLAY does, then the client's ping, until the stream's source is
    // open and its output takes the stream's input.
    StandInGamescope* play() {
        app_->video_running.store(true);
        gamestream::StreamThreads::starters(streams_).video(
            rtsp::VideoStart{app_, small_stream(), 1, std::nullopt,
                             boost::asio::ip::make_address("127.0.0.1"), 0, kPingPayload});
        // The launch's ping payload, then a big-endian sequence number.
        std::array<std::uint8_t, gamestream::kPingLen> ping{};
        std::copy(kPingPayload.begin(), kPingPayload.end(), ping.begin());
        ping.back() = 1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(gamestream::stream::kVideoPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            ::sendto(client_video_.get(), ping.data(), ping.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
            auto* gamescope = made_->wait(0s);
            if (gamescope && streams_->routes()->current()->eis_relay() == gamescope->relay()) {
                return gamescope;
            }
            std::this_thread::sleep_for(20ms);
        }
        return nullptr;
    }

    sxtest::TempDir dir_;
    sxtest::EnvGuard vars_;
    sxtest::LogCapture log_;
    std::shared_ptr<AppState> app_ = std::make_shared<AppState>();
    // The client's video socket: the stream sends to it until the end.
    UniqueFd client_video_{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    std::shared_ptr<StreamGamescope> made_ = std::make_shared<StreamGamescope>();
    std::shared_ptr<gamestream::StreamThreads> streams_;
    std::optional<control::ControlThread> control_;
};

TEST_P(StreamInputRoutes, EachClientsKeysReachItsOwnGamescopeOnly) {
    control_test::EnetClient client;
    ASSERT_TRUE(client.await(ENET_EVENT_TYPE_CONNECT));
    // Typed before the client's stream has an output: played nowhere.
    client.seal_send(control_test::key(true, 0x43), kCC);
    ASSERT_TRUE(client.settle());

    // The native host's own injector service, and its session's route.
    const auto native_service = inject::InjectorService::start();
    const auto native_route = std::make_shared<inject::InputRoute>();
    const auto native_input = native_service.sender().for_route(native_route);
    std::unique_ptr<StandInGamescope> native;
    StandInGamescope* streamed = nullptr;
    const auto make_native = [&] {
        native = std::make_unique<StandInGamescope>(dir_.path(), "native");
        native_route->set_eis_relay(native->relay());
    };
    if (GetParam() == First::Native) make_native();
    streamed = play();
    ASSERT_NE(streamed, nullptr) << "the stream never opened its source";
    if (GetParam() == First::GameStream) make_native();

    // Each side's first event opens its injector on the gamescope it is
    // routed to.
    ASSERT_TRUE(native_input.send({InputEvent::MouseMove, 0, 1, 1, 0}).has_value());
    ASSERT_TRUE(native->serve(log_, 0)) << "the native session's input never reached its output";
    client.seal_send(control_test::move_by(1, 1), kCC);
    ASSERT_TRUE(streamed->serve(log_, 1)) << "the stream's input never reached its output";

    ASSERT_TRUE(native_input.send({InputEvent::KeyDown, 0x42, 0, 0, 0}).has_value());
    client.seal_send(control_test::key(true, 0x41), kCC);
    ASSERT_TRUE(client.settle());
    EXPECT_EQ(native->keys_pressed(), (std::vector<std::uint32_t>{48}));    // B
    EXPECT_EQ(streamed->keys_pressed(), (std::vector<std::uint32_t>{30}));  // A, never C
    EXPECT_FALSE(native->knocked_within(0ms)) << "another injector connected to the native output";
    EXPECT_FALSE(streamed->knocked_within(0ms)) << "another injector connected to the stream's";

    // Once the stream has ended, its client's keys go nowhere again.
    app_->video_running.store(false);
    ASSERT_TRUE(gamestream::stream::wait_idle(10s));
    client.seal_send(control_test::key(true, 0x44), kCC);
    ASSERT_TRUE(client.settle());
    EXPECT_EQ(streamed->keys_pressed(), std::vector<std::uint32_t>{});
    EXPECT_EQ(native->keys_pressed(), std::vector<std::uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(CreationOrders, StreamInputRoutes,
                         ::testing::Values(First::Native, First::GameStream),
                         [](const ::testing::TestParamInfo<First>& i) {
                             return i.param == First::Native ? "NativeOutputFirst"
                                                             : "GameStreamOutputFirst";
                         });

}  // namespace
