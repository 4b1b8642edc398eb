#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "../encode/encode_support.hpp"
#include "encode/open_video.hpp"
#include "gamestream/state/launch_end.hpp"
#include "gamestream/state/stream_flags.hpp"
#include "gamestream/video_stream/video_stream.hpp"
#include "log_capture.hpp"
#include "media_ping.hpp"
#include "process.hpp"
#include "udp_counters.hpp"
#include "udp_pair.hpp"

using namespace strevalix_host;
using namespace strevalix_host::gamestream;
using namespace std::chrono_literals;
namespace asio_ip = boost::asio::ip;

namespace {

// A ping of the launch, as the client library sends one every 500 ms.
void ping(int fd, std::uint16_t port) {
    static std::atomic<std::uint32_t> seq{0};
    sxtest::send_to_port(fd, port, sxtest::ping_datagram(++seq));
}

StreamConfig config() {
    StreamConfig c;
    c.width = 64;
    c.height = 32;
    c.fps = 60;
    c.packet_size = 1024;
    c.bitrate_kbps = 5000;
    c.codec = ApiCodec::Av1;
    c.min_fec = 2;
    return c;
}

stream::StreamSeams raw_seams() {
    auto s = stream::StreamSeams::platform();
    s.loop.open_encoder = [](const VideoRequest& r) { return open_video_for(r, "nvenc", false); };
    return s;
}

const auto kClient = asio_ip::make_address("127.0.0.1");

stream::StreamArgs args(std::shared_ptr<AppState> app, StreamConfig cfg = config()) {
    return {std::move(app), cfg, kClient, std::nullopt, 0, sxtest::kPingPayload};
}

std::shared_ptr<AppState> running_app() {
    auto app = std::make_shared<AppState>();
    app->video_running = true;
    return app;
}

std::uint32_t frame_of(const sxtest::Datagram& d) {
    return d.bytes[20] | d.bytes[21] << 8 | d.bytes[22] << 16 |
           static_cast<std::uint32_t>(d.bytes[23]) << 24;
}

// An encoder whose destruction, the moment between the loop's end and the
// thread's end, waits for the test.
class HeldEncoder : public Encoder {
  public:
    HeldEncoder(std::unique_ptr<Encoder> inner, std::promise<void>& ending,
                std::shared_future<void> release)
        : inner_(std::move(inner)), ending_(ending), release_(std::move(release)) {}
    ~HeldEncoder() override {
        ending_.set_value();
        release_.wait();
    }
    Result<void> submit(const capture::CapturedFrame& frame) override {
        return inner_->submit(frame);
    }
    std::uint32_t caps() const override { return inner_->caps(); }
    void request_keyframe() override { inner_->request_keyframe(); }
    Result<std::optional<EncodedFrame>> poll() override { return inner_->poll(); }
    Result<void> flush() override { return inner_->flush(); }

  private:
    std::unique_ptr<Encoder> inner_;
    std::promise<void>& ending_;
    std::shared_future<void> release_;
};

}  // namespace

TEST(VideoStreamThread, OddWidthFailsBeforeTheBind) {
    sxtest::LogCapture logs;
    auto app = running_app();
    auto cfg = config();
    cfg.width = 641;
    stream::run(args(app, cfg), raw_seams());
    EXPECT_FALSE(app->video_running);
    EXPECT_EQ(logs.count("video stream failed error=client-requested video mode: "), 1u);
    EXPECT_EQ(logs.count("video: awaiting client ping"), 0u);
    EXPECT_EQ(logs.count("video stream stopped"), 1u);
}

