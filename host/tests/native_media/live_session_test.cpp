// A whole virtual-source session through the native host in this process,
// against a compositor of the desktop harness (LIVE_COMPOSITOR, sway or
// Mutter): our QUIC client negotiates,
// punches the data plane and receives the stream of a virtual output the
// host made at its size; the platform's NVENC code encodes with libx265
// behind the encoder seam (chosen by STREVALIX_ENCODER=nvenc, and asked for
// 4:4:4, the chroma libx265 takes);
// FFmpeg's own decoder decodes what arrived. A Reconfigure mid-stream
// switches the mode; the session ends at its deadline with close code 0
// and the virtual output is gone afterwards.
//
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client.hpp"
#include "config.hpp"
#include "desktop_harness.hpp"
#include "env_guard.hpp"
#include "live_desktop.hpp"
#include "log_capture.hpp"
#include "native_pairing/native_pairing.hpp"
#include "output_workers_end.hpp"
#include "stats_recorder/stats_recorder.hpp"
#include "stream_support.hpp"
#include "strevalix/messages.hpp"
#include "strevalix1/host.hpp"
#include "support.hpp"

// libx265 keeps allocations of its own for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

// The process-wide settings are read from the environment on first use:
// the compositor word and the encoder word go in before any test runs.
const bool kWordsSet = [] {
    ::setenv("STREVALIX_COMPOSITOR", LIVE_COMPOSITOR, 1);
    ::setenv("STREVALIX_ENCODER", "nvenc", 1);
    return true;
}();

using namespace std::chrono_literals;
using namespace strevalix_host;
namespace s1 = strevalix_host::strevalix1;
namespace sx = strevalix;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string all_lines(sxtest::LogCapture& logs) {
    std::string all;
    for (const auto& l : logs.lines()) all += l;
    return all;
}

// The native host on 127.0.0.1 with an ephemeral port, serving
// virtual-source sessions without pairing, until the test closes it.
class LiveHost {
  public:
    explicit LiveHost(std::uint32_t seconds) {
        env_.set("STREVALIX_CONFIG_DIR", cfg_.path().string());
        Strevalix1Options options;
        options.port = 0;
        options.source = Strevalix1Source::Virtual;
        options.seconds = seconds;
        options.pairing_required = false;
        pairing_ = native_pairing::NativePairing::load_with(cfg_.path() / "strevalix1-paired.json",
                                                            "4321", true);
        auto recorder = stats_recorder::StatsRecorder::create(cfg_.path() / "captures");
        runtime_ = std::make_unique<Runtime>(Runtime::Options{"live-host", 2, "live-host-blk", 4});
        s1::ServeHooks hooks;
        hooks.art_warmer = false;
        hooks.timings.clean_end_grace = 200ms;
        hooks.timings.punch_wait = 10s;
        auto n = s1::NegotiationSettings::from_host(options);
        // libx265 takes the 4:4:4 pictures of the NVENC path.
        n.host_wants_444 = true;
        n.can_encode_444 = [] { return true; };
        n.uhid = cfg_.path() / "no-uhid";
        n.hid_devices = cfg_.path() / "no-hid";
        hooks.negotiation = n;
        std::promise<std::uint16_t> port;
        hooks.listening = [&](std::uint16_t p, std::function<void()> close) {
            close_ = std::move(close);
            port.set_value(p);
        };
        done_ = boost::asio::co_spawn(
            runtime_->executor(),
            s1::serve(options, pairing_, recorder, *runtime_, std::move(hooks)),
            boost::asio::use_future);
        auto f = port.get_future();
        if (f.wait_for(30s) != std::future_status::ready) std::abort();
        port_ = f.get();
        fingerprint_ =
            sx::quic::fingerprint_of_pem(read_file(cfg_.path() / "cert.pem")).value_or("");
    }
    ~LiveHost() {
        if (close_) close_();
        if (done_.valid() && done_.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "serve did not return after its endpoint closed";
        }
        runtime_->stop();
    }

    sxtest::NativeClient client() { return sxtest::NativeClient(port_, fingerprint_); }

  private:
    sxtest::EnvGuard env_;
    sxtest::TempDir cfg_;
    std::shared_ptr<native_pairing::NativePairing> pairing_;
    std::unique_ptr<Runtime> runtime_;
    std::future<Result<void>> done_;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
    std::function<void()> close_;
};

// The client's end of the data plane: a UDP socket on 127.0.0.1 that
// punches towards the host's media port and feeds a client media session.
class DataPlane {
  public:
    DataPlane() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~DataPlane() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

    // Punches and hands the socket to a media session of the Welcome.
    std::unique_ptr<sx::Session> open(const sx::Welcome& w) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(w.udp_port);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::send(fd_, "SXpunch1", 8, 0), 8);
        auto s = sx::Session::create(w.to_config(sx::Role::Client),
                                     std::make_unique<sx::UdpTransport>(fd_));
        fd_ = -1;
        return s ? std::move(*s) : nullptr;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// LIVE_SUITE names the compositor's variant of the test.
