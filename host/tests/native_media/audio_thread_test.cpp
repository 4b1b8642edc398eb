// The session's audio thread over scripted captures (the channel counts,
// the blocks, the kept capture, losses and refused sends), and against a
// real private PipeWire graph: tones played into the default sink come out
// of the 0xC9 datagrams of a real QUIC connection, decoded with libopus,
// each in its own channel.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "../audio/live_support.hpp"
#include "../audio/session_vars.hpp"
#include "audio_layout/opus_layout.hpp"
#include "log_capture.hpp"
#include "private_pipewire.hpp"
#include "quic_fixture.hpp"
#include "strevalix1/audio_thread.hpp"
#include "strevalix1/opus_codec.hpp"
#include "tone.hpp"

namespace {

using namespace std::chrono_literals;
namespace s1 = strevalix_host::strevalix1;
namespace audio = strevalix_host::audio;
using strevalix_host::Result;

// What happened to the scripted captures of a test.
struct CaptureLog {
    std::vector<std::uint32_t> opened;  // channel counts asked for
    int drained = 0;
    int destroyed = 0;
};

// Plays its items in order (an error item: the capture is lost); once they
// are used up it sets the stop flag and gives empty chunks.
class ScriptedCapture : public audio::AudioCapturer {
  public:
    // STOP points at the stop flag of whichever session reads the capture.
    ScriptedCapture(std::uint32_t channels, std::deque<Result<audio::Chunk>> items,
                    const std::shared_ptr<std::atomic<bool>>* stop, CaptureLog& log)
        : channels_(channels), items_(std::move(items)), stop_(stop), log_(log) {}
    ~ScriptedCapture() override { ++log_.destroyed; }

    Result<audio::Chunk> next_chunk() override {
        if (items_.empty()) {
            (*stop_)->store(true);
            return audio::Chunk{};
        }
        auto item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    std::uint32_t channels() const override { return channels_; }
    void drain() override { ++log_.drained; }

  private:
    std::uint32_t channels_;
    std::deque<Result<audio::Chunk>> items_;
    const std::shared_ptr<std::atomic<bool>>* stop_;
    CaptureLog& log_;
};

std::vector<float> frames_of(std::uint32_t channels, std::size_t frames, double freq = 1000) {
    std::vector<double> f(channels, freq);
    return mediatest::tones(f, 0, frames);
}

class AudioThread : public ::testing::Test {
  protected:
    // One session over OPENS: each open takes the next script (or fails
    // with the text when the entry holds one).
    struct Open {
        std::optional<std::string> error;
        std::deque<Result<audio::Chunk>> items;
    };

    s1::AudioThreadStart session(std::uint8_t channels, std::deque<Open> opens,
                                 std::size_t accept = SIZE_MAX) {
        stop_ = std::make_shared<std::atomic<bool>>(false);
        opens_ = std::move(opens);
        sent_.clear();
        refused_ = 0;
        s1::AudioThreadStart s;
        s.channels = channels;
        s.stop = stop_;
        s.slot = slot_;
        s.send = [this, accept](std::span<const std::uint8_t> d) {
            if (sent_.size() >= accept) {
                ++refused_;
                return false;
            }
            sent_.emplace_back(d.begin(), d.end());
            return true;
        };
        s.ops.open = [this](std::uint32_t ch) -> Result<std::unique_ptr<audio::AudioCapturer>> {
            log_.opened.push_back(ch);
            opened_at_.push_back(clock_);
            if (opens_.empty()) return strevalix_host::err("no more captures");
            Open next = std::move(opens_.front());
            opens_.pop_front();
            if (next.error) return strevalix_host::err(*next.error);
            return std::unique_ptr<audio::AudioCapturer>(
                std::make_unique<ScriptedCapture>(ch, std::move(next.items), &stop_, log_));
        };
        s.ops.sleep = [this](std::chrono::milliseconds d) { clock_ += d; };
        s.ops.now = [this] { return clock_; };
        s.ops.wall_ns = [this] { return wall_ += 1000; };
        return s;
    }

    static std::uint32_t sequence(const std::vector<std::uint8_t>& d) {
        return d[1] | d[2] << 8 | d[3] << 16 | std::uint32_t(d[4]) << 24;
    }
    static std::uint64_t timestamp(const std::vector<std::uint8_t>& d) {
        std::uint64_t t = 0;
        for (int i = 0; i < 8; ++i) t |= std::uint64_t(d[5 + i]) << (8 * i);
        return t;
    }

