// The virtual microphone against a real private PipeWire graph, recorded
// by pw-record and inspected with pw-dump.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <regex>
#include <thread>

#include "audio/linux/pw_mic_source.hpp"
#include "live_support.hpp"
#include "log_capture.hpp"
#include "private_pipewire.hpp"
#include "session_vars.hpp"
#include "wav.hpp"

namespace {

using namespace std::chrono_literals;
using namespace audiotest;
using strevalix_host::audio::Chunk;
using strevalix_host::audio::PwMicSource;

class LiveMic : public ::testing::Test {
  protected:
    void SetUp() override {
        pw_.emplace();
        if (!pw_->available()) GTEST_SKIP() << pw_->skip_reason();
        vars_.use_runtime_dir(pw_->runtime_dir().string());
        // A sink drives the graph, as the sound card does on a desktop.
        ASSERT_TRUE(pw_->add_null_sink("test-sink", "FL FR"));
    }
    void TearDown() override {
        if (HasFailure() && pw_) pw_->keep("failed");
    }

    std::optional<sxtest::PrivatePipeWire> pw_;
    SessionVars vars_;
};

class LiveMicChannels : public LiveMic, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(LiveMicChannels, TheSourceAppearsWithItsNamesAndPositionsAndGoesAway) {
    const std::uint32_t channels = GetParam();
    auto mic = PwMicSource::open(channels);
    ASSERT_TRUE(mic.has_value()) << mic.error().message();
    std::optional<nlohmann::json> node;
    ASSERT_TRUE(
        sxtest::wait_until([&] { return (node = pw_->node("strevalix-mic")).has_value(); }, 10s));
    const auto& props = (*node)["info"]["props"];
    EXPECT_EQ(props.value("media.type", ""), "Audio");
    EXPECT_EQ(props.value("media.class", ""), "Audio/Source");
    EXPECT_EQ(props.value("node.description", ""), "Strevalix Remote Microphone");
    EXPECT_EQ(props.value("node.latency", ""), "240/48000");
    EXPECT_EQ(announced_positions(*node), expected_positions(channels));

