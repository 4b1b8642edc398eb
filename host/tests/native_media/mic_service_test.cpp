// The microphone service: two clients talking at once each decode with
// their own state, undecodable packets are counted and logged at powers of
// two, a failed open waits 2 s, a full queue drops without waiting, and
// against a real private PipeWire graph a client's tone comes out of the
// virtual source through pw-record.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "../audio/live_support.hpp"
#include "../audio/session_vars.hpp"
#include "log_capture.hpp"
#include "mic_support.hpp"
#include "private_pipewire.hpp"
#include "strevalix1/mic_service.hpp"

namespace {

using namespace std::chrono_literals;
namespace s1 = strevalix_host::strevalix1;
namespace audio = strevalix_host::audio;
namespace chan = strevalix_host::chan;
using strevalix_host::Result;

using mediatest::Played;
using mediatest::recording_ops;
using mediatest::RecordingMic;
using mediatest::reference_decode;
using mediatest::tone_packets;

// A service started with recording operations. Destroyed, it drops the
// accept loop's sender and waits until the detached thread has ended (it
// then no longer holds the recording), so nothing outlives the test.
struct Service {
    std::shared_ptr<Played> played = std::make_shared<Played>();
    std::atomic<int> opens{0};
    Result<s1::MicInput> input;

    explicit Service(std::function<s1::MicOps(s1::MicOps)> adjust = {}) {
        auto ops = recording_ops(played, &opens);
        input = s1::MicService::start(adjust ? adjust(std::move(ops)) : std::move(ops));
    }
    ~Service() {
        if (input) *input = s1::MicInput{};
        EXPECT_TRUE(sxtest::wait_until([&] { return played.use_count() == 1; }, 10s))
            << "the service thread did not end";
    }
};

TEST(MicService, TwoClientsAtOnceEachDecodeWithTheirOwnState) {
    Service service;
    auto& played = service.played;
    auto& opens = service.opens;
    auto& input = service.input;
    ASSERT_TRUE(input) << input.error().message();
    const auto a = tone_packets(440, 25), b = tone_packets(1000, 25);
    const auto sender_a = input->for_session(), sender_b = input->for_session();
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_TRUE(sender_a.try_send(a[i]));
        ASSERT_TRUE(sender_b.try_send(b[i]));
        // Keeps the queue short of its 64 packets.
        if (i % 10 == 9) {
            ASSERT_TRUE(played->wait_for(2 * (i + 1)));
        }
    }
    ASSERT_TRUE(played->wait_for(2 * a.size()));
    const auto want_a = reference_decode(a), want_b = reference_decode(b);
    std::lock_guard lock(played->mu);
    ASSERT_EQ(played->chunks.size(), 2 * a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(played->chunks[2 * i].size(), 1920u) << "20 ms of stereo";
        EXPECT_EQ(played->chunks[2 * i], want_a[i]) << "client A, packet " << i;
        EXPECT_EQ(played->chunks[2 * i + 1], want_b[i]) << "client B, packet " << i;
    }
    EXPECT_EQ(opens.load(), 1) << "one source for every client";
}

TEST(MicService, UndecodablePacketsAreCountedAndLoggedAtPowersOfTwo) {
    sxtest::LogCapture logs;
    Service service;
    auto& played = service.played;
    ASSERT_TRUE(service.input);
    const auto sender = service.input->for_session();
    // Code 3 with a frame count of 0: not an Opus packet.
    const std::vector<std::uint8_t> bad{0x03, 0x00};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(sender.try_send(bad));
    const auto good = tone_packets(440, 1);
    ASSERT_TRUE(sender.try_send(good[0]));
    ASSERT_TRUE(played->wait_for(1));
    std::vector<std::string> warns;
    for (const auto& l : logs.lines()) {
        if (l.find("mic opus decode failed — dropping frame") != std::string::npos) {
            warns.push_back(l);
        }
    }
    ASSERT_EQ(warns.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(warns[i].find("error=opus_decode_float: corrupted stream fails=" +
                                std::to_string(1 << i)),
                  std::string::npos)
            << warns[i];
    }
}

