// The client's microphone as the PipeWire source "strevalix-mic": pushed
// chunks travel through a lock-free queue to PipeWire's real-time cycle,
// which plays them from a jitter buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/linux/quit_channel.hpp"
#include "audio/virtual_mic.hpp"
#include "util/spsc_queue.hpp"

namespace strevalix_host::audio {

// The queues between the pushing thread and the real-time thread. Chunks go
// one way and come back emptied, to be freed by the pushing side: the
// real-time thread never allocates or frees.
struct MicQueues {
    static constexpr std::size_t kChunks = 64;
    SpscQueue<Chunk> chunks{kChunks};
    // A push follows every collection of emptied chunks, so at most one
    // full queue plus one chunk wait here; twice the queue leaves room.
    SpscQueue<Chunk> emptied{2 * kChunks};
    std::atomic<bool> loop_gone{false};
};

// Test seam: HOOK (or nothing) runs at the start of every processing cycle,
// on the thread that runs the cycle.
void set_mic_cycle_hook_for_tests(void (*hook)());

class PwMicSource final : public VirtualMic {
  public:
    // Starts the loop thread and returns at once; CHANNELS is 1, 2, 6 or 8.
    static Result<std::unique_ptr<PwMicSource>> open(std::uint32_t channels);

    // Tells the loop to quit (the node goes away) without waiting for it.
    ~PwMicSource() override;

    void push_chunk(Chunk chunk) override;

  private:
    PwMicSource(std::shared_ptr<MicQueues> queues, QuitSender quit)
        : queues_(std::move(queues)), quit_(std::move(quit)) {}

    std::shared_ptr<MicQueues> queues_;
    QuitSender quit_;
};

}  // namespace strevalix_host::audio
