// The cached capability probes.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "encode/capability_probes.hpp"
#include "encode_support.hpp"
#include "log_capture.hpp"

namespace strevalix_host {
namespace {

// Checks that capability answers are computed once, logged once and leave libav's log level as it
// was. Hevc444Cache is built from two callbacks, one telling whether the host uses VAAPI and one
// doing the probe, so counters in the callbacks show what really ran. The direct probe functions
// are run through RecordingSeam, which shows their opens and can let a software encoder answer.
// The cached support functions keep their answer for the whole process, so their tests make the
// direct calls first and then ask the cache repeatedly.
TEST(Hevc444Probe, VaapiHostsDeclineWithoutProbing) {
    sxtest::LogCapture logs;
    int probes = 0;
    Hevc444Cache cache([] { return true; }, [&] { return ++probes, true; });
    EXPECT_FALSE(cache.answer(Codec::H265));
    EXPECT_FALSE(cache.answer(Codec::H265));
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(logs.count("VAAPI HEVC 4:4:4 encode is not implemented yet — declining (encoding "
                         "4:2:0)"),
              1u);
    EXPECT_EQ(logs.count("HEVC 4:4:4 encode capability probed supported=false"), 1u);
}

// Asks about H.264 and AV1 first, so a "no" for those codecs would be caught if it were stored as
// the HEVC answer. The later H.264 question checks the reverse: a cached "yes" must not leak to
// another codec.
TEST(Hevc444Probe, OnlyTheHevcAnswerIsCached) {
    sxtest::LogCapture logs;
    int probes = 0;
    Hevc444Cache cache([] { return false; }, [&] { return ++probes, true; });
    EXPECT_FALSE(cache.answer(Codec::H264));
    EXPECT_FALSE(cache.answer(Codec::Av1));
    EXPECT_EQ(probes, 0);
    EXPECT_TRUE(cache.answer(Codec::H265));
    EXPECT_TRUE(cache.answer(Codec::H265));
    EXPECT_FALSE(cache.answer(Codec::H264));
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(logs.count("HEVC 4:4:4 encode capability probed supported=true"), 1u);
}

TEST(Hevc444Probe, ConcurrentFirstCallersShareOneProbe) {
    std::atomic<int> probes{0};
    Hevc444Cache cache([] { return false; },
                       [&] {
                           ++probes;
                           // The pause keeps the first probe running while the other threads
                           // arrive. They must wait for its result instead of starting their own
                           // or returning early with a "no".
                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                           return true;
                       });
    std::vector<std::thread> threads;
    std::atomic<int> yes{0};
    for (int i = 0; i < 4; ++i) {
        // Counts the "yes" answers; with all four expected, a thread that got a default value
        // before the probe ended would show up.
        threads.emplace_back([&] { yes += cache.answer(Codec::H265) ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(probes.load(), 1);
    EXPECT_EQ(yes.load(), 4);
}

TEST(Hevc444Probe, RealNvencProbeSaysNoAndRestoresTheLogLevel) {
    // The level is global to the process, so it is set to a known value first. Probing may change
    // it but has to put it back, also when the open fails.
    av_log_set_level(AV_LOG_INFO);
    sxtest::RecordingSeam seam;
    EXPECT_FALSE(probe_nvenc_hevc_444());
    EXPECT_EQ(av_log_get_level(), AV_LOG_INFO);
    ASSERT_EQ(seam.opens.size(), 1u);
    // The probe has to ask for the same 4:4:4 setup a real session uses, the planar format and the
    // "rext" profile, or its answer would not carry over.
    const auto& s = seam.opens[0];
    EXPECT_EQ(s.encoder, "hevc_nvenc");
    EXPECT_EQ(s.pix_fmt, AV_PIX_FMT_YUV444P);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 480);
    EXPECT_EQ(s.framerate.num, 30);
    EXPECT_EQ(s.bit_rate, 2'000'000);
    EXPECT_EQ(sxtest::option(s, "profile"), "rext");
}

TEST(Hevc444Probe, ProbeThroughAFourFourFourStandIn) {
    // An encoder that takes HEVC 4:4:4 answers yes.
    auto options = sxtest::x26x_options();
    options.emplace_back("profile", "main444-8");
    sxtest::RecordingSeam seam(sxtest::always("libx265", options));
    // A different level from the failing case shows that the previous value is restored, not a
    // fixed one.
    av_log_set_level(AV_LOG_WARNING);
    EXPECT_TRUE(probe_nvenc_hevc_444());
    EXPECT_EQ(av_log_get_level(), AV_LOG_WARNING);
}

TEST(NvencCodecProbe, EachCodecOpenedOnceAtTheProbeSize) {
    // No GPU here: every real open fails, each codec is tried once.
    sxtest::LogCapture logs;
    av_log_set_level(AV_LOG_INFO);
    {
        sxtest::RecordingSeam seam;
        EXPECT_EQ(probe_nvenc_codecs(), CodecSupport{});
        EXPECT_EQ(av_log_get_level(), AV_LOG_INFO);
        ASSERT_EQ(seam.opens.size(), 3u);
        const char* names[] = {"h264_nvenc", "hevc_nvenc", "av1_nvenc"};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& s = seam.opens[i];
            EXPECT_EQ(s.encoder, names[i]);
            EXPECT_EQ(s.width, 640);
            EXPECT_EQ(s.height, 480);
            EXPECT_EQ(s.framerate.num, 30);
            EXPECT_EQ(s.bit_rate, 2'000'000);
        }
    }
    // Through a stand-in that takes only H.264, only H.264 is found.
    {
        sxtest::RecordingSeam seam([](const auto& s) -> std::optional<ffmpeg::StandIn> {
            if (s.encoder != "h264_nvenc") return std::nullopt;
            return ffmpeg::StandIn{"rawvideo", {}};
        });
        EXPECT_EQ(probe_nvenc_codecs(), (CodecSupport{true, false, false}));
    }
    // The cached answer: probed once, one line.
    EXPECT_EQ(nvenc_codec_support(), CodecSupport{});
    EXPECT_EQ(nvenc_codec_support(), CodecSupport{});
    EXPECT_EQ(logs.count("NVENC encode capabilities probed h264=false h265=false av1=false"), 1u);
}

TEST(VaapiProbe, NoDeviceMeansNoCodecAndTheLevelIsBack) {
    sxtest::LogCapture logs;
    av_log_set_level(AV_LOG_INFO);
    const auto direct = probe_vaapi_codecs();
    EXPECT_FALSE(direct.h264);
    EXPECT_FALSE(direct.h265);
    EXPECT_FALSE(direct.av1);
    EXPECT_EQ(av_log_get_level(), AV_LOG_INFO);
    // The first cached call may probe; this one and the next must share a single log line.
    const auto cached = vaapi_codec_support();
    EXPECT_FALSE(cached.h264 || cached.h265 || cached.av1);
    vaapi_codec_support();
    EXPECT_EQ(logs.count("VAAPI encode capabilities probed h264=false h265=false av1=false"), 1u);
    EXPECT_EQ(av_log_get_level(), AV_LOG_INFO);
}

}  // namespace
}  // namespace strevalix_host
