// The native host in this process on the loopback address, as the tests of
// the host drive it with the test client.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client.hpp"
#include "env_guard.hpp"
#include "native_pairing/native_pairing.hpp"
#include "stats_recorder/stats_recorder.hpp"
#include "strevalix1/data_plane.hpp"
#include "strevalix1/host.hpp"

namespace s1test {

using namespace strevalix_host;
using namespace std::chrono_literals;
using sxtest::NativeClient;
namespace s1 = strevalix_host::strevalix1;
namespace sx = strevalix;

// What the client's connection reports once the host has closed it after
// a clean end and after a failed stream.
inline const std::string kClosedDone = "closed by peer: application error 0 \"done\"";
inline const std::string kClosedError = "closed by peer: application error 1 \"error\"";

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for a condition with a generous limit.
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

struct HostSetup {
    Strevalix1Options options;
    s1::Timings timings;
    std::optional<std::filesystem::path> store;  // default: a file in the config dir
    bool host_wants_10bit = false;
    std::optional<s1::MicOps> mic;          // default: the platform's virtual source
    std::optional<s1::StreamHooks> stream;  // default: the platform's operations
    // Changes the negotiation settings after the defaults above are in.
    std::function<void(s1::NegotiationSettings&)> adjust_negotiation;
    // The host's QUIC transport settings (default: the endpoint's own).
    std::shared_ptr<const sx::quic::TransportConfig> transport;
    // Starts the sessions' input threads (default: the host's own start).
    std::function<Result<NamedThread>(s1::InputThreadStart)> input_thread;
    // The budget of the log for the lines of unproven peers (default: the
    // host's own).
    std::shared_ptr<PeerLog> peer_log;
};

class RunningHost {
  public:
    explicit RunningHost(HostSetup setup) {
        env_.set("STREVALIX_CONFIG_DIR", cfg_.path().string());
        env_.unset("STREVALIX_TEST_FEEDBACK");
        env_.unset("STREVALIX_FEC_PCT");
        setup.options.port = 0;
        pairing_ = native_pairing::NativePairing::load_with(
            setup.store.value_or(cfg_.path() / "strevalix1-paired.json"), "4321", true);
        recorder_ = stats_recorder::StatsRecorder::create(cfg_.path() / "captures");
        runtime_ = std::make_unique<Runtime>(Runtime::Options{"test-host", 2, "test-host-blk", 4});
        s1::ServeHooks hooks;
        hooks.timings = setup.timings;
        hooks.art_warmer = false;
        hooks.mic = setup.mic;
        hooks.stream = std::move(setup.stream);
        hooks.injector = inject::InputSender(injected_.sender);
        s1::NegotiationSettings n;
        n.host_wants_10bit = setup.host_wants_10bit;
        n.source = setup.options.source;
        n.frames = setup.options.frames;
        n.uhid = cfg_.path() / "no-uhid";
        n.hid_devices = cfg_.path() / "no-hid";
        if (setup.adjust_negotiation) setup.adjust_negotiation(n);
        hooks.negotiation = n;
        hooks.transport = setup.transport;
        hooks.input_thread = std::move(setup.input_thread);
        hooks.peer_log = std::move(setup.peer_log);
        std::promise<std::uint16_t> port;
        hooks.listening = [&](std::uint16_t p, std::function<void()> close) {
            close_ = std::move(close);
            port.set_value(p);
        };
        done_ = boost::asio::co_spawn(
            runtime_->executor(),
            s1::serve(setup.options, pairing_, recorder_, *runtime_, std::move(hooks)),
            boost::asio::use_future);
        auto f = port.get_future();
        if (f.wait_for(30s) != std::future_status::ready) std::abort();
        port_ = f.get();
        auto fp = sx::quic::fingerprint_of_pem(read_file(cfg_.path() / "cert.pem"));
        fingerprint_ = fp.value_or("");
    }
    ~RunningHost() {
        // Closing the endpoint ends serve once its sessions are over.
        if (close_) close_();
        if (done_.valid() && done_.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "serve did not return after its endpoint closed";
        }
        runtime_->stop();
    }

    NativeClient client() { return NativeClient(port_, fingerprint_); }
    native_pairing::NativePairing& pairing() { return *pairing_; }
    // The statistics recorder the sessions report to.
    stats_recorder::StatsRecorder& recorder() { return *recorder_; }
    // What the sessions handed the injector service so far.
    std::vector<sx::InputEvent> injected() {
        while (auto ev = injected_.receiver.try_recv()) injected_log_.push_back(*ev);
        return injected_log_;
    }
    std::future<Result<void>>& done() { return done_; }

  private:
    sxtest::EnvGuard env_;
    sxtest::TempDir cfg_;
    chan::Pair<sx::InputEvent> injected_ = chan::unbounded<sx::InputEvent>();
    std::vector<sx::InputEvent> injected_log_;
    std::shared_ptr<native_pairing::NativePairing> pairing_;
    std::shared_ptr<stats_recorder::StatsRecorder> recorder_;
    std::unique_ptr<Runtime> runtime_;
    std::future<Result<void>> done_;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
    std::function<void()> close_;
};

inline sx::Hello basic_hello() {
    sx::Hello h;
    h.mode = {1280, 720, 60};
    h.device_name = "laptop";
    return h;
}

inline HostSetup fast(std::uint32_t frames = 3) {
    HostSetup s;
    s.options.frames = frames;
    s.timings.pair_spacing = 0ms;
    s.timings.clean_end_grace = 10ms;
    s.timings.punch_wait = 5s;
    return s;
}

// Streams `frames` synthetic frames to a client that completed the
// handshake and checks every byte.
inline void expect_synthetic_stream(NativeClient& c, const sxtest::ConnPtr& conn,
                                    std::uint32_t frames) {
    sx::quic::Stream control;
    auto welcome = c.hello(conn, basic_hello(), control);
    ASSERT_TRUE(welcome.has_value()) << "no Welcome";
    EXPECT_EQ(welcome->test_frames, frames);
    EXPECT_EQ(welcome->compositor, 0);
    sxtest::MediaReceiver media;
    ASSERT_TRUE(c.start(control, media.port()));
    media.punch(*welcome);
    auto got = media.receive(*welcome, frames, 20s);
    ASSERT_EQ(got.size(), frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        EXPECT_EQ(got[i].frame_index, i);
        EXPECT_EQ(got[i].frame_flags, s1::kSyntheticFrameFlags);
        EXPECT_EQ(got[i].data, s1::synthetic_frame(i)) << "frame " << i;
    }
    EXPECT_EQ(c.wait_closed(conn), kClosedDone);
}

}  // namespace s1test
