// Test support for the microphone path: a virtual source that records what
// the microphone service plays into it, the service's operations around it,
// Opus packets of a tone, and what a decoder of its own makes of them.
#pragma once

#include <opus/opus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "audio/virtual_mic.hpp"
#include "strevalix1/mic_service.hpp"
#include "tone.hpp"

namespace mediatest {

// What the service has played into the source.
struct Played {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<strevalix_host::audio::Chunk> chunks;

    bool wait_for(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return chunks.size() >= n; });
    }
};

class RecordingMic : public strevalix_host::audio::VirtualMic {
  public:
    explicit RecordingMic(std::shared_ptr<Played> played) : played_(std::move(played)) {}
    void push_chunk(strevalix_host::audio::Chunk chunk) override {
        {
            std::lock_guard lock(played_->mu);
            played_->chunks.push_back(std::move(chunk));
        }
        played_->cv.notify_all();
    }

  private:
    std::shared_ptr<Played> played_;
};

// The service's operations with a recording source; `opens` counts opens.
inline strevalix_host::strevalix1::MicOps recording_ops(std::shared_ptr<Played> played,
                                                        std::atomic<int>* opens = nullptr) {
    namespace audio = strevalix_host::audio;
    strevalix_host::strevalix1::MicOps ops;
    ops.open = [played, opens]() -> strevalix_host::Result<std::unique_ptr<audio::VirtualMic>> {
        if (opens) ++*opens;
        return std::unique_ptr<audio::VirtualMic>(std::make_unique<RecordingMic>(played));
    };
    ops.now = [] { return std::chrono::steady_clock::now(); };
    return ops;
}

// 20 ms stereo Opus packets of a tone.
inline std::vector<std::vector<std::uint8_t>> tone_packets(double freq, int count) {
    int e = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &e);
    EXPECT_EQ(e, OPUS_OK);
    const std::vector<double> freqs{freq, freq};
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < count; ++i) {
        const auto pcm = tones(freqs, std::size_t(i) * 960, 960);
        std::vector<std::uint8_t> packet(1500);
        const int n = opus_encode_float(enc, pcm.data(), 960, packet.data(), 1500);
        EXPECT_GT(n, 0);
        packet.resize(static_cast<std::size_t>(std::max(n, 0)));
        out.push_back(std::move(packet));
    }
    opus_encoder_destroy(enc);
    return out;
}

// What one decoder of its own makes of PACKETS.
inline std::vector<strevalix_host::audio::Chunk> reference_decode(
    const std::vector<std::vector<std::uint8_t>>& packets) {
    OpusDecoder* dec = opus_decoder_create(48000, 2, nullptr);
    std::vector<strevalix_host::audio::Chunk> out;
    std::vector<float> pcm(2 * 5760);
    for (const auto& p : packets) {
        const int n =
            opus_decode_float(dec, p.data(), static_cast<int>(p.size()), pcm.data(), 5760, 0);
        out.emplace_back(pcm.begin(), pcm.begin() + 2 * std::max(n, 0));
    }
    opus_decoder_destroy(dec);
    return out;
}

}  // namespace mediatest
