/*
 * Moves captured audio to the client as Opus datagrams on a thread of its own. audio_thread takes
 * a capture from the shared slot, then loops: each chunk is appended to an AudioStream, which
 * encodes and sends the whole blocks and holds the rest for the next chunk. A lost capture is
 * reopened in the loop, and a working one returns to the slot at the end for a later session. The
 * loop ends when the stop flag is set or a send is refused.
 */
#include "strevalix1/audio_thread.hpp"

#include <array>
#include <optional>
#include <system_error>
#include <thread>

#include "strevalix/log.hpp"
#include "strevalix/quic.hpp"
#include "strevalix1/log_target.hpp"
#include "strevalix1/opus_codec.hpp"

namespace strevalix_host::strevalix1 {

namespace {

using strevalix::log::kv;
using namespace std::chrono_literals;

constexpr auto kReopenSpacing = 2s;
constexpr auto kReopenPoll = 200ms;

std::uint32_t channel_count(std::uint8_t negotiated) {
    // Any count other than 6 or 8, including 0 and 1, falls back to stereo.
    return negotiated == 6 || negotiated == 8 ? negotiated : 2;
}

// Takes the kept capture when it has the right channel count, else opens
// one; the slot's lock is held throughout, so sessions starting together
// open one after the other.
Result<std::unique_ptr<audio::AudioCapturer>> take_capture(AudioCaptureSlot& slot,
                                                           std::uint32_t channels,
                                                           const AudioOps& ops) {
    std::lock_guard lock(slot.mu);
    std::unique_ptr<audio::AudioCapturer> kept = std::move(slot.capturer);
    if (kept && kept->channels() == channels) {
        // A kept capture may have gone unread since the last session, so it is drained before
        // reuse.
        kept->drain();
        return kept;
    }
    // The capture with the wrong channel count is destroyed before the new one opens, so this
    // thread does not hold two at once. If the open fails, the slot stays empty.
    kept.reset();
    return ops.open(channels);
}

void keep_capture(AudioCaptureSlot& slot, std::unique_ptr<audio::AudioCapturer> capturer) {
    // Declared before the lock so that it is destroyed after it: the replaced capture is torn down
    // with the mutex already released.
    std::unique_ptr<audio::AudioCapturer> old;
    std::lock_guard lock(slot.mu);
    old = std::move(slot.capturer);
    slot.capturer = std::move(capturer);
}

class AudioStream {
  public:
    AudioStream(AudioThreadStart& start, std::uint32_t channels, AudioEncoder encoder)
        : s_(start), channels_(channels), encoder_(std::move(encoder)) {
        pending_.reserve(960 * std::size_t{channels});
    }

    // Encodes and sends every whole block; false once a send was refused.
    bool send_blocks() {
        // Samples are interleaved, so a block is frames times channels. With two and a half blocks
        // pending, two are sent and the half stays in pending_.
        const std::size_t block = std::size_t{kAudioBlockFrames} * channels_;
        std::size_t at = 0;
        bool open = true;
        while (open && pending_.size() - at >= block) {
            const std::span<const float> samples(pending_.data() + at, block);
            // Advanced before encoding, so a block that fails to encode is skipped and not tried
            // again. The sequence number moves only after an accepted send, so such a block leaves
            // no gap in the numbering.
            at += block;
            const std::uint64_t timestamp = s_.ops.wall_ns();
            auto n = encoder_.encode(samples, packet_);
            if (!n) {
                SX_WARN(kTarget, "opus encode", kv("error", n.error().message()));
                continue;
            }
            const auto datagram =
                audio_datagram(sequence_, timestamp, std::span(packet_).first(*n));
            if (!s_.send(datagram)) {
                open = false;
                break;
            }
            ++sequence_;
        }
        // Erased once after the loop, so the remainder is shifted to the front a single time
        // however many blocks went out.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
        return open;
    }

    void append(const audio::Chunk& chunk) {
        pending_.insert(pending_.end(), chunk.begin(), chunk.end());
    }

