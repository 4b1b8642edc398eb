// `serve --gamestream` as the body of a forked child of the test: the
// command's own code with its outside world replaced where this machine has
// none: libx264 stands in for the hardware H.264 encoder, the synthetic
// pattern is the picture, a 1 kHz tone (left) and 2 kHz tone (right) is the
// desktop's audio, and keyboard and mouse events land in a channel
// whose events the child writes to its log ("injected kind=...").
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "../encode/encode_support.hpp"
#include "audio/audio_capturer.hpp"
#include "encode/open_video.hpp"
#include "gamestream/serve/serve.hpp"
#include "strevalix/log.hpp"
#include "util/channel.hpp"

namespace gse2e {

namespace sh = strevalix_host;

inline constexpr const char* kMgmtToken = "gs-e2e-test-token";
inline constexpr double kLeftHz = 1000.0;
inline constexpr double kRightHz = 2000.0;

// Stereo tones in 5 ms chunks at the pace of real time.
class ToneCapturer : public sh::audio::AudioCapturer {
  public:
    explicit ToneCapturer(std::uint32_t channels) : channels_(channels) {}
    sh::Result<sh::audio::Chunk> next_chunk() override {
        sh::audio::Chunk c(240 * channels_, 0.0f);
        for (std::size_t f = 0; f < 240; ++f, ++frame_) {
            const double t = static_cast<double>(frame_) / 48000.0;
            c[f * channels_] = static_cast<float>(0.4 * std::sin(2 * M_PI * kLeftHz * t));
            if (channels_ > 1) {
                c[f * channels_ + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * kRightHz * t));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return c;
    }
    std::uint32_t channels() const override { return channels_; }
    void drain() override {}

  private:
    std::uint32_t channels_;
    std::uint64_t frame_ = 0;
};

// `env`: variables of this run only, set after the defaults; an empty value
// unsets the variable.
inline int serve_child(const std::filesystem::path& cfg,
                       const std::map<std::string, std::string>& env = {}) {
    ::setenv("STREVALIX_CONFIG_DIR", cfg.c_str(), 1);
    ::setenv("HOME", (cfg / "home").c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("STREVALIX_VIDEO_SOURCE", "synthetic", 1);
    for (const char* name : {"STREVALIX_LOG", "STREVALIX_MGMT_TOKEN", "STREVALIX_ENCODER",
                             "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        ::unsetenv(name);
    }
    for (const auto& [name, value] : env) {
        if (value.empty()) {
            ::unsetenv(name.c_str());
        } else {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ::strevalix::log::install(::strevalix::log::Filter(::strevalix::log::Level::Info), false);
    // rawvideo labelled AV1 carries the captured bytes as they are.
    sxtest::RecordingSeam seam{[](const sh::ffmpeg::EncoderSettings& s) {
        const bool av1 = s.encoder.starts_with("av1");
        return std::optional<sh::ffmpeg::StandIn>(sh::ffmpeg::StandIn{
            av1 ? "rawvideo" : "libx264rgb", av1 ? sh::ffmpeg::Options{} : sxtest::x26x_options()});
    }};

    sh::gamestream::ServeHooks hooks;
    auto video = sh::gamestream::stream::StreamSeams::platform();
    video.loop.open_encoder = [](const sh::VideoRequest& r) {
        return sh::open_video_for(r, "nvenc", false);
    };
    hooks.gamestream.video = std::move(video);
    hooks.gamestream.audio.open_capture =
        [](std::uint32_t channels) -> sh::Result<std::unique_ptr<sh::audio::AudioCapturer>> {
        return std::unique_ptr<sh::audio::AudioCapturer>(new ToneCapturer(channels));
    };
    auto events = sh::chan::unbounded<sh::inject::InputEvent>();
    hooks.gamestream.control.input = sh::inject::InputSender(events.sender);
    // No uinput node: the first pad fails to appear.
    hooks.gamestream.control.pad_device = "/nonexistent/uinput";
    // What reaches the injector, one line each in the log.
    std::thread([receiver = events.receiver] {
        while (auto ev = receiver.recv()) {
            std::fprintf(stderr, "injected kind=%u a=%u b=%d c=%d d=%u\n", ev->kind, ev->a,
                         static_cast<int>(ev->b), static_cast<int>(ev->c), ev->d);
        }
    }).detach();
    hooks.gamestream.front.codec_mask = std::make_shared<sh::nvhttp::CodecMask>(
        sh::nvhttp::CodecProbes{[] { return true; }, [] { return sh::CodecSupport{}; },
                                [] { return sh::CodecSupport{}; }});

    sh::ServeOptions options;
    options.mgmt_token = kMgmtToken;
    options.mgmt_bind = {boost::asio::ip::make_address("127.0.0.1"), 47990};
    auto r = sh::gamestream::serve(options, 9777, false, true, std::move(hooks));
    if (!r) std::fprintf(stderr, "serve failed: %s\n", r.error().message().c_str());
    return r ? 0 : 1;
}

}  // namespace gse2e
