// The session's audio thread: captures the desktop's audio, encodes it
// with Opus in 5 ms packets and sends each to the client as one unreliable
// datagram (0xC9). The capture outlives the session in a host-wide slot, so
// a reconnecting client with the same channel count gets audio without a
// new PipeWire stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/audio_capturer.hpp"
#include "error.hpp"
#include "util/named_thread.hpp"

namespace strevalix::quic {
class Connection;
}

namespace strevalix_host::strevalix1 {

// The host-wide slot of the kept audio capture.
struct AudioCaptureSlot {
    std::mutex mu;
    std::unique_ptr<audio::AudioCapturer> capturer;
};

// Sends one unreliable datagram; false when it was refused.
using DatagramSend = std::function<bool(std::span<const std::uint8_t>)>;

// Datagrams on the session's QUIC connection.
DatagramSend connection_datagrams(std::shared_ptr<strevalix::quic::Connection> conn);

// What the thread calls besides the connection; tests replace them.
struct AudioOps {
    std::function<Result<std::unique_ptr<audio::AudioCapturer>>(std::uint32_t)> open;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
    // Wall-clock ns since the Unix epoch, 0 before it.
    std::function<std::uint64_t()> wall_ns;

    static AudioOps platform();
};

struct AudioThreadStart {
    DatagramSend send;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<AudioCaptureSlot> slot;
    std::uint8_t channels = 2;  // as negotiated: 6 and 8 kept, anything else is stereo
    AudioOps ops = AudioOps::platform();
};

inline constexpr std::uint8_t kAudioDatagram = 0xC9;
inline constexpr std::size_t kAudioHeader = 13;

// 0xC9, the sequence number (u32 LE), the timestamp (u64 LE), the packet.
std::vector<std::uint8_t> audio_datagram(std::uint32_t sequence, std::uint64_t timestamp_ns,
                                         std::span<const std::uint8_t> packet);

// The thread body; returns when the session stops, the first open or the
// encoder fails, or a send is refused.
void audio_thread(AudioThreadStart start);

// Starts "strevalix1-audio"; the session joins it at teardown.
Result<NamedThread> start_audio_thread(AudioThreadStart start);

}  // namespace strevalix_host::strevalix1
