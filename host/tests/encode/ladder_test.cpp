// The NVENC bit-rate ladder.
#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "encode/bitrate_ladder.hpp"
#include "encode/open_video.hpp"
#include "encode_support.hpp"
#include "log_capture.hpp"

namespace strevalix_host {
namespace {

using Rates = std::vector<std::uint64_t>;

// The first rung is the request itself, followed by the codec's ceiling if the request is above
// it. Each later rung is three quarters of the one before, rounded down, and the list ends with
// the first rung at or below 50 Mbit/s. For H.264, 600M is followed by the ceiling of 480M and
// then 360M; further down, 113,906,250 gives 85,429,687.
TEST(BitrateLadder, Examples) {
    EXPECT_EQ(nvenc_bitrate_ladder(Codec::H265, 100'000'000),
              (Rates{100'000'000, 75'000'000, 56'250'000, 42'187'500}));
    EXPECT_EQ(nvenc_bitrate_ladder(Codec::H264, 600'000'000),
              (Rates{600'000'000, 480'000'000, 360'000'000, 270'000'000, 202'500'000, 151'875'000,
                     113'906'250, 85'429'687, 64'072'265, 48'054'198}));
    for (Codec c : {Codec::H264, Codec::H265, Codec::Av1}) {
        EXPECT_EQ(nvenc_bitrate_ladder(c, 20'000'000), (Rates{20'000'000}));
        EXPECT_EQ(nvenc_bitrate_ladder(c, 50'000'000), (Rates{50'000'000}));
    }
    // One bit per second above the 50M limit is enough for a second rung. In the next case,
    // 66,666,667 steps to exactly 50,000,000, which ends the list.
    EXPECT_EQ(nvenc_bitrate_ladder(Codec::H265, 50'000'001), (Rates{50'000'001, 37'500'000}));
    EXPECT_EQ(nvenc_bitrate_ladder(Codec::H265, 66'666'667), (Rates{66'666'667, 50'000'000}));
    // Exactly at the ceiling: no extra ceiling rung.
    EXPECT_EQ(nvenc_bitrate_ladder(Codec::Av1, 1'200'000'000).at(1), 900'000'000u);
    // The largest request does not overflow.
    auto huge = nvenc_bitrate_ladder(Codec::Av1, UINT64_MAX);
    EXPECT_EQ(huge.at(1), 1'200'000'000u);
    EXPECT_LE(huge.back(), 50'000'000u);
}

// Stands for a successful open. The ladder tests look only at whether an encoder came back, so it
// accepts everything and produces nothing.
class NullEncoder : public Encoder {
  public:
    Result<void> submit(const capture::CapturedFrame&) override { return {}; }
    void request_keyframe() override {}
    Result<std::optional<EncodedFrame>> poll() override { return std::nullopt; }
    Result<void> flush() override { return {}; }
};

// Opens fail with `code` on the rates listed, else succeed.
struct ScriptedOpener {
    explicit ScriptedOpener(std::vector<std::uint64_t> refused_rates = {}, int error = -EINVAL)
        : refused(std::move(refused_rates)), code(error) {}
    std::vector<std::uint64_t> refused;
    int code;
    std::vector<std::uint64_t> tried;

    // The returned function keeps a pointer to this object, so the opener must outlive it and must
    // not be moved. Rates are recorded before the decision, so `tried` includes the refused ones.
    // The error text names h264_nvenc whatever the codec, which is why the H.265 tests below
    // expect that name too.
    RungOpener fn() {
        return [this](std::uint64_t rate) -> EncoderOpenResult {
            tried.push_back(rate);
            if (std::find(refused.begin(), refused.end(), rate) != refused.end()) {
                return std::unexpected(EncoderOpenFailure{
                    Error(code == -EINVAL ? "Invalid argument" : "Operation not permitted")
                        .context(fmt::format("open h264_nvenc (1920x1080@60, {} bps)", rate)),
                    code});
            }
            return std::unique_ptr<Encoder>(std::make_unique<NullEncoder>());
        };
    }
};

TEST(BitrateLadder, StepsDownOnInvalidArgumentWithOneWarning) {
    sxtest::LogCapture logs;
    ScriptedOpener opener({600'000'000});
    auto enc = open_through_ladder(Codec::H264, 600'000'000, opener.fn());
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(opener.tried, (Rates{600'000'000, 480'000'000}));
    EXPECT_EQ(logs.count("this GPU's NVENC refused the requested bitrate (EINVAL) — opened at the "
                         "highest rate it accepts; request AV1 or a lower bitrate for more"),
              1u);
    // The warning gives both rates in Mbit/s and appears once, however many rungs were refused.
    EXPECT_EQ(logs.count("requested_mbps=600 opened_mbps=480 codec=h264_nvenc"), 1u);

    ScriptedOpener deeper({100'000'000, 75'000'000});
    // Cleared so that the second run is counted by itself. Its opened rate of 56,250,000 is logged
    // as 56.
    logs.clear();
    ASSERT_TRUE(open_through_ladder(Codec::H265, 100'000'000, deeper.fn()).has_value());
    EXPECT_EQ(deeper.tried, (Rates{100'000'000, 75'000'000, 56'250'000}));
    EXPECT_EQ(logs.count("opened_mbps=56 codec=hevc_nvenc"), 1u);
}

TEST(BitrateLadder, FirstRungSuccessLogsNothing) {
    sxtest::LogCapture logs;
    ScriptedOpener opener;
    ASSERT_TRUE(open_through_ladder(Codec::H265, 100'000'000, opener.fn()).has_value());
    EXPECT_EQ(opener.tried.size(), 1u);
    EXPECT_EQ(logs.count("refused the requested bitrate"), 0u);
}

TEST(BitrateLadder, OtherErrorsStopAtOnce) {
    // The text mentions "Invalid argument" nowhere; the code decides.
    ScriptedOpener opener({100'000'000, 75'000'000}, -EPERM);
    auto enc = open_through_ladder(Codec::H265, 100'000'000, opener.fn());
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(opener.tried.size(), 1u);
    EXPECT_EQ(enc.error().message(),
              "open h264_nvenc (1920x1080@60, 100000000 bps): Operation not permitted");
}

TEST(BitrateLadder, InvalidThroughoutReturnsTheLastError) {
    sxtest::LogCapture logs;
    // Refusing the whole ladder, four rungs from 100M down to 42,187,500, leaves no rate that
    // opens. The error returned is that of the lowest rung, and no warning is logged because
    // nothing was opened.
    ScriptedOpener opener(nvenc_bitrate_ladder(Codec::H265, 100'000'000));
    auto enc = open_through_ladder(Codec::H265, 100'000'000, opener.fn());
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(opener.tried.size(), 4u);
    EXPECT_EQ(enc.error().message(),
              "open h264_nvenc (1920x1080@60, 42187500 bps): Invalid argument");
    EXPECT_EQ(logs.count("refused the requested bitrate"), 0u);
}

TEST(BitrateLadder, RealNvencIsTriedOnceWithoutAGpu) {
    // FFmpeg's NVENC fails for want of libcuda here, which is not an
    // invalid argument: one open, its error returned.
    sxtest::RecordingSeam seam;
    VideoRequest r{Codec::H264, capture::PixelFormat::Bgrx, 1920, 1080, 60, 600'000'000, false, 8,
                   false};
    auto enc = open_nvenc_probed(r);
    ASSERT_FALSE(enc.has_value());
    // The ladder for this request has ten rungs, so a single recorded open shows that the descent
    // stopped at the first error.
    ASSERT_EQ(seam.opens.size(), 1u);
    EXPECT_EQ(seam.opens[0].bit_rate, 600'000'000);
    EXPECT_EQ(enc.error().chain().front(), "open h264_nvenc (1920x1080@60, 600000000 bps)");

    // AV1 has no NVENC encoder in this FFmpeg: refused before any open.
    r.codec = Codec::Av1;
    auto av1 = open_nvenc_probed(r);
    ASSERT_FALSE(av1.has_value());
    EXPECT_EQ(av1.error().message(), "av1_nvenc not built into libavcodec");
    // The seam is asked before the encoder is found to be absent, so this attempt is recorded too
    // and the count goes from 1 to 2.
    EXPECT_EQ(seam.opens.size(), 2u);
}

}  // namespace
}  // namespace strevalix_host