// A stream's seams hold its input route: the stream counts as ended only
// once they are gone, so nothing it held outlives wait_idle.
TEST(VideoStreamThread, WaitIdleReturnsOnlyOnceTheSeamsAreGone) {
    sxtest::LogCapture logs;
    auto app = running_app();
    auto cfg = config();
    cfg.width = 641;  // ends at once
    auto released = std::make_shared<std::atomic<bool>>(false);
    struct SlowRelease {
        std::shared_ptr<std::atomic<bool>> released;
        ~SlowRelease() {
            std::this_thread::sleep_for(300ms);
            released->store(true);
        }
    };
    auto held = std::make_shared<SlowRelease>(released);
    auto seams = raw_seams();
    seams.loop.rebuild_source = [held, open = seams.loop.rebuild_source](const SourceRecipe& r) {
        return open(r);
    };
    held.reset();
    stream::start_with(args(app, cfg), std::move(seams));
    ASSERT_TRUE(
        sxtest::wait_until([&] { return logs.count("video stream stopped") == 1; }, 10s, 10ms));
    ASSERT_TRUE(stream::wait_idle(10s));
    EXPECT_TRUE(*released) << "the stream counted as ended while its seams were still held";
}

TEST(VideoStreamThread, NoPingFailsAfterTenSecondsAndClearsTheFlag) {
    sxtest::LogCapture logs;
    auto app = running_app();
    stream::run(args(app), raw_seams());
    EXPECT_FALSE(app->video_running);
    EXPECT_EQ(logs.count("video: awaiting client ping to learn endpoint port=47998"), 1u);
    EXPECT_EQ(logs.count("video stream failed error=video: no client ping within 10s: Connection "
                         "timed out"),
              1u);
}

// TEARDOWN clears the flag and PLAY sets it again at once: the new stream
// takes the port over from the old one and streams; the old one ends
// without clearing the new stream's flag.
TEST(VideoStreamThread, PlayRightAfterTeardownStreams) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    sxtest::LogCapture logs;
    auto app = running_app();
    sxtest::UdpReceiver client;
    stream::start_with(args(app), raw_seams());
    std::vector<sxtest::Datagram> first;
    for (int i = 0; i < 100 && first.size() < 20; ++i) {
        ping(client.fd(), stream::kVideoPort);
        auto more = client.drain(50ms, 20);
        first.insert(first.end(), more.begin(), more.end());
    }
    ASSERT_GE(first.size(), 20u);
    EXPECT_EQ(frame_of(first.front()), 1u);

    app->video_running = false;  // TEARDOWN
    app->video_running = true;   // PLAY
    stream::start_with(args(app), raw_seams());
    std::vector<sxtest::Datagram> second;
    bool restarted = false;
    for (int i = 0; i < 200 && !restarted; ++i) {
        ping(client.fd(), stream::kVideoPort);
        for (const auto& d : client.drain(30ms, 64)) restarted = restarted || frame_of(d) == 1;
    }
    EXPECT_TRUE(restarted) << "no packets of the new stream";
    EXPECT_TRUE(app->video_running);
    app->video_running = false;
    EXPECT_TRUE(stream::wait_idle(5s));
    EXPECT_EQ(logs.count("video stream stopped"), 2u);
    EXPECT_EQ(logs.count("video stream failed"), 0u);
    EXPECT_EQ(logs.count("video source: synthetic test pattern"), 1u);
    EXPECT_EQ(logs.count("video source: reusing capturer"), 1u);
}

// TEARDOWN, then PLAY raises the flag again before its stream's thread
// exists: the old stream, stopped by the flag, leaves the raised flag to the
// next one.
TEST(VideoStreamThread, AStoppedStreamLeavesTheNextPlaysFlagAlone) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    auto app = running_app();
    std::promise<void> ending, release;
    auto ended = ending.get_future();
    auto seams = raw_seams();
    seams.loop.open_encoder = [&, go = release.get_future().share()](
                                  const VideoRequest& r) -> Result<std::unique_ptr<Encoder>> {
        auto opened = open_video_for(r, "nvenc", false);
        if (!opened) return opened;
        return std::unique_ptr<Encoder>(new HeldEncoder(std::move(*opened), ending, go));
    };
    sxtest::UdpReceiver client;
    stream::start_with(args(app), seams);
    std::size_t got = 0;
    for (int i = 0; i < 100 && got < 5; ++i) {
        ping(client.fd(), stream::kVideoPort);
        got += client.drain(50ms, 20).size();
    }
    ASSERT_GE(got, 5u);
    app->video_running = false;  // TEARDOWN
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    app->video_running = true;  // PLAY, its stream not started yet
    release.set_value();
    ASSERT_TRUE(stream::wait_idle(10s));
    EXPECT_TRUE(app->video_running) << "the old stream cleared the flag of the next";
    app->video_running = false;
}