    // Declared first: the kept capture reports its end here.
    CaptureLog log_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<s1::AudioCaptureSlot> slot_ = std::make_shared<s1::AudioCaptureSlot>();
    std::deque<Open> opens_;
    std::vector<std::vector<std::uint8_t>> sent_;
    int refused_ = 0;
    std::chrono::steady_clock::time_point clock_{};
    std::vector<std::chrono::steady_clock::time_point> opened_at_;
    std::uint64_t wall_ = 0;
    sxtest::LogCapture logs_{strevalix::log::Level::Debug};
};

TEST_F(AudioThread, WholeBlocksGoOutAndTheRestWaitsForTheNextChunk) {
    // 500 frames: two blocks and 20 frames; then 230: one more, 10 left.
    s1::audio_thread(session(2, {Open{{}, {frames_of(2, 500), frames_of(2, 230)}}}));
    ASSERT_EQ(sent_.size(), 3u);
    OpusDecoder* dec = opus_decoder_create(48000, 2, nullptr);
    std::vector<float> pcm(2 * 5760);
    for (std::size_t i = 0; i < sent_.size(); ++i) {
        const auto& d = sent_[i];
        EXPECT_EQ(d[0], 0xC9);
        EXPECT_EQ(sequence(d), i);
        EXPECT_EQ(timestamp(d), 1000 * (i + 1));
        EXPECT_EQ(d.size(), 13u + 80u) << "128 kbit/s constant bitrate: 80 bytes per 5 ms";
        EXPECT_EQ(opus_decode_float(dec, d.data() + 13, static_cast<int>(d.size() - 13), pcm.data(),
                                    5760, 0),
                  240);
    }
    opus_decoder_destroy(dec);
    EXPECT_TRUE(logs_.saw("strevalix/1 audio streaming (Opus 48 kHz, 5 ms datagrams) channels=2"));
}

TEST_F(AudioThread, SilenceSendsNothingAndUsesNoSequenceNumber) {
    s1::audio_thread(session(2, {Open{{}, {audio::Chunk{}, audio::Chunk{}, frames_of(2, 240)}}}));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sequence(sent_[0]), 0u);
}

TEST_F(AudioThread, ARefusedSendEndsTheThreadAndKeepsTheCapture) {
    s1::audio_thread(session(2, {Open{{}, {frames_of(2, 2400)}}}, /*accept=*/2));
    EXPECT_EQ(sent_.size(), 2u);
    EXPECT_EQ(refused_, 1) << "nothing is sent after the refusal";
    EXPECT_FALSE(stop_->load()) << "the thread ended before reading on";
    EXPECT_EQ(sequence(sent_[1]), 1u);
    std::lock_guard lock(slot_->mu);
    ASSERT_TRUE(slot_->capturer);
    EXPECT_EQ(slot_->capturer->channels(), 2u);
}

TEST_F(AudioThread, KeptCaptureTable) {
    struct Case {
        std::uint8_t negotiated;
        std::uint32_t channels;
        bool reused;
    } cases[] = {
        {2, 2, false},                                // nothing kept yet
        {2, 2, true},                                 // the same count takes it over
        {6, 6, false},                                // another count closes it and opens its own
        {6, 6, true},  {8, 8, false}, {4, 2, false},  // anything but 6 and 8 is stereo
        {0, 2, true},
    };
    for (const auto& c : cases) {
        const auto opens = log_.opened.size();
        const int drained = log_.drained, destroyed = log_.destroyed;
        s1::audio_thread(session(c.negotiated, {Open{{}, {frames_of(c.channels, 240)}}}));
        EXPECT_EQ(log_.opened.size(), opens + (c.reused ? 0 : 1)) << int(c.negotiated);
        if (!c.reused) {
            EXPECT_EQ(log_.opened.back(), c.channels) << int(c.negotiated);
        }
        EXPECT_EQ(log_.drained, drained + (c.reused ? 1 : 0)) << int(c.negotiated);
        // The kept capture of another count is closed before the open.
        EXPECT_EQ(log_.destroyed, destroyed + (c.reused || opens == 0 ? 0 : 1))
            << int(c.negotiated);
        ASSERT_EQ(sent_.size(), c.reused ? 0u : 1u)
            << "a taken-over capture starts with what comes after the drain";
        const auto layout = strevalix_host::opus_layout(c.channels);
        EXPECT_EQ(layout.channels, c.channels);
    }
}

TEST_F(AudioThread, FirstOpenFailureLeavesTheSessionWithoutAudio) {
    s1::audio_thread(session(2, {Open{"pipewire is not running", {}}}));
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(logs_.count("WARN strevalix_host::strevalix1: strevalix/1 audio unavailable — "
                          "session continues without it error=pipewire is not running"),
              1u);
    std::lock_guard lock(slot_->mu);
    EXPECT_FALSE(slot_->capturer);
}

TEST_F(AudioThread, ALostCaptureReopensAtOnceThenEveryTwoSecondsAndCompletesTheBlock) {
    auto s = session(
        2, {Open{{}, {frames_of(2, 300), strevalix_host::err("pipewire audio thread ended")}},
            Open{"no sink", {}}, Open{"still no sink", {}}, Open{{}, {frames_of(2, 180)}}});
    s1::audio_thread(std::move(s));
    ASSERT_EQ(opened_at_.size(), 4u);
    const auto lost = opened_at_[1];
    EXPECT_EQ(opened_at_[1] - opened_at_[0], 0ms) << "the first reopen follows the loss at once";
    EXPECT_EQ(opened_at_[2] - lost, 2000ms);
    EXPECT_EQ(opened_at_[3] - lost, 4000ms);
    EXPECT_EQ(logs_.count("audio capture lost — reopening error=pipewire audio thread ended"), 1u);
    EXPECT_EQ(logs_.count("audio reopen failed — will retry"), 2u);
    EXPECT_EQ(logs_.count("strevalix/1 audio capture reopened"), 1u);
    // 60 frames left from the lost capture and 180 new ones make a block.
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sequence(sent_[1]), 1u);
}

