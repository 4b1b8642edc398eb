// Session audio capture: a detached PipeWire loop thread records the monitor
// of the default sink and queues one chunk per PipeWire buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/audio_capturer.hpp"
#include "audio/linux/quit_channel.hpp"
#include "util/channel.hpp"

namespace strevalix_host::audio {

class PwAudioCapturer final : public AudioCapturer {
  public:
    static constexpr std::size_t kQueueChunks = 64;

    // Starts the loop thread and returns at once; CHANNELS is 1, 2, 6 or 8.
    static Result<std::unique_ptr<PwAudioCapturer>> open(std::uint32_t channels);

    // Tells the loop to quit and returns without waiting for it.
    ~PwAudioCapturer() override;

    Result<Chunk> next_chunk() override;
    std::uint32_t channels() const override { return channels_; }
    void drain() override;

  private:
    PwAudioCapturer(chan::Receiver<Chunk> chunks, QuitSender quit, std::uint32_t channels)
        : chunks_(std::move(chunks)), quit_(std::move(quit)), channels_(channels) {}

    chan::Receiver<Chunk> chunks_;
    QuitSender quit_;
    std::uint32_t channels_;
    bool ended_ = false;
};

}  // namespace strevalix_host::audio