// TEARDOWN, then PLAY while the old stream is still ending, its capturer not
// yet handed back: the new stream hears the client at once but opens its
// source only once the old one has handed the capturer back, and reuses it.
TEST(VideoStreamThread, AReplacingStreamReusesTheCapturerTheOldOneHandsBack) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    sxtest::LogCapture logs;
    {
        // What earlier streams kept: the first stream here opens its own.
        auto& kept = stream::kept_video_capturer();
        std::lock_guard lock(kept.mutex);
        kept.value.reset();
    }
    auto app = running_app();
    std::promise<void> ending, release;
    // Released on every way out, so that no thread waits for ever.
    struct Release {
        std::promise<void>& p;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) p.set_value();
        }
        ~Release() { now(); }
    } releaser{release};
    auto ended = ending.get_future();
    auto seams = raw_seams();
    seams.loop.open_encoder = [&, go = release.get_future().share()](
                                  const VideoRequest& r) -> Result<std::unique_ptr<Encoder>> {
        auto opened = open_video_for(r, "nvenc", false);
        if (!opened) return opened;
        return std::unique_ptr<Encoder>(new HeldEncoder(std::move(*opened), ending, go));
    };
    sxtest::UdpReceiver client;
    stream::start_with(args(app), seams);
    std::size_t got = 0;
    for (int i = 0; i < 100 && got < 5; ++i) {
        ping(client.fd(), stream::kVideoPort);
        got += client.drain(50ms, 20).size();
    }
    ASSERT_GE(got, 5u);
    app->video_running = false;  // TEARDOWN
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    app->video_running = true;  // PLAY
    stream::start_with(args(app), raw_seams());
    ASSERT_TRUE(sxtest::wait_until(
        [&] {
            ping(client.fd(), stream::kVideoPort);
            return logs.count("video: client endpoint learned") == 2;
        },
        10s, 50ms));
    // Time to open a source, were it not waiting.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logs.count("video source:"), 1u) << "opened beside the old stream's";
    releaser.now();
    bool restarted = false;
    for (int i = 0; i < 200 && !restarted; ++i) {
        ping(client.fd(), stream::kVideoPort);
        for (const auto& d : client.drain(30ms, 64)) restarted = restarted || frame_of(d) == 1;
    }
    EXPECT_TRUE(restarted) << "no packets of the new stream";
    app->video_running = false;
    EXPECT_TRUE(stream::wait_idle(10s));
    EXPECT_EQ(logs.count("video source: synthetic test pattern"), 1u);
    EXPECT_EQ(logs.count("video source: reusing capturer"), 1u);
    EXPECT_EQ(logs.count("video stream failed"), 0u);
}

// Pings from `pinger` until `rx` receives video; false when none comes.
bool streams_to(const sxtest::UdpReceiver& pinger, sxtest::UdpReceiver& rx) {
    for (int i = 0; i < 200; ++i) {
        ping(pinger.fd(), stream::kVideoPort);
        if (!rx.drain(50ms, 8).empty()) return true;
    }
    return false;
}

