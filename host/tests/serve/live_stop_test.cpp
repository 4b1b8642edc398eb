// `serve` stopped by SIGTERM while a native client streams a compositor of
// the harness (LIVE_COMPOSITOR, sway or Mutter): the session's virtual
// output goes away and the process exits 0;
// a second SIGTERM while it stops ends it at once. The host runs the
// command's own code in a child of this test, with one seam: libx265 stands
// in for the GPU encoder this machine lacks (the negotiation plans 4:4:4,
// the stand-in's input).
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "client.hpp"
#include "encode_support.hpp"
#include "env_guard.hpp"
#include "gamestream/serve/serve.hpp"
#include "host_process.hpp"
#include "live_desktop.hpp"
#include "output_workers_end.hpp"
#include "pipeline_support.hpp"
#include "strevalix/log.hpp"

// libx265 keeps allocations of its own for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

using namespace std::chrono_literals;
namespace sx = strevalix;
namespace sh = strevalix_host;
namespace s1 = strevalix_host::strevalix1;

constexpr std::uint16_t kNativePort = 9777;
constexpr const char* kStopLine = "stop requested";

// The child's body: the desktop's variables, a configuration of its own,
// and `serve` with the encoder seam.
int serve_child(const livedesk::LiveDesktop& desk, const std::filesystem::path& cfg) {
    desk.export_to_process();
    ::setenv("STREVALIX_CONFIG_DIR", cfg.c_str(), 1);
    ::setenv("HOME", (cfg / "home").c_str(), 1);
    ::setenv("STREVALIX_COMPOSITOR", LIVE_COMPOSITOR, 1);
    ::setenv("NO_COLOR", "1", 1);
    for (const char* name : {"STREVALIX_LOG", "STREVALIX_MGMT_TOKEN", "STREVALIX_TEST_FEEDBACK",
                             "STREVALIX_ENCODER", "STREVALIX_444"}) {
        ::unsetenv(name);
    }
    sx::log::install(sx::log::Filter(sx::log::Level::Info), false);
    sxtest::RecordingSeam seam{sxtest::always("libx265", mediatest::x265_444_options())};

    s1::ServeHooks hooks;
    sh::Strevalix1Options native;
    native.source = sh::Strevalix1Source::Virtual;
    auto negotiation = s1::NegotiationSettings::from_host(native);
    negotiation.host_wants_444 = true;
    negotiation.can_encode_444 = [] { return true; };
    hooks.negotiation = std::move(negotiation);
    auto stream = s1::StreamHooks::platform();
    stream.pipeline.open_encoder = mediatest::nvenc_through_seam().open_encoder;
    stream.pipeline.zero_copy_is_vaapi = [] { return false; };
    stream.watch_session = [] { return false; };
    hooks.stream = std::move(stream);

    sh::ServeOptions options;
    options.mgmt_token = "live-stop-test-token";
    options.mgmt_bind = {boost::asio::ip::make_address("127.0.0.1"), 47990};
    sh::gamestream::ServeHooks serve_hooks;
    serve_hooks.native = std::move(hooks);
    auto r = sh::gamestream::serve(options, kNativePort, false, false, std::move(serve_hooks));
    if (!r) std::fprintf(stderr, "serve failed: %s\n", r.error().message().c_str());
    return r ? 0 : 1;
}

std::size_t line_of(const std::string& log, const std::string& text) {
    const auto lines = sxtest::lines(log);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return i;
    }
    return std::string::npos;
}

// LIVE_SUITE names the compositor's variant of the test.
TEST(LIVE_SUITE, SigtermDuringASessionUnplugsItsOutputAndExitsZero) {
    const auto desk = sxtest::load_desktop_env();
    if (!desk.available()) GTEST_SKIP() << desk.skip_reason;
    const auto live = livedesk::open_desktop(desk, LIVE_COMPOSITOR);
    if (auto why = live->missing()) GTEST_SKIP() << "skipped: " << *why;
    const bool sway = std::string(LIVE_COMPOSITOR) == "sway";
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "two signals" : "one signal");
        sxtest::TempDir cfg;
        const auto before = live->output_sizes();
        // Forked before any thread of this test exists (the client's runtime
        // of a previous case is gone).
        sxtest::HostProcess host([&] { return serve_child(*live, cfg.path()); },
                                 cfg.path() / "host.log");
        ASSERT_TRUE(host.wait_for("accepting sessions (concurrent)")) << host.log();
        std::smatch m;
        const std::string started = host.log();
        ASSERT_TRUE(std::regex_search(started, m, std::regex("fingerprint=([0-9a-f]{64})")));
        // Something moving on the session's output, so that its frames come
        // however late the capture starts (its thread starts after the fork).
        live->show_moving_client();

        std::string output;
        {
            sxtest::NativeClient client(kNativePort, m[1]);
            auto conn = client.connect(std::nullopt);
            ASSERT_TRUE(conn) << host.log();
            sx::Hello hello;
            hello.mode = {640, 360, 30};
            hello.device_name = "live stop";
            hello.video_caps = sx::kVideoCaps444;
            sx::quic::Stream control;
            auto welcome = client.hello(conn, hello, control);
            ASSERT_TRUE(welcome.has_value()) << host.log();
            EXPECT_EQ(welcome->chroma_format, 3);
            sxtest::MediaReceiver media;
            ASSERT_TRUE(client.start(control, media.port()));
            media.punch(*welcome);
            ASSERT_GE(media.receive(*welcome, 3, 60s).size(), 3u) << "no stream\n" << host.log();

            const auto added = sxtest::added_outputs(before, live->output_sizes());
            ASSERT_EQ(added.size(), 1u) << host.log();
            output = added.front();
            EXPECT_EQ(live->output_sizes().at(output), (sxtest::OutputSize{640, 360}));

            host.signal(SIGTERM);
            if (twice) {
                ASSERT_TRUE(host.wait_for(kStopLine)) << host.log();
                host.signal(SIGTERM);
            }
            const auto status = host.wait_exit(twice ? 20s : 60s);
            ASSERT_TRUE(status.has_value()) << "still running\n" << host.log();
            if (twice) {
                EXPECT_EQ(*status, 128 + SIGTERM) << host.log();
            } else {
                EXPECT_EQ(*status, 0) << host.log();
                EXPECT_FALSE(client.wait_closed(conn).empty());
            }
        }
        live->stop_moving_clients();  // no thread of the test at the next fork
        if (twice) {
            // Ended before its stop finished: the output may be left behind
            // (Mutter drops it with the ended process's bus connection).
            if (sway && live->output_sizes().count(output)) {
                (void)sxtest::swaymsg(desk, {"output", output, "unplug"});
            }
            if (!sway) {
                EXPECT_TRUE(livedesk::eventually([&] {
                    return !live->output_sizes().count(output);
                })) << output
                    << " outlived the process";
            }
            continue;
        }
        // Gone when the process has ended: the stop waits for the output
        // (sway unplugs it at once; Mutter removes it as it ends the
        // session the host stopped).
        if (sway) {
            EXPECT_FALSE(live->output_sizes().count(output)) << output << " is still plugged\n"
                                                             << host.log();
        } else {
            EXPECT_TRUE(
                livedesk::eventually([&] { return !live->output_sizes().count(output); }, 5s))
                << output << " is still there\n"
                << host.log();
        }
        const std::string log = host.log();
        if (sway) {
            EXPECT_LT(line_of(log, kStopLine), line_of(log, "sway headless output unplugged"))
                << log;
        }
        EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
    }
}

}  // namespace
