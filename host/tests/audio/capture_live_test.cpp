// Session audio capture against a real private PipeWire graph: a null sink
// as the default sink, pw-play playing a different tone into each channel,
// pw-dump reading what the graph holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <thread>

#include "audio/audio_capturer.hpp"
#include "live_support.hpp"
#include "log_capture.hpp"
#include "private_pipewire.hpp"
#include "session_vars.hpp"
#include "wav.hpp"

namespace {

using namespace std::chrono_literals;
using strevalix_host::audio::AudioCapturer;
using strevalix_host::audio::Chunk;
using strevalix_host::audio::open_audio_capture;

const char* positions_for(std::uint32_t channels) {
    switch (channels) {
        case 1:
            return "MONO";
        case 2:
            return "FL FR";
        case 6:
            return "FL FR FC LFE RL RR";
        default:
            return "FL FR FC LFE RL RR SL SR";
    }
}

std::string channel_map(std::uint32_t channels) {
    std::string map = positions_for(channels);
    for (auto& c : map)
        if (c == ' ') c = ',';
    return map;
}

double tone_hz(std::uint32_t index) {
    return 440.0 + 220.0 * index;
}

// SECONDS of a sine of amplitude 0.5 per channel, channel i at tone_hz(i).
audiotest::Wav tones(std::uint32_t channels, double seconds) {
    audiotest::Wav wav;
    wav.channels = channels;
    wav.rate = 48000;
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    wav.samples.resize(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            wav.samples[f * channels + c] = static_cast<float>(
                0.5 * std::sin(2 * std::numbers::pi * tone_hz(c) * static_cast<double>(f) / 48000));
        }
    }
    return wav;
}

class LiveAudioCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        pw_.emplace();
        if (!pw_->available()) GTEST_SKIP() << pw_->skip_reason();
        vars_.use_runtime_dir(pw_->runtime_dir().string());
    }
    void TearDown() override {
        if (HasFailure() && pw_) pw_->keep("failed");
    }

    // Plays SECONDS of the channel tones into the sink.
    sxtest::BackgroundProcess& play_tones(std::uint32_t channels, double seconds) {
        const std::string file = (pw_->dir() / "tones.wav").string();
        EXPECT_TRUE(audiotest::write_wav(file, tones(channels, seconds)));
        return pw_->spawn("pw-play", {"pw-play", "--target", "test-sink", "--channel-map",
                                      channel_map(channels), file});
    }

    // Reads chunks until one carries sound (or the deadline passes).
    static std::optional<Chunk> first_sound(AudioCapturer& capture,
                                            std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto chunk = capture.next_chunk();
            if (!chunk) return std::nullopt;
            if (audiotest::rms(*chunk) > 0.05) return *chunk;
        }
        return std::nullopt;
    }

    std::optional<sxtest::PrivatePipeWire> pw_;
    audiotest::SessionVars vars_;
};

class LiveAudioCaptureChannels : public LiveAudioCapture,
                                 public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(LiveAudioCaptureChannels, EachChannelsToneArrivesInItsOwnSlot) {
    const std::uint32_t channels = GetParam();
    ASSERT_TRUE(pw_->add_null_sink("test-sink", positions_for(channels)));
    // Chunks long enough to tell the tones apart one by one.
    ASSERT_TRUE(audiotest::force_quantum(*pw_, 1024));
    sxtest::LogCapture logs;
    auto capture = open_audio_capture(channels);
    ASSERT_TRUE(capture.has_value()) << capture.error().message();
    EXPECT_EQ((*capture)->channels(), channels);
    play_tones(channels, 20);

    auto first = first_sound(**capture);
    ASSERT_TRUE(first.has_value()) << "no sound captured";
    // Half a second of chunks, each of whole frames and each judged on its
    // own (one PipeWire buffer is contiguous audio; a loaded machine may
    // lose a cycle between two): every channel holds its own tone alone at
    // its level.
    std::size_t frames = 0, chunks = 0;
    std::vector<std::size_t> clean(channels, 0);
    while (frames < 24000) {
        auto chunk = (*capture)->next_chunk();
        ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
        ASSERT_FALSE(chunk->empty()) << "the stream stalled";
        ASSERT_EQ(chunk->size() % channels, 0u);
        frames += chunk->size() / channels;
        ++chunks;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const auto fit =
                audiotest::fit_tone(audiotest::channel(*chunk, channels, c), tone_hz(c), 48000);
            if (fit.residual < 0.01 && std::abs(fit.amplitude - 0.5) < 0.05) ++clean[c];
        }
    }
    // The tones' player is a process of its own, which a loaded machine
    // starves now and then (a gap inside a chunk); a channel routed to
    // another slot would hold its tone in none.
    for (std::uint32_t c = 0; c < channels; ++c) {
        EXPECT_GE(clean[c] * 2, chunks) << "channel " << c << ": " << clean[c] << " of " << chunks
                                        << " chunks hold its tone alone at its level";
    }

    // The graph sees our stream with its properties and the negotiated format.
    auto node = pw_->node("strevalix-audio", "media.name");
    ASSERT_TRUE(node.has_value());
    const auto& props = (*node)["info"]["props"];
    EXPECT_EQ(props.value("media.type", ""), "Audio");
    EXPECT_EQ(props.value("media.category", ""), "Capture");
    EXPECT_EQ(props.value("media.role", ""), "Music");
    // pw-dump prints the property's value as JSON: true.
    EXPECT_EQ(props["stream.capture.sink"], true);
    EXPECT_EQ(props.value("node.latency", ""), "240/48000");
    EXPECT_EQ(audiotest::announced_positions(*node), audiotest::expected_positions(channels));
    EXPECT_TRUE(logs.saw("audio format negotiated"));
    EXPECT_TRUE(logs.saw(fmt::format("channels={}", channels)));
}