// Datagrams from the client's address without the launch's payload, and the
// payload from another address, move nothing; a ping of the launch from a
// new port moves the stream there; a closed client port ends nothing.
TEST(VideoStreamThread, OnlyAProvenPingMovesTheStreamAndAClosedPortEndsNothing) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    sxtest::LogCapture logs;
    auto app = running_app();
    stream::start_with(args(app), raw_seams());
    sxtest::UdpReceiver first, forger, stranger("127.0.0.2");
    ASSERT_TRUE(streams_to(first, first)) << "no video";
    for (const auto& forged : sxtest::forged_pings())
        sxtest::send_to_port(forger.fd(), stream::kVideoPort, forged.bytes);
    sxtest::send_to_port(stranger.fd(), stream::kVideoPort, sxtest::ping_datagram(99));
    ASSERT_FALSE(first.drain(2s, 8).empty()) << "the forged pings stopped the video";
    auto second = std::make_unique<sxtest::UdpReceiver>();
    // Read after the forged datagrams: what they could have moved went
    // before the video reached the second port.
    ASSERT_TRUE(streams_to(*second, *second)) << "a proven ping did not move the stream";
    EXPECT_TRUE(forger.drain(0ms).empty());
    EXPECT_TRUE(stranger.drain(0ms).empty());
    first.drain(0ms);
    ASSERT_GE(second->drain(2s, 16).size(), 16u);
    EXPECT_TRUE(first.drain(0ms).empty()) << "the old endpoint still gets video";
    EXPECT_EQ(logs.count("video: client endpoint moved"), 1u);

    const auto closed_at = sxtest::udp_counter("NoPorts");
    second.reset();  // the client's port closes: ICMP port-unreachable
    // Twenty packets later, sent to the closed port, well within the pings'
    // deadline.
    ASSERT_TRUE(sxtest::wait_until([&] { return sxtest::udp_counter("NoPorts") >= closed_at + 20; },
                                   10s, 5ms));
    sxtest::UdpReceiver third;
    EXPECT_TRUE(streams_to(third, third)) << "the stream ended at the closed port";
    EXPECT_TRUE(app->video_running);
    EXPECT_EQ(logs.count("video: client unreachable"), 0u);
    app->video_running = false;
    EXPECT_TRUE(stream::wait_idle(10s));
    EXPECT_EQ(logs.count("video stream failed"), 0u);
}

// A client that stops pinging, cleanly or not, has its stream ended once the
// deadline passes: the flag goes down with it, and a PLAY after streams at
// once from frame 1.
TEST(VideoStreamThread, EndsOnceTheClientsPingsStop) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    sxtest::LogCapture logs;
    auto app = std::make_shared<AppState>();
    auto first = raise_video(*app);
    ASSERT_TRUE(first);
    auto first_args = args(app);
    first_args.generation = *first;
    stream::start_with(std::move(first_args), raw_seams());
    {
        sxtest::UdpReceiver client;
        ASSERT_TRUE(streams_to(client, client)) << "no video";
    }
    ASSERT_TRUE(sxtest::wait_until([&] { return !app->video_running.load(); }, 30s, 20ms));
    EXPECT_EQ(logs.count("video: client pings stopped — stopping stream"), 1u);
    ASSERT_TRUE(stream::wait_idle(10s));

    auto second = raise_video(*app);
    ASSERT_TRUE(second);
    auto second_args = args(app);
    second_args.generation = *second;
    stream::start_with(std::move(second_args), raw_seams());
    sxtest::UdpReceiver client;
    bool restarted = false;
    for (int i = 0; i < 200 && !restarted; ++i) {
        ping(client.fd(), stream::kVideoPort);
        for (const auto& d : client.drain(30ms, 64)) restarted = restarted || frame_of(d) == 1;
    }
    EXPECT_TRUE(restarted) << "no packets of the new stream";
    app->video_running = false;
    EXPECT_TRUE(stream::wait_idle(10s));
    EXPECT_EQ(logs.count("video stream failed"), 0u);
}

