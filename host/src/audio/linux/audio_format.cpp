/*
 * Turns a channel count into the serialised SPA format a PipeWire stream offers. The count selects
 * a fixed position table, whose entries go into a raw audio description that SPA's builder writes
 * straight into the result's own storage. The finished bytes are then measured against their own
 * header before the pod is handed out. Failures in the lookup or the build carry one
 * caller-supplied context, and a failure in that last check carries the other.
 */
#include "audio/linux/audio_format.hpp"

#include <cstring>

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

namespace strevalix_host::audio {

namespace {

constexpr std::uint32_t kMono[] = {SPA_AUDIO_CHANNEL_MONO};
constexpr std::uint32_t kStereo[] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
constexpr std::uint32_t kSurround51[] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR,
                                         SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
                                         SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR};
constexpr std::uint32_t kSurround71[] = {
    SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
    SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR, SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR};

}  // namespace

std::span<const std::uint32_t> channel_positions(std::uint32_t channels) {
    switch (channels) {
        case 1:
            return kMono;
        case 2:
            return kStereo;
        case 6:
            return kSurround51;
        case 8:
            return kSurround71;
        default:
            return {};
    }
}

Result<FormatPod> build_format_pod(std::uint32_t channels, std::string_view serialize_context,
                                   std::string_view check_context) {
    const auto positions = channel_positions(channels);
    if (positions.empty()) {
        return err(Error(fmt::format("no channel positions for {} channels", channels))
                       .context(std::string(serialize_context)));
    }
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32_LE;
    info.flags = 0;  // positioned: the first position is never empty
    info.rate = kSampleRate;
    info.channels = channels;
    // The longest table has eight entries, well within SPA's position array; the entries after the
    // copied ones stay zero from the initialiser.
    std::memcpy(info.position, positions.data(), positions.size_bytes());

    FormatPod out;
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, out.bytes_.data(),
                         static_cast<std::uint32_t>(out.bytes_.size()));
    const spa_pod* pod = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
    // The builder keeps advancing its offset when a write does not fit, so an offset beyond the
    // storage size reveals a truncated pod.
    if (!pod || builder.state.offset > out.bytes_.size()) {
        return err(Error(fmt::format("format pod needs more than {} bytes", out.bytes_.size()))
                       .context(std::string(serialize_context)));
    }
    out.size_ = builder.state.offset;
    if (auto checked = check_pod_bytes(out.bytes()); !checked) {
        return err(std::move(checked.error()).context(std::string(check_context)));
    }
    return out;
}

Result<void> check_pod_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < sizeof(spa_pod)) {
        return errf("{} bytes cannot hold a pod header", bytes.size());
    }
    spa_pod header{};
    // Copied out because a byte span promises no alignment for a spa_pod.
    std::memcpy(&header, bytes.data(), sizeof header);
    // Pods are padded to 8 bytes: an announced body of 20 becomes 24, so at least 32 bytes must be
    // present with the header.
    const std::size_t body = (static_cast<std::size_t>(header.size) + 7) / 8 * 8;
    if (bytes.size() < sizeof(spa_pod) + body) {
        return errf("pod announces {} body bytes but only {} follow the header", header.size,
                    bytes.size() - sizeof(spa_pod));
    }
    return {};
}

}  // namespace strevalix_host::audio