  private:
    AudioThreadStart& s_;
    std::uint32_t channels_;
    AudioEncoder encoder_;
    std::vector<float> pending_;
    std::array<std::uint8_t, kMaxOpusPacket> packet_{};
    std::uint32_t sequence_ = 0;
};

}  // namespace

DatagramSend connection_datagrams(std::shared_ptr<strevalix::quic::Connection> conn) {
    return [conn = std::move(conn)](std::span<const std::uint8_t> d) {
        return conn->send_datagram(d).has_value();
    };
}

AudioOps AudioOps::platform() {
    AudioOps ops;
    ops.open = [](std::uint32_t channels) { return audio::open_audio_capture(channels); };
    ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    ops.now = [] { return std::chrono::steady_clock::now(); };
    ops.wall_ns = [] {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        // A clock set before the epoch gives 0, not a huge unsigned value.
        return ns < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ns);
    };
    return ops;
}

std::vector<std::uint8_t> audio_datagram(std::uint32_t sequence, std::uint64_t timestamp_ns,
                                         std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> d;
    d.reserve(kAudioHeader + packet.size());
    d.push_back(kAudioDatagram);
    // Both numbers are written lowest byte first: sequence 0x01020304 becomes 04 03 02 01. With
    // the type byte and the 8-byte timestamp, 13 bytes precede the packet.
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
    for (int i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(timestamp_ns >> (8 * i)));
    d.insert(d.end(), packet.begin(), packet.end());
    return d;
}

void audio_thread(AudioThreadStart start) {
    const std::uint32_t channels = channel_count(start.channels);
    auto opened = take_capture(*start.slot, channels, start.ops);
    if (!opened) {
        SX_WARN(kTarget, "strevalix/1 audio unavailable — session continues without it",
                kv("error", opened.error().message()));
        return;
    }
    std::unique_ptr<audio::AudioCapturer> capturer = std::move(*opened);
    auto encoder = AudioEncoder::create(channels);
    if (!encoder) {
        SX_ERROR(kTarget, "opus encoder", kv("error", encoder.error().message()));
        // The capture itself works, so it goes back for the next session.
        keep_capture(*start.slot, std::move(capturer));
        return;
    }
    SX_INFO(kTarget, "strevalix/1 audio streaming (Opus 48 kHz, 5 ms datagrams)",
            kv("channels", channels));
    AudioStream stream(start, channels, std::move(*encoder));
    std::optional<std::chrono::steady_clock::time_point> last_failed_reopen;

    while (!start.stop->load()) {
        if (!capturer) {
            // Capture lost: reopen at most every 2 s after a failure.
            if (last_failed_reopen && std::chrono::duration_cast<std::chrono::seconds>(
                                          start.ops.now() - *last_failed_reopen) < kReopenSpacing) {
                start.ops.sleep(kReopenPoll);
                continue;
            }
            auto reopened = start.ops.open(channels);
            if (!reopened) {
                SX_DEBUG(kTarget, "audio reopen failed — will retry",
                         kv("error", reopened.error().message()));
                last_failed_reopen = start.ops.now();
                start.ops.sleep(kReopenPoll);
                continue;
            }
            SX_INFO(kTarget, "strevalix/1 audio capture reopened");
            capturer = std::move(*reopened);
        }
        auto chunk = capturer->next_chunk();
        if (!chunk) {
            SX_WARN(kTarget, "audio capture lost — reopening",
                    kv("error", chunk.error().message()));
            capturer.reset();
            continue;
        }
        stream.append(*chunk);
        if (!stream.send_blocks()) break;
    }
    // Stopped while the capture was lost: the slot is left as it is.
    if (capturer) keep_capture(*start.slot, std::move(capturer));
}

Result<NamedThread> start_audio_thread(AudioThreadStart start) {
    try {
        // The thread's own stop token is ignored; stopping goes through start.stop. The lambda is
        // mutable so that `start` can be moved on into audio_thread.
        return NamedThread("strevalix1-audio", [start = std::move(start)](std::stop_token) mutable {
            audio_thread(std::move(start));
        });
    } catch (const std::system_error& e) {
        return err(Error(e.what()).context("spawn strevalix1-audio thread"));
    }
}

}  // namespace strevalix_host::strevalix1
