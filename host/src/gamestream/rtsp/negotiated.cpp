/*
 * Turns the text of an ANNOUNCE body into checked stream parameters in two steps: attribute_map
 * splits the body into keys and values, then stream_config and audio_params look up the keys they
 * need in that map. Numbers pass through one helper that reports a missing attribute and a
 * malformed one alike, so both meet the same default or rejection. Only the viewport and the
 * packet size can make the video configuration fail; the other values fall back or are clamped. No
 * state is kept between calls.
 */
#include "gamestream/rtsp/negotiated.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "encode/codec.hpp"
#include "strevalix/log.hpp"
#include "util/parse_unsigned.hpp"
#include "util/text.hpp"

namespace strevalix_host::rtsp {

namespace {

using strevalix::log::kv;

// Both bounds are inclusive: 64 and 2048 pass, 63 and 2049 are rejected.
constexpr std::uint64_t MIN_PACKET_SIZE = 64;
constexpr std::uint64_t MAX_PACKET_SIZE = 2048;
constexpr std::uint32_t DEFAULT_FPS = 60;
constexpr std::uint32_t DEFAULT_BITRATE_KBPS = 20000;
constexpr std::uint32_t MAX_MIN_FEC = 16;
constexpr std::uint32_t DEFAULT_MIN_FEC = 2;
// The feature bit by which a client asks for sealed audio packets.
constexpr std::uint32_t AUDIO_ENCRYPTION_FLAG = 0x20;

// The attribute as an unsigned 32-bit decimal; nothing when absent or not
// a number.
std::optional<std::uint32_t> number(const Attributes& attrs, std::string_view key) {
    // The map's std::less<> comparator lets a string_view be looked up without building a
    // std::string.
    const auto it = attrs.find(key);
    if (it == attrs.end()) return std::nullopt;
    return parse_unsigned<std::uint32_t>(text::trim(it->second));
}

// The trimmed value is compared as text, so "1" selects H265 but "01" does not. A missing or
// unknown value means H264, not a rejection.
ApiCodec announced_codec(const Attributes& attrs) {
    const auto it = attrs.find("x-nv-vqos[0].bitStreamFormat");
    if (it == attrs.end()) return ApiCodec::H264;
    const std::string_view v = text::trim(it->second);
    if (v == "1") return ApiCodec::H265;
    if (v == "2") return ApiCodec::Av1;
    return ApiCodec::H264;
}

void warning(const Warn& warn, std::string_view message,
             std::initializer_list<strevalix::log::Field> fields = {}) {
    constexpr auto kWarn = strevalix::log::Level::Warn;
    // A callback that is set replaces the log entirely; the level check applies only to the direct
    // path.
    if (warn) {
        warn(message, fields);
    } else if (strevalix::log::enabled(kWarn, LOG_TARGET)) {
        strevalix::log::write(kWarn, LOG_TARGET, message, fields);
    }
}

Codec encoder_codec(ApiCodec codec) {
    switch (codec) {
        case ApiCodec::H264:
            return Codec::H264;
        case ApiCodec::H265:
            return Codec::H265;
        case ApiCodec::Av1:
            return Codec::Av1;
    }
    // Needed for a value outside the cases above: running off the end of a non-void function is
    // undefined behaviour.
    return Codec::H264;
}

}  // namespace

Attributes attribute_map(std::string_view body) {
    Attributes attrs;
    while (!body.empty()) {
        const std::size_t lf = body.find('\n');
        std::string_view line = body.substr(0, lf);
        // Without the npos case, lf + 1 would wrap to 0 and the loop would see the same last line
        // forever.
        body = lf == std::string_view::npos ? std::string_view{} : body.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("a=")) continue;
        line.remove_prefix(2);
        // The first colon splits the line, so "a=k:v:w" gives key "k" and value "v:w".
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        attrs.insert_or_assign(std::string(line.substr(0, colon)),
                               std::string(line.substr(colon + 1)));
    }
    return attrs;
}