// TEARDOWN and PLAY at once while the old stream's sender is in a send that
// fails: the old sender's failure does not lower the flag of the stream the
// new PLAY started, which streams on.
TEST(VideoStreamThread, SendErrorOfTheOldStreamLeavesTheNewStreamRunning) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    sxtest::LogCapture logs;
    auto app = std::make_shared<AppState>();
    std::atomic<bool> armed{false};
    std::promise<void> entered, release;
    auto old_seams = raw_seams();
    old_seams.loop.send_fault = [&, go = release.get_future().share()]() -> std::optional<int> {
        if (!armed.exchange(false)) return std::nullopt;
        entered.set_value();
        // Bounded, so that a test that fails before the release cannot
        // leave the old sender waiting for ever.
        (void)go.wait_for(30s);
        return EIO;
    };
    auto first = raise_video(*app);
    ASSERT_TRUE(first);
    auto old_args = args(app);
    old_args.generation = *first;
    stream::start_with(std::move(old_args), old_seams);
    sxtest::UdpReceiver client;
    ASSERT_TRUE(streams_to(client, client)) << "no video";

    armed = true;
    // Pinged meanwhile, so that however slow the machine the stream runs
    // until its sender is in the send.
    auto in_send = entered.get_future();
    ASSERT_TRUE(sxtest::wait_until(
        [&] {
            ping(client.fd(), stream::kVideoPort);
            return in_send.wait_for(0s) == std::future_status::ready;
        },
        10s, 50ms));
    app->video_running = false;       // TEARDOWN
    auto second = raise_video(*app);  // PLAY
    ASSERT_TRUE(second);
    auto new_args = args(app);
    new_args.generation = *second;
    stream::start_with(std::move(new_args), raw_seams());
    release.set_value();  // the old sender's send fails now

    // The old sender says why it stopped on its own thread, which may come
    // after the old stream's end.
    ASSERT_TRUE(sxtest::wait_until(
        [&] {
            return logs.count("video stream stopped") == 1 &&
                   logs.count(
                       "video: client unreachable — stopping stream "
                       "error=Input/output error") == 1;
        },
        10s, 20ms))
        << "stopped " << logs.count("video stream stopped") << ", unreachable "
        << logs.count("video: client unreachable");
    // The new stream sends nothing before the client pings it again.
    client.drain(100ms);
    bool restarted = false;
    for (int i = 0; i < 200 && !restarted; ++i) {
        ping(client.fd(), stream::kVideoPort);
        for (const auto& d : client.drain(30ms, 64)) restarted = restarted || frame_of(d) == 1;
    }
    EXPECT_TRUE(restarted) << "no packets of the new stream";
    EXPECT_TRUE(app->video_running) << "the old stream lowered the new stream's flag";
    app->video_running = false;
    EXPECT_TRUE(stream::wait_idle(10s));
    EXPECT_EQ(logs.count("video stream stopped"), 2u);
}