INSTANTIATE_TEST_SUITE_P(Counts, LiveAudioCaptureChannels, ::testing::Values(1u, 2u, 6u, 8u));

TEST_F(LiveAudioCapture, ADroppedCapturerLeavesTheGraphAndTheFirstBufferIsLoggedOnce) {
    ASSERT_TRUE(pw_->add_null_sink("test-sink", "FL FR"));
    sxtest::LogCapture logs;
    play_tones(2, 30);
    {
        auto capture = open_audio_capture(2);
        ASSERT_TRUE(capture.has_value());
        ASSERT_TRUE(first_sound(**capture).has_value());
        ASSERT_TRUE(pw_->node("strevalix-audio", "media.name").has_value());
        const auto before = std::chrono::steady_clock::now();
        capture->reset();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "destruction waited";
    }
    EXPECT_TRUE(
        sxtest::wait_until([&] { return !pw_->node("strevalix-audio", "media.name"); }, 10s))
        << "the dropped capturer's stream stayed in the graph";

    auto again = open_audio_capture(2);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(first_sound(**again).has_value()) << "a new capturer got no sound";
    EXPECT_EQ(logs.count("audio first capture buffer"), 1u);
}

TEST_F(LiveAudioCapture, DrainDiscardsStaleAudio) {
    ASSERT_TRUE(pw_->add_null_sink("test-sink", "FL FR"));
    auto capture = open_audio_capture(2);
    ASSERT_TRUE(capture.has_value());
    (*capture)->drain();  // empty queue: returns at once
    auto& player = play_tones(2, 30);
    ASSERT_TRUE(first_sound(**capture).has_value());

    // Not reading fills the queue with tone chunks; later (silent) chunks
    // find it full and are dropped.
    std::this_thread::sleep_for(1s);
    player.stop();
    std::this_thread::sleep_for(1s);
    // A loaded machine can starve the player for a cycle, so one of the
    // first few queued chunks must hold the tone; the rest stay for the drain.
    bool stale_tone = false;
    for (int i = 0; i < 4 && !stale_tone; ++i) {
        auto stale = (*capture)->next_chunk();
        ASSERT_TRUE(stale.has_value());
        stale_tone = audiotest::rms(*stale) > 0.2;
    }
    EXPECT_TRUE(stale_tone) << "the queue held no stale tone";

    (*capture)->drain();
    auto fresh = (*capture)->next_chunk();
    ASSERT_TRUE(fresh.has_value());
    ASSERT_FALSE(fresh->empty());
    EXPECT_LT(audiotest::rms(*fresh), 0.01) << "stale tone survived the drain";
}

TEST_F(LiveAudioCapture, WithNothingToRecordAnEmptyChunkComesAfterFiveSeconds) {
    // No sink at all: the stream is never linked.
    auto capture = open_audio_capture(2);
    ASSERT_TRUE(capture.has_value());
    const auto before = std::chrono::steady_clock::now();
    auto chunk = (*capture)->next_chunk();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
    EXPECT_TRUE(chunk->empty());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 4500ms);
}

TEST(AudioWithoutDaemon, CaptureReportsTheLostThreadAtOnceAndOnEveryCall) {
    char tmpl[] = "/tmp/sx-nodaemon-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    audiotest::SessionVars vars;
    vars.use_runtime_dir(tmpl);
    sxtest::LogCapture logs;
    auto capture = open_audio_capture(2);
    ASSERT_TRUE(capture.has_value()) << "opening does not wait for PipeWire";
    for (int call = 0; call < 2; ++call) {
        auto chunk = (*capture)->next_chunk();
        ASSERT_FALSE(chunk.has_value()) << "call " << call;
        EXPECT_EQ(chunk.error().message(), "pipewire audio thread ended");
    }
    ASSERT_TRUE(logs.saw("pipewire audio thread failed"));
    EXPECT_TRUE(logs.saw("pw audio connect (is PipeWire running in this session?)"));
    EXPECT_EQ((*capture)->channels(), 2u);
    std::filesystem::remove_all(tmpl);
}

}  // namespace
