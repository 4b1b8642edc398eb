/*
 * Checks the audio format pod by reading it back with the SPA library, and checks that unsupported
 * channel counts are refused. The first test looks at the pod both as a raw list of properties and
 * as a parsed format, the second feeds the byte check shortened and hand-made pods, and the third
 * tries the same bad counts on each function that takes one.
 */
#include "audio/linux/audio_format.hpp"

#include <gtest/gtest.h>

#include <spa/param/audio/format-utils.h>
#include <spa/param/format-utils.h>
#include <spa/pod/iter.h>

#include <vector>

#include "audio/audio_capturer.hpp"
#include "audio/linux/pw_mic_source.hpp"

namespace {

using namespace strevalix_host::audio;

TEST(AudioFormatPod, OffersFloat48kWithTheChannelPositionsInOrder) {
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> table = {
        {1, {SPA_AUDIO_CHANNEL_MONO}},
        {2, {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}},
        {6,
         {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
          SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR}},
        {8,
         {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
          SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR, SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR}},
    };
    for (const auto& [channels, positions] : table) {
        SCOPED_TRACE(channels);
        auto pod = build_format_pod(channels, "serialize", "check");
        // An ASSERT rather than an EXPECT, because the lines below dereference the pod.
        ASSERT_TRUE(pod.has_value()) << pod.error().message();
        const spa_pod* p = pod->pod();
        ASSERT_TRUE(spa_pod_is_object_type(p, SPA_TYPE_OBJECT_Format));
        const auto* object = reinterpret_cast<const spa_pod_object*>(p);
        EXPECT_EQ(object->body.id, SPA_PARAM_EnumFormat);

        // The properties, in the order the daemon reads them.
        std::vector<std::uint32_t> keys;
        const spa_pod_prop* prop;
        // Walks the stored properties directly, since the parsed structure used further down no
        // longer shows their order.
        SPA_POD_OBJECT_FOREACH(object, prop) {
            keys.push_back(prop->key);
        }
        const std::vector<std::uint32_t> order = {
            SPA_FORMAT_mediaType,  SPA_FORMAT_mediaSubtype,   SPA_FORMAT_AUDIO_format,
            SPA_FORMAT_AUDIO_rate, SPA_FORMAT_AUDIO_channels, SPA_FORMAT_AUDIO_position};
        EXPECT_EQ(keys, order);

        spa_audio_info_raw info{};
        ASSERT_GE(spa_format_audio_raw_parse(p, &info), 0);
        EXPECT_EQ(info.format, SPA_AUDIO_FORMAT_F32_LE);
        EXPECT_EQ(info.rate, 48000u);
        EXPECT_EQ(info.channels, channels);
        // The parser sets this flag when the format carries no usable positions, so it must be
        // clear before the position array means anything.
        EXPECT_FALSE(info.flags & SPA_AUDIO_FLAG_UNPOSITIONED);
        // The array has a fixed size; only its first `channels` entries belong to the format.
        EXPECT_EQ(std::vector<std::uint32_t>(info.position, info.position + channels), positions);
        EXPECT_TRUE(check_pod_bytes(pod->bytes()).has_value());
    }
}

TEST(AudioFormatPod, OnlyCompletePodsPassTheCheck) {
    auto pod = build_format_pod(2, "serialize", "check");
    ASSERT_TRUE(pod.has_value());
    const auto bytes = pod->bytes();
    EXPECT_TRUE(check_pod_bytes(bytes).has_value());
    // A pod header is 8 bytes, a 32-bit body size and a 32-bit type, so 7 is one short.
    EXPECT_FALSE(check_pod_bytes(bytes.first(7)).has_value()) << "shorter than a header";
    // The header still announces the full body, of which the last 4 bytes are now missing.
    EXPECT_FALSE(check_pod_bytes(bytes.first(bytes.size() - 4)).has_value()) << "cut body";

    // A body of 5 bytes is padded to 8: 13 bytes are not enough, 16 are.
    std::vector<std::uint8_t> odd(16, 0);
    // Sets the low byte of the little-endian body size. The header's 8 bytes plus 5 make 13, and
    // padding brings that to 16. The type stays 0, so the check passes this pod on its size alone.
    odd[0] = 5;
    EXPECT_FALSE(check_pod_bytes(std::span(odd).first(13)).has_value());
    EXPECT_TRUE(check_pod_bytes(odd).has_value());
}

// Covers the refusals only: zero, the gaps between the supported counts, and 9 just above the
// largest.
TEST(AudioChannelCounts, OnlyOneTwoSixAndEightOpen) {
    for (std::uint32_t channels : {0u, 3u, 4u, 5u, 7u, 9u}) {
        SCOPED_TRACE(channels);
        auto capture = open_audio_capture(channels);
        ASSERT_FALSE(capture.has_value());
        // The whole text is compared, so rewording the message means changing this test; for 3 it
        // reads "unsupported audio channel count 3 (want 2, 6 or 8)".
        EXPECT_EQ(capture.error().message(),
                  fmt::format("unsupported audio channel count {} (want 2, 6 or 8)", channels));
        auto mic = PwMicSource::open(channels);
        ASSERT_FALSE(mic.has_value());
        EXPECT_EQ(mic.error().message(),
                  fmt::format("unsupported virtual-mic channel count {}", channels));
        // An unsupported count is signalled here by an empty list, not by an error.
        EXPECT_TRUE(channel_positions(channels).empty());
        EXPECT_FALSE(build_format_pod(channels, "serialize", "check").has_value());
    }
}

}  // namespace
