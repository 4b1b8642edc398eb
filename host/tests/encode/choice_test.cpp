// Size and rate checks, the encoder word and the 4:4:4 downgrade.
#include <gtest/gtest.h>

#include "config.hpp"
#include "encode/codec.hpp"
#include "encode/encoder_choice.hpp"
#include "encode/open_video.hpp"
#include "encode_support.hpp"
#include "log_capture.hpp"

namespace strevalix_host {
namespace {

using capture::PixelFormat;

// The limits are inclusive and hold for both sides, hence the 4098 rows in width and in height.
// The order of checks shows as well: 9999x1080 for H264 is both odd and too large, and the
// evenness error wins. Zero is even, so it needs a check of its own.
TEST(EncodeDimensions, LimitsEvennessAndZero) {
    struct Case {
        Codec codec;
        std::uint32_t w, h;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {Codec::H264, 4096, 2160, nullptr},
        {Codec::H264, 4098, 2160,
         "H264 max dimension is 4096px; requested 4098x2160 (use HEVC/AV1 above 4096, or lower "
         "the client resolution)"},
        {Codec::H264, 2160, 4098,
         "H264 max dimension is 4096px; requested 2160x4098 (use HEVC/AV1 above 4096, or lower "
         "the client resolution)"},
        {Codec::H265, 8192, 4320, nullptr},
        {Codec::Av1, 8194, 4320,
         "Av1 max dimension is 8192px; requested 8194x4320 (use HEVC/AV1 above 4096, or lower "
         "the client resolution)"},
        {Codec::H265, 1921, 1080, "invalid encode resolution 1921x1080: dimensions must be even"},
        {Codec::H264, 9999, 1080, "invalid encode resolution 9999x1080: dimensions must be even"},
        {Codec::H265, 0, 1080, "invalid encode resolution 0x1080: dimensions must be non-zero"},
        {Codec::H265, 1920, 0, "invalid encode resolution 1920x0: dimensions must be non-zero"},
    };
    for (const auto& c : cases) {
        auto r = validate_dimensions(c.codec, c.w, c.h);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.w << "x" << c.h;
        } else {
            ASSERT_FALSE(r.has_value()) << c.w << "x" << c.h;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(EncodeDimensions, OpenVideoChecksSizeThenRate) {
    // VAAPI opens without touching a device, so accepted rates open.
    VideoRequest r{Codec::H265, PixelFormat::Bgrx, 1920, 1080, 60, 20'000'000, false, 8, false};
    // The values just outside the range; 1 and 1000 below are the ends that must still open.
    for (std::uint32_t fps : {0u, 1001u}) {
        r.fps = fps;
        auto e = open_video_for(r, "vaapi", false);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().message(),
                  fmt::format("invalid refresh/fps {}: must be 1..=1000 Hz", fps));
    }
    for (std::uint32_t fps : {1u, 1000u}) {
        r.fps = fps;
        EXPECT_TRUE(open_video_for(r, "vaapi", false).has_value()) << fps;
    }
    // Both size and rate are now invalid, so the error that comes back tells which check runs
    // first.
    r.width = 1921;
    r.fps = 0;
    auto e = open_video_for(r, "vaapi", false);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "invalid encode resolution 1921x1080: dimensions must be even");
}

// An empty word and "auto" decide alike: CUDA input or an NVIDIA device gives NVENC, and neither
// gives VAAPI. A named backend overrides both flags, as "vaapi" does with both set. Words must
// match exactly, so a leading blank or capitals make them unknown.
TEST(EncoderWord, ChoiceTable) {
    struct Case {
        const char* word;
        bool cuda_input;
        bool nvidia;
        std::optional<EncoderBackend> want;
    } cases[] = {
        {"", false, false, EncoderBackend::Vaapi},
        {"", false, true, EncoderBackend::Nvenc},
        {"", true, false, EncoderBackend::Nvenc},
        {"auto", false, false, EncoderBackend::Vaapi},
        {"auto", true, false, EncoderBackend::Nvenc},
        {"nvenc", false, false, EncoderBackend::Nvenc},
        {"nvidia", false, false, EncoderBackend::Nvenc},
        {"cuda", false, false, EncoderBackend::Nvenc},
        {"vaapi", true, true, EncoderBackend::Vaapi},
        {"intel", false, true, EncoderBackend::Vaapi},
        {"amd", false, true, EncoderBackend::Vaapi},
        {" nvenc", false, true, std::nullopt},
        {"NVENC", false, true, std::nullopt},  // the snapshot lower-cases first
        {"qsv", false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = choose_encoder(c.word, c.cuda_input, c.nvidia);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.word;
            EXPECT_EQ(*got, *c.want) << c.word;
        } else {
            EXPECT_FALSE(got.has_value()) << c.word;
        }
    }
    // The message quotes the word as given, which makes the stray blank visible.
    auto blank = choose_encoder(" nvenc", false, true);
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().message(),
              "unknown STREVALIX_ENCODER=\" nvenc\" — use auto (default), nvenc, or vaapi");
}

TEST(EncoderWord, SnapshotLowerCasesWithoutTrimming) {
    auto snap = [](const char* value) {
        // The lookup function stands in for the process environment. It answers for one variable
        // and reports the others as unset, so the machine's own settings cannot affect the result.
        return EnvSnapshot::build([value](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "STREVALIX_ENCODER") return std::string(value);
            return std::nullopt;
        });
    };
    auto upper = choose_encoder(snap("NVENC").encoder, false, false);
    ASSERT_TRUE(upper.has_value());
    EXPECT_EQ(*upper, EncoderBackend::Nvenc);
    // Lower-casing leaves the blank in place, so the word stays unknown.
    EXPECT_FALSE(choose_encoder(snap(" nvenc").encoder, false, false).has_value());
}