std::optional<StreamConfig> stream_config(const Attributes& attrs, const Warn& warn) {
    StreamConfig cfg;
    const auto width = number(attrs, "x-nv-video[0].clientViewportWd");
    if (!width) return std::nullopt;
    const auto height = number(attrs, "x-nv-video[0].clientViewportHt");
    if (!height) return std::nullopt;
    // Zero parses as a valid number and needs its own check; a missing side has already returned
    // above, without a warning.
    if (*width == 0 || *height == 0) {
        warning(warn, "RTSP ANNOUNCE: zero viewport size — rejecting",
                {kv("width", *width), kv("height", *height)});
        return std::nullopt;
    }
    cfg.width = *width;
    cfg.height = *height;
    const auto packet_size = number(attrs, "x-nv-video[0].packetSize");
    if (!packet_size) return std::nullopt;
    if (*packet_size < MIN_PACKET_SIZE || *packet_size > MAX_PACKET_SIZE) {
        warning(warn, "RTSP ANNOUNCE: out-of-range packetSize — rejecting",
                {kv("packet_size", *packet_size)});
        return std::nullopt;
    }
    cfg.packet_size = *packet_size;
    const auto fps = number(attrs, "x-nv-video[0].maxFPS");
    cfg.fps = fps && *fps != 0 ? *fps : DEFAULT_FPS;
    cfg.bitrate_kbps =
        number(attrs, "x-nv-vqos[0].bw.maximumBitrateKbps").value_or(DEFAULT_BITRATE_KBPS);
    cfg.codec = announced_codec(attrs);
    const auto range = number(attrs, "x-nv-video[0].dynamicRangeMode");
    if (range && *range != 0) {
        warning(warn,
                "client requested HDR (dynamicRangeMode != 0) but host is not HDR-capable — "
                "streaming 8-bit SDR");
    }
    cfg.hdr = false;
    const auto min_fec = number(attrs, "x-nv-vqos[0].fec.minRequiredFecPackets");
    // The clamp comes before the narrowing cast: 300 becomes 16, where the cast alone would give
    // 44. An explicit 0 is kept; only a missing value gives 2.
    cfg.min_fec =
        static_cast<std::uint8_t>(min_fec ? std::min(*min_fec, MAX_MIN_FEC) : DEFAULT_MIN_FEC);
    return cfg;
}

AudioParams audio_params(const Attributes& attrs, const Warn& warn) {
    AudioParams ap;
    if (const auto channels = number(attrs, "x-nv-audio.surround.numChannels")) {
        // Any other count leaves the channels that AudioParams starts with.
        if (*channels == 2 || *channels == 6 || *channels == 8) {
            ap.channels = static_cast<std::uint8_t>(*channels);
        } else {
            warning(warn, "unsupported channel count — using stereo", {kv("channels", *channels)});
        }
    }
    // An empty optional compares unequal to 1, so a missing attribute gives false, as does any
    // number but 1.
    ap.high_quality = number(attrs, "x-nv-audio.surround.AudioQuality") == 1U;
    const auto duration = number(attrs, "x-nv-aqos.packetDuration");
    // The result is either 5 or 10: 7 gives 5, 20 gives 10, and a missing value gives 5.
    ap.packet_duration_ms = duration && *duration >= 10 ? 10 : 5;
    const auto features = number(attrs, "x-nv-general.featureFlags");
    ap.encrypt = features && (*features & AUDIO_ENCRYPTION_FLAG) != 0;
    return ap;
}

std::string describe(const StreamConfig& cfg) {
    // Doubled braces are fmt's escape for a literal brace.
    return fmt::format(
        "StreamConfig {{ width: {}, height: {}, fps: {}, packet_size: {}, bitrate_kbps: {}, "
        "codec: {}, min_fec: {}, hdr: {} }}",
        cfg.width, cfg.height, cfg.fps, cfg.packet_size, cfg.bitrate_kbps,
        codec_name(encoder_codec(cfg.codec)), cfg.min_fec, cfg.hdr);
}

std::string describe(const AudioParams& ap) {
    return fmt::format(
        "AudioParams {{ channels: {}, high_quality: {}, packet_duration_ms: {}, encrypt: {} }}",
        ap.channels, ap.high_quality, ap.packet_duration_ms, ap.encrypt);
}

}  // namespace strevalix_host::rtsp