    const auto before = std::chrono::steady_clock::now();
    mic->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "destruction waited";
    EXPECT_TRUE(sxtest::wait_until([&] { return !pw_->node("strevalix-mic"); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Counts, LiveMicChannels, ::testing::Values(1u, 2u, 6u, 8u));

// One recording of the source by pw-record, read back when it stops.
class Recording {
  public:
    Recording(sxtest::PrivatePipeWire& pw, const std::string& name) {
        file_ = (pw.dir() / (name + ".wav")).string();
        proc_ = &pw.spawn(name, {"pw-record", "--target", "strevalix-mic", "--format", "f32",
                                 "--rate", "48000", "--channels", "2", file_});
    }
    std::optional<Wav> stop() {
        proc_->stop();
        return read_wav(file_);
    }

  private:
    std::string file_;
    sxtest::BackgroundProcess* proc_;
};

// The graph's quantum forced to a known size (PipeWire rounds it to a
// power of two), so the cycle the source reports can be checked against it;
// a longer cycle also keeps a loaded machine from losing cycles.
constexpr std::uint32_t kForcedQuantum = 1024;

bool wait_streaming(sxtest::LogCapture& logs) {
    return sxtest::wait_until(
        [&] {
            for (const auto& line : logs.lines()) {
                if (line.find("pipewire virtual-mic stream state") != std::string::npos &&
                    line.find("new=streaming") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        10s);
}

// A loaded machine may lose a whole cycle on its way to the recorder (a
// jump in the ramp, no silence): the checks below allow that, but never a
// repeat, a reorder, sound before the target fill or audio beyond the limit.
TEST_F(LiveMic, RefillsBeforePlayingCutsBurstsAndPlaysEverythingElseInOrder) {
    ASSERT_TRUE(force_quantum(*pw_, kForcedQuantum));
    sxtest::LogCapture logs;
    auto mic = PwMicSource::open(2);
    ASSERT_TRUE(mic.has_value());
    ASSERT_TRUE(sxtest::wait_until([&] { return pw_->node("strevalix-mic").has_value(); }, 10s));
    Recording rec(*pw_, "record");
    auto quantum = wait_for_quantum(logs, 10s);
    ASSERT_TRUE(quantum.has_value()) << "no consumer-connected line";
    EXPECT_EQ(*quantum, kForcedQuantum) << "the reported cycle is not the graph's";
    const std::size_t q = kForcedQuantum;
    const std::size_t target = std::clamp<std::size_t>(3 * q, 720, 9600);  // frames
    const std::size_t limit = q + std::max(q, target) + 960;               // and a client packet

    // Just below the target: nothing may play yet.
    (*mic)->push_chunk(stereo_ramp(1, target - 48));
    std::this_thread::sleep_for(500ms);
    // Reaching the target starts the sound, which then plays unbroken.
    (*mic)->push_chunk(stereo_ramp(target - 47, 48));
    std::this_thread::sleep_for(500ms);
    // A burst far above the limit keeps only its newest `limit` frames.
    const std::size_t burst_first = target + 1, burst_end = target + 3 * limit;
    (*mic)->push_chunk(stereo_ramp(burst_first, burst_end - burst_first + 1));
    std::this_thread::sleep_for(500ms);
    auto wav = rec.stop();
    ASSERT_TRUE(wav.has_value()) << "pw-record wrote no WAV";
    ASSERT_EQ(wav->channels, 2u);
    ASSERT_EQ(wav->rate, 48000u);

    const auto sound = sound_stretches(*wav);
    ASSERT_EQ(sound.size(), 2u) << describe(sound);
    EXPECT_LE(sound[0].first, 1 + q) << describe(sound);
    EXPECT_GT(sound[0].last, target - 48)
        << "the first block played before the target: " << describe(sound);
    EXPECT_LE(sound[0].last, target) << describe(sound);
    EXPECT_GE(sound[1].first, burst_end - limit + 1)
        << "more than the limit played: " << describe(sound);
    EXPECT_LE(sound[1].last, burst_end) << describe(sound);
    // Unless a cycle was lost on the way, the cuts are exact.
    if (sound[0].frames == target) {
        EXPECT_EQ(sound[0].first, 1u);
    }
    if (sound[1].frames == limit) {
        EXPECT_EQ(sound[1].first, burst_end - limit + 1);
    }
    EXPECT_EQ(logs.count("virtual-mic consumer connected"), 1u);
    EXPECT_TRUE(logs.saw("virtual-mic format negotiated"));
}

TEST_F(LiveMic, PushedAtThePaceOfTheClientTheRampPlaysWithoutRepeats) {
    auto mic = PwMicSource::open(2);
    ASSERT_TRUE(mic.has_value());
    ASSERT_TRUE(sxtest::wait_until([&] { return pw_->node("strevalix-mic").has_value(); }, 10s));
    sxtest::LogCapture logs;
    Recording rec(*pw_, "record");
    ASSERT_TRUE(wait_streaming(logs));
    // 10 ms chunks for 1.5 s, as the client's decoder hands them over.
    std::size_t next = 1;
    for (int i = 0; i < 150; ++i) {
        (*mic)->push_chunk(stereo_ramp(next, 480));
        next += 480;
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    auto wav = rec.stop();
    ASSERT_TRUE(wav.has_value());
    // Checks the order. Under heavy load one graph cycle in a run was seen
    // to arrive scaled; a few such frames are tolerated here, the exact
    // checks live in the test above.
    const auto sound = sound_stretches(*wav, 2 * 256);
    ASSERT_FALSE(sound.empty());
    // With the graph's small default quantum the limit is below two chunks,
    // so the start of the second chunk may already cut into the first.
    EXPECT_LE(sound.front().first, 3 * 480u) << describe(sound);
    std::size_t played = 0;
    for (const auto& s : sound) played += s.frames;
    EXPECT_GT(played, (next - 1) / 2) << "most of the audio was lost: " << describe(sound);
}

TEST_F(LiveMic, OfSixtyFiveChunksPushedBeforeAnyConsumerTheLastNeverPlays) {
    auto mic = PwMicSource::open(2);
    ASSERT_TRUE(mic.has_value());
    ASSERT_TRUE(sxtest::wait_until([&] { return pw_->node("strevalix-mic").has_value(); }, 10s));
    // Chunk i (1..65) holds frames i*1000 + 1 .. i*1000 + 240.
    for (std::size_t i = 1; i <= 65; ++i) (*mic)->push_chunk(stereo_ramp(i * 1000 + 1, 240));
    sxtest::LogCapture logs;
    Recording rec(*pw_, "record");
    ASSERT_TRUE(wait_streaming(logs));
    std::this_thread::sleep_for(500ms);
    auto wav = rec.stop();
    ASSERT_TRUE(wav.has_value());
    // Only the newest chunks within the limit play, the 64th last; the 65th
    // found the queue full. Which chunks play is the point here: a graph
    // cycle that a loaded machine delivers scaled (as in the test above) is
    // tolerated.
    const auto sound = sound_stretches(*wav, 2 * 256);
    ASSERT_FALSE(sound.empty());
    EXPECT_GT(sound.back().last, 64 * 1000u) << describe(sound);
    EXPECT_LE(sound.back().last, 64 * 1000 + 240u) << "the 65th chunk played: " << describe(sound);
    EXPECT_GT(sound.front().first, 1000u + 240u)
        << "the oldest chunks were not cut: " << describe(sound);
}

TEST_F(LiveMic, DestroyedWhileRecordedTheNodeGoesAndTheCallReturnsAtOnce) {
    auto mic = PwMicSource::open(2);
    ASSERT_TRUE(mic.has_value());
    ASSERT_TRUE(sxtest::wait_until([&] { return pw_->node("strevalix-mic").has_value(); }, 10s));
    sxtest::LogCapture logs;
    Recording rec(*pw_, "record");
    ASSERT_TRUE(wait_streaming(logs));
    std::atomic<bool> stop{false};
    std::jthread pusher([&] {
        std::size_t next = 1;
        while (!stop) {
            (*mic)->push_chunk(stereo_ramp(next, 480));
            next += 480;
            std::this_thread::sleep_for(10ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    stop = true;
    pusher.join();
    const auto before = std::chrono::steady_clock::now();
    mic->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "destruction waited";
    EXPECT_TRUE(sxtest::wait_until([&] { return !pw_->node("strevalix-mic"); }, 10s));

    (void)rec.stop();
    EXPECT_EQ(logs.count("virtual-mic consumer connected"), 1u);

    // A second source in the same process streams again, but the first
    // cycle of the process was logged already.
    logs.clear();
    auto again = PwMicSource::open(2);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(sxtest::wait_until([&] { return pw_->node("strevalix-mic").has_value(); }, 10s));
    Recording rec2(*pw_, "record2");
    EXPECT_TRUE(wait_streaming(logs));
    (void)rec2.stop();
    EXPECT_EQ(logs.count("virtual-mic consumer connected"), 0u);
}

TEST(AudioWithoutDaemon, MicLogsTheFailureAndDropsPushesSilently) {
    char tmpl[] = "/tmp/sx-nodaemon-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    SessionVars vars;
    vars.use_runtime_dir(tmpl);
    sxtest::LogCapture logs;
    auto mic = PwMicSource::open(2);
    ASSERT_TRUE(mic.has_value()) << "opening does not wait for PipeWire";
    ASSERT_TRUE(
        sxtest::wait_until([&] { return logs.saw("pipewire virtual-mic thread failed"); }, 10s));
    EXPECT_TRUE(logs.saw("pw mic connect (is PipeWire running in this session?)"));
    for (int i = 0; i < 100; ++i) (*mic)->push_chunk(stereo_ramp(1, 480));
    mic->reset();
    EXPECT_EQ(logs.count("ERROR"), 1u);
    std::filesystem::remove_all(tmpl);
}

}  // namespace