// The service on the test's thread, over packets queued beforehand; the
// clock gives the times in order, one per reading.
struct SyncRun {
    std::vector<std::chrono::milliseconds> times;
    std::vector<bool> open_fails;
    int opens = 0;
    std::shared_ptr<Played> played = std::make_shared<Played>();

    void run(const std::vector<std::vector<std::uint8_t>>& packets) {
        auto [tx, rx] = chan::bounded<s1::MicPacket>(s1::kMicQueue);
        {
            s1::MicInput input(tx);
            tx.reset();
            const auto sender = input.for_session();
            for (const auto& p : packets) EXPECT_TRUE(sender.try_send(p));
        }
        s1::MicOps ops = recording_ops(played);
        ops.open = [this]() -> Result<std::unique_ptr<audio::VirtualMic>> {
            const bool fail = opens < static_cast<int>(open_fails.size()) && open_fails[opens];
            ++opens;
            if (fail) return strevalix_host::err("spawn pipewire virtual-mic thread");
            return std::unique_ptr<audio::VirtualMic>(std::make_unique<RecordingMic>(played));
        };
        std::size_t reading = 0;
        ops.now = [this, &reading] {
            const auto t = reading < times.size() ? times[reading] : times.back();
            ++reading;
            return std::chrono::steady_clock::time_point{} + t;
        };
        s1::mic_service_thread(std::move(rx), std::move(ops));
    }
};

TEST(MicService, AFailedOpenDropsThePacketsOfTheNextTwoSeconds) {
    sxtest::LogCapture logs(strevalix::log::Level::Debug);
    SyncRun r;
    r.open_fails = {true, false};
    // Failure at 10 s; packets at 11.9 s and 12.0 s.
    r.times = {10000ms, 11900ms, 12000ms};
    const auto p = tone_packets(440, 3);
    r.run(p);
    EXPECT_EQ(r.opens, 2) << "no attempt for the packet within 2 s";
    EXPECT_EQ(logs.count("ERROR strevalix_host::strevalix1: virtual mic unavailable — will retry "
                         "error=spawn pipewire virtual-mic thread"),
              1u);
    EXPECT_EQ(logs.count("strevalix/1 virtual mic ready (host-lifetime)"), 1u);
    EXPECT_EQ(r.played->chunks.size(), 1u) << "only the packet after the wait plays";
    EXPECT_EQ(logs.count("mic service stopped (host shutting down)"), 1u);
}

TEST(MicService, NoPacketNoSourceAndEmptyPacketsAreIgnored) {
    sxtest::LogCapture logs(strevalix::log::Level::Debug);
    SyncRun r;
    r.times = {0ms};
    r.run({{}, {}, {}});
    EXPECT_EQ(r.opens, 0);
    EXPECT_TRUE(logs.saw("mic service stopped (host shutting down)"));
}

TEST(MicService, AFullQueueDropsWithoutWaiting) {
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool opening = false, released = false;
    Service service([&](s1::MicOps ops) {
        ops.open = [&, open = ops.open] {
            std::unique_lock lock(gate_mu);
            opening = true;
            gate_cv.notify_all();
            gate_cv.wait(lock, [&] { return released; });
            return open();
        };
        return ops;
    });
    auto& played = service.played;
    ASSERT_TRUE(service.input);
    const auto sender = service.input->for_session();
    const auto packet = tone_packets(440, 1)[0];
    ASSERT_TRUE(sender.try_send(packet));
    {
        std::unique_lock lock(gate_mu);
        ASSERT_TRUE(gate_cv.wait_for(lock, 20s, [&] { return opening; }));
    }
    // The service holds the first packet; 64 more fill the queue.
    int accepted = 0;
    for (int i = 0; i < 100; ++i) accepted += sender.try_send(packet) ? 1 : 0;
    EXPECT_EQ(accepted, 64);
    {
        std::lock_guard lock(gate_mu);
        released = true;
    }
    gate_cv.notify_all();
    EXPECT_TRUE(played->wait_for(65));
}