TEST(LIVE_SUITE, ClientWatchesItsVirtualOutputThroughAModeSwitch) {
    auto desk = sxtest::load_desktop_env();
    if (!desk.available()) GTEST_SKIP() << desk.skip_reason;
    ASSERT_TRUE(kWordsSet);
    ASSERT_EQ(CFG->compositor, std::optional<std::string>(LIVE_COMPOSITOR));
    ASSERT_EQ(CFG->encoder, "nvenc");
    auto desktop = livedesk::open_desktop(desk, LIVE_COMPOSITOR);
    auto& live = *desktop;
    if (auto why = live.missing()) GTEST_SKIP() << "skipped: " << *why;
    vdtest::SessionVars vars;
    live.export_session(vars);

    sxtest::RecordingSeam seam{sxtest::always("libx265", mediatest::x265_444_options())};
    sxtest::LogCapture logs;
    const auto outputs_before = live.outputs_before();

    // Long enough for a loaded machine encoding a frame a second to reach
    // the switch and send frames of the new mode.
    LiveHost host(30);
    auto client = host.client();
    auto conn = client.connect(std::nullopt);
    ASSERT_TRUE(conn);
    sx::Hello hello;
    hello.mode = {640, 360, 30};
    hello.device_name = "live client";
    hello.bitrate_kbps = 4000;
    hello.video_caps = sx::kVideoCaps444;
    sx::quic::Stream control;
    auto welcome = client.hello(conn, hello, control);
    ASSERT_TRUE(welcome.has_value()) << "no Welcome";
    EXPECT_EQ(welcome->mode, hello.mode);
    EXPECT_EQ(welcome->chroma_format, 3);
    DataPlane plane;
    ASSERT_TRUE(client.start(control, plane.port()));
    auto media = plane.open(*welcome);
    ASSERT_TRUE(media);

    // Reads until the host closes the session: a moving window goes on the
    // new output once the first frame is in, and a Reconfigure goes out
    // once 10 frames have come (a loaded machine may encode only a few
    // frames a second).
    std::vector<sx::ReassembledFrame> frames;
    std::optional<sx::ReconfigureReply> reply;
    std::size_t asked_at = 0;
    const sx::Mode next_mode{480, 270, 30};
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (!conn->is_closed() && std::chrono::steady_clock::now() < give_up) {
        auto f = media->poll_frame();
        if (!f) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        frames.push_back(std::move(*f));
        if (frames.size() == 1) live.show_moving_client();
        if (frames.size() == 10) {
            const auto body = sx::Reconfigure{next_mode}.encode();
            ASSERT_TRUE(client.write_msg(control, std::span<const std::uint8_t>(body)));
            if (auto b = client.read_msg(control)) {
                if (auto r = sx::ReconfigureReply::decode(*b)) reply = *r;
            }
            asked_at = frames.size();
        }
    }
    const std::string closed = client.wait_closed(conn);
    while (auto f = media->poll_frame()) frames.push_back(std::move(*f));
    live.stop_moving_clients();

    EXPECT_EQ(closed, "closed by peer: application error 0 \"done\"") << all_lines(logs);
    ASSERT_NE(asked_at, 0u) << "only " << frames.size() << " frames arrived";
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (sx::ReconfigureReply{true, next_mode}));
    // The virtual output went with the session.
    EXPECT_TRUE(livedesk::eventually([&] { return live.outputs() == outputs_before; }))
        << "the session's virtual output is still there";

    // Every frame decodes; the first mode, then (after the switch) the new
    // one, each starting with a keyframe.
    const auto decoded = mediatest::decode_frames(frames);
    ASSERT_EQ(decoded.size(), frames.size());
    std::size_t first_new = decoded.size();
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i].width == static_cast<int>(next_mode.width)) {
            first_new = i;
            break;
        }
    }
    ASSERT_LT(first_new, decoded.size()) << "no frame of the new mode arrived";
    EXPECT_GE(first_new, asked_at);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const sx::Mode want = i >= first_new ? next_mode : hello.mode;
        EXPECT_EQ(decoded[i].width, static_cast<int>(want.width)) << i;
        EXPECT_EQ(decoded[i].height, static_cast<int>(want.height)) << i;
    }
    EXPECT_TRUE(decoded[0].key);
    EXPECT_TRUE(decoded[first_new].key);
    // The moving window changes the picture over time.
    std::set<std::uint64_t> pictures;
    for (const auto& d : decoded) pictures.insert(d.luma_hash);
    EXPECT_GT(pictures.size(), 3u);

    // The encoder was opened through the NVENC code for each mode.
    ASSERT_GE(seam.opens.size(), 2u);
    EXPECT_EQ(seam.opens.front().width, 640);
    EXPECT_EQ(seam.opens.back().width, 480);
    EXPECT_TRUE(logs.saw("rebuilding pipeline for mode switch"));
    EXPECT_TRUE(logs.saw("strevalix/1 virtual stream complete"));
}

}  // namespace
