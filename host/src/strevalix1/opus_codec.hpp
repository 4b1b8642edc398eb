// The Opus encoder of the session's audio (one stream for stereo, the
// multistream encoder for 6 and 8 channels) and the decoder of a client's
// microphone. Errors read "<call>: <Opus's text for the code>".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "audio_layout/opus_layout.hpp"
#include "error.hpp"

struct OpusEncoder;
struct OpusMSEncoder;
struct OpusDecoder;

namespace strevalix_host::strevalix1 {

// Opus's text for an error code; codes outside -1..-7 get the text of the
// unknown-error code (-8).
std::string opus_error_text(int code);

inline constexpr int kOpusRate = 48000;
inline constexpr int kAudioBlockFrames = 240;  // 5 ms
inline constexpr std::size_t kMaxOpusPacket = 4096;

// Restricted low delay, constant bitrate, 48 kHz.
class AudioEncoder {
  public:
    static Result<AudioEncoder> create(std::uint32_t channels, bool high_quality = false);

    AudioEncoder(AudioEncoder&&) noexcept = default;
    AudioEncoder& operator=(AudioEncoder&&) noexcept = default;
    ~AudioEncoder();

    const OpusLayout& layout() const { return layout_; }

    // Replaces the layout's bit rate (bits per second, all streams).
    Result<void> set_bitrate(int bitrate);

    // Encodes one block of kAudioBlockFrames (5 ms) or 2 × kAudioBlockFrames
    // (10 ms) interleaved frames into OUT; returns the packet's length.
    Result<std::size_t> encode(std::span<const float> block, std::span<std::uint8_t> out);

  private:
    AudioEncoder() = default;
    struct Free {
        void operator()(OpusEncoder* e) const;
        void operator()(OpusMSEncoder* e) const;
    };
    OpusLayout layout_ = OPUS_STEREO;
    std::unique_ptr<OpusEncoder, Free> single_;
    std::unique_ptr<OpusMSEncoder, Free> multi_;
};

// 48 kHz stereo.
class MicDecoder {
  public:
    // The longest Opus packet: 120 ms per channel.
    static constexpr int kMaxFrames = 5760;

    static Result<MicDecoder> create();

    MicDecoder(MicDecoder&&) noexcept = default;
    MicDecoder& operator=(MicDecoder&&) noexcept = default;
    ~MicDecoder();

    // Decodes PACKET into OUT (room for kMaxFrames stereo frames, no in-band
    // FEC); returns the frames per channel.
    Result<int> decode(std::span<const std::uint8_t> packet, std::span<float> out);

  private:
    MicDecoder() = default;
    struct Free {
        void operator()(OpusDecoder* d) const;
    };
    std::unique_ptr<OpusDecoder, Free> dec_;
};

}  // namespace strevalix_host::strevalix1