// Named words ignore the flag, while "" and "auto" follow it: true means NVENC and so not VAAPI.
// An unknown word is not an error here as it is in choose_encoder; " vaapi" with false gives the
// same answer as "auto".
TEST(EncoderWord, ZeroCopyTarget) {
    EXPECT_TRUE(zero_copy_is_vaapi_for("vaapi", true));
    EXPECT_TRUE(zero_copy_is_vaapi_for("intel", true));
    EXPECT_TRUE(zero_copy_is_vaapi_for("amd", true));
    EXPECT_FALSE(zero_copy_is_vaapi_for("nvenc", false));
    EXPECT_FALSE(zero_copy_is_vaapi_for("nvidia", false));
    EXPECT_FALSE(zero_copy_is_vaapi_for("cuda", false));
    EXPECT_TRUE(zero_copy_is_vaapi_for("", false));
    EXPECT_FALSE(zero_copy_is_vaapi_for("auto", true));
    EXPECT_TRUE(zero_copy_is_vaapi_for(" vaapi", false));
    // This machine has no NVIDIA device nodes.
    EXPECT_FALSE(nvidia_present());
}

TEST(EncoderWord, UnknownWordFailsAfterTheChecks) {
    // Size and rate are valid, so the request gets past those checks and the word is what fails.
    VideoRequest r{Codec::H265, PixelFormat::Bgrx, 1280, 720, 60, 10'000'000, false, 8, false};
    auto e = open_video_for(r, "x264", false);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(),
              "unknown STREVALIX_ENCODER=\"x264\" — use auto (default), nvenc, or vaapi");
}

TEST(EncoderWord, AutoWithCudaFramesOpensNvenc) {
    // No NVIDIA device here: the CUDA frames alone pick NVENC, whose
    // recorded open names it.
    sxtest::RecordingSeam seam;
    // The first flag marks the frames as CUDA; together with the empty word it selects NVENC
    // although the machine has no such device.
    VideoRequest r{Codec::H264, PixelFormat::Bgrx, 1280, 720, 60, 10'000'000, true, 8, false};
    auto e = open_video_for(r, "", false);
    // The open itself fails, but the seam has recorded what was asked for, which is what the test
    // examines.
    EXPECT_FALSE(e.has_value());
    ASSERT_EQ(seam.opens.size(), 1u);
    EXPECT_EQ(seam.opens[0].encoder, "h264_nvenc");
    EXPECT_EQ(seam.opens[0].pix_fmt, AV_PIX_FMT_CUDA);
    // CUDA is the surface type handed to the encoder, and sw_format tells the layout of the pixels
    // inside it, here that of Bgrx.
    EXPECT_EQ(seam.opens[0].sw_format, AV_PIX_FMT_BGR0);
}

// The last flag of the request asks for 4:4:4. For H264 and AV1 it must lead to a warning and a
// working 4:2:0 stream, not to an error.
TEST(Encode444, NonHevcWarnsAndOpensFourTwoZero) {
    for (Codec codec : {Codec::H264, Codec::Av1}) {
        // The log and the seam are new for each codec, so the counts of one hold per codec and not
        // for the loop as a whole.
        sxtest::LogCapture logs;
        // With "rawvideo" the open succeeds without NVIDIA hardware, so the returned encoder can
        // be queried for its caps.
        sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
        VideoRequest r{codec, PixelFormat::Bgrx, 64, 32, 30, 10'000'000, false, 8, true};
        auto enc = open_video_for(r, "nvenc", false);
        ASSERT_TRUE(enc.has_value()) << enc.error().message();
        // The caps must describe what is really encoded; a 4:4:4 bit here would promise a format
        // the stream does not have.
        EXPECT_EQ((*enc)->caps(), 0u);
        EXPECT_EQ(logs.count("4:4:4 requested for a non-HEVC codec — encoding 4:2:0"), 1u);
        EXPECT_EQ(logs.count(fmt::format("codec={}", codec_name(codec))), 1u);
        ASSERT_EQ(seam.opens.size(), 1u);
        EXPECT_EQ(seam.opens[0].pix_fmt, AV_PIX_FMT_BGR0);
        // No profile is passed at all, so nothing of the refused 4:4:4 request reaches the encoder
        // options.
        EXPECT_EQ(sxtest::option(seam.opens[0], "profile"), "<unset>");
    }
    // The counterpart: the same request with H265 keeps 4:4:4, which shows in the caps and in the
    // planar YUV444P input instead of BGR0.
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    VideoRequest r{Codec::H265, PixelFormat::Bgrx, 64, 32, 30, 10'000'000, false, 8, true};
    auto enc = open_video_for(r, "nvenc", false);
    ASSERT_TRUE(enc.has_value()) << enc.error().message();
    EXPECT_EQ((*enc)->caps(), kCapsYuv444);
    EXPECT_EQ(seam.opens[0].pix_fmt, AV_PIX_FMT_YUV444P);
}

}  // namespace
}  // namespace strevalix_host