TEST_F(AudioThread, StoppedWhileTheCaptureIsLostLeavesTheSlotAlone) {
    auto s = session(2, {Open{{}, {strevalix_host::err("gone")}}});
    auto inner = s.ops.open;
    int calls = 0;
    s.ops.open = [&](std::uint32_t ch) -> Result<std::unique_ptr<audio::AudioCapturer>> {
        if (++calls == 1) return inner(ch);
        // Meanwhile another session keeps its capture; then this one stops.
        {
            std::lock_guard lock(slot_->mu);
            slot_->capturer = std::make_unique<ScriptedCapture>(
                6, std::deque<Result<audio::Chunk>>{}, &stop_, log_);
        }
        stop_->store(true);
        return strevalix_host::err("no sink");
    };
    s1::audio_thread(std::move(s));
    std::lock_guard lock(slot_->mu);
    ASSERT_TRUE(slot_->capturer);
    EXPECT_EQ(slot_->capturer->channels(), 6u);
}

TEST(AudioDatagram, Layout) {
    const std::array<std::uint8_t, 3> packet{7, 8, 9};
    const auto d = s1::audio_datagram(0x01020304, 0x1122334455667788ull, packet);
    const std::vector<std::uint8_t> want{0xC9, 4,    3,    2,    1,    0x88, 0x77, 0x66,
                                         0x55, 0x44, 0x33, 0x22, 0x11, 7,    8,    9};
    EXPECT_EQ(d, want);
}

// Live: the default sink of a private graph plays a different tone into
// each channel; the host's datagrams travel over a real QUIC connection.
class LiveAudioThread : public sxtest::quic::QuicTest,
                        public ::testing::WithParamInterface<std::uint32_t> {};

const char* positions_for(std::uint32_t channels) {
    switch (channels) {
        case 2:
            return "FL FR";
        case 6:
            return "FL FR FC LFE RL RR";
        default:
            return "FL FR FC LFE RL RR SL SR";
    }
}