// A launch or resume replaces a stream whose client has left and whose
// pings have not yet lapsed: the stream its PLAY starts learns the endpoint
// from the client's first ping, sent once after PLAY, while the old stream
// still holds the port; the old one ends and leaves the new one running.
TEST(VideoStreamThread, AStreamReplacingARunningOneHearsTheFirstPing) {
    struct Case {
        const char* name;
        const char* client;
        PingPayload payload;
    } const cases[] = {
        {"the client resumes",
         "127.0.0.1",
         {'r', 'e', 's', 'u', 'm', 'e', 'd', '0', '1', '2', '3', '4', '5', '6', '7', '8'}},
        {"a second client",
         "127.0.0.2",
         {'s', 'e', 'c', 'o', 'n', 'd', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
        sxtest::LogCapture logs;
        auto app = std::make_shared<AppState>();
        auto old_generation = raise_video(*app);
        ASSERT_TRUE(old_generation);
        auto old_args = args(app);
        old_args.generation = *old_generation;
        stream::start_with(std::move(old_args), raw_seams());
        {
            sxtest::UdpReceiver left;
            ASSERT_TRUE(streams_to(left, left)) << "no video";
        }
        const PingCheck check{asio_ip::make_address(c.client), c.payload};
        stop_streams(*app);                                             // the launch or resume
        ASSERT_TRUE(app->media_ports.set_up(MediaKind::video, check));  // SETUP
        auto generation = raise_video(*app);                            // PLAY
        ASSERT_TRUE(generation);
        auto lease = app->media_ports.lease(MediaKind::video, check);
        ASSERT_TRUE(lease) << lease.error().message();
        stream::start_with(
            {app, config(), check.client, std::nullopt, *generation, c.payload, std::move(*lease)},
            raw_seams());
        sxtest::UdpReceiver client(c.client);
        const std::string_view payload(c.payload.data(), c.payload.size());
        sxtest::send_to_port(client.fd(), stream::kVideoPort, sxtest::ping_datagram(payload, 1));
        const auto got = client.drain(10s, 8);
        ASSERT_FALSE(got.empty()) << "the first ping went unheard";
        EXPECT_EQ(frame_of(got.front()), 1u);
        // The old stream ends; the new one, pinged on, runs on.
        std::uint32_t seq = 1;
        ASSERT_TRUE(sxtest::wait_until(
            [&] {
                sxtest::send_to_port(client.fd(), stream::kVideoPort,
                                     sxtest::ping_datagram(payload, ++seq));
                return logs.count("video stream stopped") != 0;
            },
            10s, 50ms));
        EXPECT_EQ(logs.count("video stream stopped"), 1u);
        EXPECT_TRUE(app->video_running);
        app->video_running = false;
        EXPECT_TRUE(stream::wait_idle(10s));
        EXPECT_EQ(logs.count("video stream failed"), 0u);
    }
}

TEST(VideoStreamTitle, LibraryIdBeatsCommandAndGamescopeLaunchesNothing) {
    struct Case {
        const char* name;
        StreamApp app;
        vdisplay::Compositor compositor;
        std::vector<std::string> want;
    } cases[] = {
        {"library id",
         {"T", "lib-1", "cmd", std::nullopt},
         vdisplay::Compositor::Wlroots,
         {"library lib-1"}},
        {"command",
         {"T", std::nullopt, "run me", std::nullopt},
         vdisplay::Compositor::Kwin,
         {"command run me"}},
        {"blank command",
         {"T", std::nullopt, "   ", std::nullopt},
         vdisplay::Compositor::Mutter,
         {}},
        {"gamescope", {"T", "lib-1", "cmd", std::nullopt}, vdisplay::Compositor::Gamescope, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sxtest::LogCapture logs;
        std::vector<std::string> calls;
        stream::StreamSeams seams;
        seams.launch_library = [&](std::string_view id) -> Result<void> {
            calls.push_back("library " + std::string(id));
            return err(Error("no such title").context("launch library title"));
        };
        seams.launch_command = [&](std::string_view cmd) -> Result<void> {
            calls.push_back("command " + std::string(cmd));
            return {};
        };
        stream::launch_title(c.app, c.compositor, seams);
        EXPECT_EQ(calls, c.want);
        EXPECT_EQ(logs.count("gamestream: could not launch library title library_id=lib-1 "
                             "error=launch library title"),
                  c.want.size() == 1 && c.want[0].starts_with("library") ? 1u : 0u);
    }
}

TEST(VideoStreamSource, ChoiceByExactValue) {
    const std::pair<std::optional<std::string>, SourceKind> cases[] = {
        {std::nullopt, SourceKind::Virtual}, {"virtual", SourceKind::Virtual},
        {"Virtual", SourceKind::Synthetic},  {"portal", SourceKind::Portal},
        {" portal", SourceKind::Synthetic},  {"synthetic", SourceKind::Synthetic},
        {"", SourceKind::Synthetic},
    };
    for (const auto& [value, want] : cases)
        EXPECT_EQ(source_kind(value), want) << value.value_or("(unset)");
}
