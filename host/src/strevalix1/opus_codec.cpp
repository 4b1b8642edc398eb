/*
 * Wraps libopus in owning types for the session's audio and the clients' microphones.
 * AudioEncoder::create() picks the plain or the multistream encoder from the layout and leaves
 * exactly one of the two pointers set; set_bitrate() and encode() branch on that. Negative libopus
 * results become an Error that names the failing call. Encoders and decoders carry state from
 * packet to packet, so each object belongs to one stream, with its blocks or packets passed in
 * order.
 */
#include "strevalix1/opus_codec.hpp"

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <climits>

#include <fmt/format.h>

namespace strevalix_host::strevalix1 {

namespace {

Error opus_error(std::string_view call, int code) {
    return Error(fmt::format("{}: {}", call, opus_error_text(code)));
}

}  // namespace

std::string opus_error_text(int code) {
    // OPUS_INTERNAL_ERROR is -3, so this yields -8. Code 0 is redirected as well; otherwise a
    // failed create that left OPUS_OK behind would read "success".
    if (code > -1 || code < -7) code = OPUS_INTERNAL_ERROR - 5;  // -8
    return opus_strerror(code);
}

// Called by unique_ptr only for a non-null pointer, so the encoder kind that was not created needs
// no special handling.
void AudioEncoder::Free::operator()(OpusEncoder* e) const {
    opus_encoder_destroy(e);
}

void AudioEncoder::Free::operator()(OpusMSEncoder* e) const {
    opus_multistream_encoder_destroy(e);
}

AudioEncoder::~AudioEncoder() = default;

// Any failure returns before `enc` is handed out, and its destructor then frees an encoder that
// was created but not fully configured.
Result<AudioEncoder> AudioEncoder::create(std::uint32_t channels, bool high_quality) {
    AudioEncoder enc;
    enc.layout_ = opus_layout(channels, high_quality);
    const OpusLayout& l = enc.layout_;
    int code = OPUS_OK;
    if (!l.multistream()) {
        enc.single_.reset(
            opus_encoder_create(kOpusRate, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &code));
        if (code != OPUS_OK || !enc.single_) return err(opus_error("opus_encoder_create", code));
        // Turning VBR off makes packets of equal duration equal in size: at 96000 bit/s, a 5 ms
        // block takes about 60 bytes.
        if (int c = opus_encoder_ctl(enc.single_.get(), OPUS_SET_VBR(0)); c != OPUS_OK) {
            return err(opus_error("opus_encoder_ctl", c));
        }
        if (int c = opus_encoder_ctl(enc.single_.get(), OPUS_SET_BITRATE(l.bitrate));
            c != OPUS_OK) {
            return err(opus_error("opus_encoder_ctl", c));
        }
        return enc;
    }
    // Channel count, stream counts and mapping must describe the same layout, so all of them are
    // taken from `l`.
    enc.multi_.reset(opus_multistream_encoder_create(kOpusRate, static_cast<int>(l.channels),
                                                     l.streams, l.coupled, l.mapping().data(),
                                                     OPUS_APPLICATION_RESTRICTED_LOWDELAY, &code));
    if (code != OPUS_OK || !enc.multi_) {
        return err(opus_error("opus_multistream_encoder_create", code));
    }
    if (int c = opus_multistream_encoder_ctl(enc.multi_.get(), OPUS_SET_VBR(0)); c != OPUS_OK) {
        return err(opus_error("opus_multistream_encoder_ctl", c));
    }
    if (int c = opus_multistream_encoder_ctl(enc.multi_.get(), OPUS_SET_BITRATE(l.bitrate));
        c != OPUS_OK) {
        return err(opus_error("opus_multistream_encoder_ctl", c));
    }
    return enc;
}

// Affects the blocks encoded afterwards. layout() keeps reporting the original bit rate, as
// `layout_` is not updated.
Result<void> AudioEncoder::set_bitrate(int bitrate) {
    const int c = single_ ? opus_encoder_ctl(single_.get(), OPUS_SET_BITRATE(bitrate))
                          : opus_multistream_encoder_ctl(multi_.get(), OPUS_SET_BITRATE(bitrate));
    if (c != OPUS_OK) {
        return err(opus_error(single_ ? "opus_encoder_ctl" : "opus_multistream_encoder_ctl", c));
    }
    return {};
}

Result<std::size_t> AudioEncoder::encode(std::span<const float> block,
                                         std::span<std::uint8_t> out) {
    // Sizes count samples over all channels. With 6 channels, 5 ms is 240 × 6 = 1440 samples and
    // 10 ms is 2880; any other size, an empty block included, is refused. The division below is
    // therefore exact and gives 240 or 480 frames.
    const std::size_t five_ms = std::size_t{kAudioBlockFrames} * layout_.channels;
    if (block.size() != five_ms && block.size() != 2 * five_ms) {
        return errf("audio block of {} samples, want {} or {}", block.size(), five_ms, 2 * five_ms);
    }
    const int frames = static_cast<int>(block.size() / layout_.channels);
    // Opus takes a signed 32-bit length, so a larger buffer is capped before the cast could
    // overflow.
    const auto room = static_cast<opus_int32>(std::min<std::size_t>(out.size(), INT_MAX));
    if (single_) {
        const int n = opus_encode_float(single_.get(), block.data(), frames, out.data(), room);
        if (n < 0) return err(opus_error("opus_encode_float", n));
        return static_cast<std::size_t>(n);
    }
    const int n =
        opus_multistream_encode_float(multi_.get(), block.data(), frames, out.data(), room);
    if (n < 0) return err(opus_error("opus_multistream_encode_float", n));
    return static_cast<std::size_t>(n);
}

void MicDecoder::Free::operator()(OpusDecoder* d) const {
    opus_decoder_destroy(d);
}

MicDecoder::~MicDecoder() = default;

// The decoder always outputs two channels; Opus itself spreads a mono packet over both.
Result<MicDecoder> MicDecoder::create() {
    MicDecoder dec;
    int code = OPUS_OK;
    dec.dec_.reset(opus_decoder_create(kOpusRate, 2, &code));
    if (code != OPUS_OK || !dec.dec_) return err(opus_error("opus_decoder_create", code));
    return dec;
}

Result<int> MicDecoder::decode(std::span<const std::uint8_t> packet, std::span<float> out) {
    // `out` holds interleaved stereo, so 11520 floats make room for 5760 frames. With a smaller
    // buffer, a packet that does not fit comes back as an error. An empty packet is taken by Opus
    // as a lost one, and it fills the given number of frames with concealment audio.
    const int frames = std::min<int>(kMaxFrames, static_cast<int>(out.size() / 2));
    const int n = opus_decode_float(dec_.get(), packet.data(),
                                    static_cast<opus_int32>(packet.size()), out.data(), frames, 0);
    if (n < 0) return err(opus_error("opus_decode_float", n));
    return n;
}

}  // namespace strevalix_host::strevalix1