TEST_P(LiveAudioThread, TonesArriveInTheirChannelsThroughOpusDatagrams) {
    const std::uint32_t channels = GetParam();
    sxtest::PrivatePipeWire pw;
    if (!pw.available()) GTEST_SKIP() << pw.skip_reason();
    audiotest::SessionVars vars;
    vars.use_runtime_dir(pw.runtime_dir().string());
    ASSERT_TRUE(pw.add_null_sink("test-sink", positions_for(channels)));

    std::vector<double> freqs;
    for (std::uint32_t c = 0; c < channels; ++c) freqs.push_back(440.0 + 220.0 * c);
    audiotest::Wav wav;
    wav.channels = channels;
    wav.rate = 48000;
    wav.samples = mediatest::tones(freqs, 0, 48000 * 30);
    const std::string file = (pw.dir() / "tones.wav").string();
    ASSERT_TRUE(audiotest::write_wav(file, wav));
    std::string map = positions_for(channels);
    std::replace(map.begin(), map.end(), ' ', ',');

    auto host_id = sxtest::make_identity("host");
    auto server = make_server(host_id);
    auto [client, host_side] = connect_pair(*server, host_id);

    s1::AudioThreadStart start;
    start.send = s1::connection_datagrams(host_side);
    start.stop = std::make_shared<std::atomic<bool>>(false);
    start.slot = std::make_shared<s1::AudioCaptureSlot>();
    start.channels = static_cast<std::uint8_t>(channels);
    auto stop = start.stop;
    auto thread = s1::start_audio_thread(std::move(start));
    ASSERT_TRUE(thread) << thread.error().message();
    // Stops the thread on every way out before it is joined, so a failed
    // check ends the test instead of leaving the join waiting.
    struct StopOnExit {
        std::shared_ptr<std::atomic<bool>> flag;
        ~StopOnExit() { flag->store(true); }
    } stop_on_exit{stop};
    pw.spawn("pw-play", {"pw-play", "--target", "test-sink", "--channel-map", map, file});

    // Datagrams until two seconds of sound have come.
    const auto layout = strevalix_host::opus_layout(channels);
    std::array<unsigned char, 8> mapping{0, 1, 2, 3, 4, 5, 6, 7};
    int e = 0;
    OpusMSDecoder* dec = opus_multistream_decoder_create(
        48000, static_cast<int>(channels), layout.streams, layout.coupled, mapping.data(), &e);
    ASSERT_EQ(e, OPUS_OK);
    std::vector<float> pcm(5760 * channels);
    std::optional<std::uint32_t> last_seq;
    int out_of_order = 0;
    // Two seconds of sound from the datagrams; sound starts once every
    // channel carries its tone (the graph links the player's ports one by
    // one).
    auto collect = [&](std::chrono::steady_clock::time_point deadline) {
        std::vector<float> sound;
        while (sound.size() < 2 * 48000 * channels && std::chrono::steady_clock::now() < deadline) {
            auto d = sxtest::quic::wait(client->async_read_datagram(boost::asio::use_future));
            if (!d || d->size() < 14 || (*d)[0] != 0xC9) {
                ADD_FAILURE() << "not an audio datagram";
                break;
            }
            const std::uint32_t seq =
                (*d)[1] | (*d)[2] << 8 | (*d)[3] << 16 | std::uint32_t((*d)[4]) << 24;
            if (last_seq && seq <= *last_seq) ++out_of_order;
            last_seq = seq;
            const int n = opus_multistream_decode_float(
                dec, d->data() + 13, static_cast<int>(d->size() - 13), pcm.data(), 5760, 0);
            if (n != 240) {
                ADD_FAILURE() << "decoded " << n << " samples";
                break;
            }
            const auto block = std::span(pcm).first(240 * channels);
            bool all = true;
            for (std::uint32_t c = 0; c < channels && sound.empty(); ++c) {
                double sum = 0;
                for (std::size_t i = c; i < block.size(); i += channels) sum += block[i] * block[i];
                all = all && sum / 240 > 0.01;
            }
            if (!sound.empty() || all) sound.insert(sound.end(), block.begin(), block.end());
        }
        return sound;
    };
    auto tones_heard = [&](const std::vector<float>& sound) {
        std::vector<int> heard;
        const auto span = std::span(sound).first(2 * 48000 * channels);
        for (std::uint32_t c = 0; c < channels; ++c) {
            heard.push_back(mediatest::dominant_tone(span, channels, c, freqs));
        }
        return heard;
    };
    // A heavily loaded graph was seen to lose one channel's link for a
    // stretch or two: stretches are taken until every channel has carried
    // its own tone in one of them. A channel never holds another's tone.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<bool> own(channels, false);
    std::vector<int> wrong(channels, -1);
    while (std::ranges::count(own, false) > 0 && std::chrono::steady_clock::now() < deadline) {
        const auto sound = collect(deadline);
        if (sound.size() < 2u * 48000 * channels) break;
        const auto heard = tones_heard(sound);
        for (std::uint32_t c = 0; c < channels; ++c) {
            if (heard[c] == static_cast<int>(c)) own[c] = true;
            if (heard[c] >= 0 && heard[c] != static_cast<int>(c)) wrong[c] = heard[c];
        }
    }
    opus_multistream_decoder_destroy(dec);
    stop->store(true);
    thread->join();
    EXPECT_EQ(out_of_order, 0);
    // Every channel holds its own tone: a wrong layout puts another
    // channel's tone there.
    for (std::uint32_t c = 0; c < channels; ++c) {
        EXPECT_TRUE(own[c]) << "channel " << c << " never carried its tone";
        EXPECT_EQ(wrong[c], -1) << "channel " << c << " carried tone " << wrong[c];
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, LiveAudioThread, ::testing::Values(2u, 6u, 8u));

}  // namespace