TEST(MicServiceLive, AClientsToneComesOutOfTheVirtualSource) {
    sxtest::PrivatePipeWire pw;
    if (!pw.available()) GTEST_SKIP() << pw.skip_reason();
    audiotest::SessionVars vars;
    vars.use_runtime_dir(pw.runtime_dir().string());
    ASSERT_TRUE(pw.add_null_sink("test-sink", "FL FR"));
    auto input = s1::MicService::start();
    ASSERT_TRUE(input) << input.error().message();
    const auto sender = input->for_session();
    const auto packets = tone_packets(660, 200);  // 4 s
    ASSERT_TRUE(sender.try_send(packets[0]));
    ASSERT_TRUE(sxtest::wait_until([&] { return pw.node("strevalix-mic").has_value(); }, 10s));
    const std::string file = (pw.dir() / "mic.wav").string();
    auto& rec = pw.spawn("pw-record", {"pw-record", "--target", "strevalix-mic", "--format", "f32",
                                       "--rate", "48000", "--channels", "2", file});
    // At the client's pace: on its clock, so that a late wake-up is made
    // up rather than slowing the stream down.
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 1; i < packets.size(); ++i) {
        EXPECT_TRUE(sender.try_send(packets[i]));
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    rec.stop();
    auto wav = audiotest::read_wav(file);
    ASSERT_TRUE(wav.has_value()) << "pw-record wrote no WAV";
    // Sound starts once both channels carry it: the graph links the
    // recorder's ports one by one, late on a loaded machine, and what comes
    // through before the tone may be only a trace above zero.
    const auto audible = [](float x) { return std::abs(x) > 0.01f; };
    std::vector<float> sound;
    for (std::size_t f = 0; f < wav->frames(); ++f) {
        if ((audible(wav->samples[2 * f]) && audible(wav->samples[2 * f + 1])) || !sound.empty()) {
            sound.push_back(wav->samples[2 * f]);
            sound.push_back(wav->samples[2 * f + 1]);
        }
    }
    ASSERT_GE(sound.size(), 2u * 48000) << "less than a second of sound was recorded";
    // Judged in windows of 100 ms: a loaded machine may leave gaps in the
    // stream, and a gap breaks the tone's phase, which a longer window would
    // average away. A window that is mostly gap says nothing of the tone
    // (the edge of a gap is a click, whose sound is strongest at the lowest
    // frequency), so only windows with sound nearly throughout are judged:
    // none carries another tone, and half a second of them at least carry
    // the client's. Where the buffer drops samples to keep its delay (the
    // client caught up with a burst after a late wake-up), the tone's phase
    // jumps without a gap; a jump of half a cycle in the middle of a window
    // cancels the tone there, so a few windows may show no tone at all.
    const std::vector<double> candidates{440, 660, 1000};
    constexpr std::size_t kWindow = 2 * 4800;
    std::size_t toned = 0, judged = 0;
    for (std::size_t at = 0; at + kWindow <= sound.size(); at += kWindow) {
        const auto window = std::span(sound).subspan(at, kWindow);
        for (std::size_t ch = 0; ch < 2; ++ch) {
            std::size_t heard = 0;
            for (std::size_t i = ch; i < window.size(); i += 2) heard += audible(window[i]) ? 1 : 0;
            // A sine of amplitude 0.5 is below the mark for about 1 % of
            // its samples.
            if (heard < kWindow / 2 * 9 / 10) continue;
            const int tone = mediatest::dominant_tone(window, 2, ch, candidates);
            EXPECT_TRUE(tone == 1 || tone == -1)
                << "window at " << at << ", channel " << ch << ": " << candidates[tone] << " Hz";
            toned += tone == 1 ? 1 : 0;
            ++judged;
        }
    }
    EXPECT_GE(toned, 2u * 5) << "less than half a second of the client's tone";
    EXPECT_GE(toned * 5, judged * 4) << toned << " of " << judged << " windows carry the tone";
}

}  // namespace
