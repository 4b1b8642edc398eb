// The NVENC encoder: what the hardware encoder is opened with (recorded
// through the seam), the exact bytes it is handed (rawvideo in its place),
// and whole streams through x264/x265 stand-ins checked by libavcodec's
// decoders.
#include <gtest/gtest.h>

#include "encode/linux/nvenc_encoder.hpp"
#include "encode_support.hpp"
#include "env_guard.hpp"
#include "log_capture.hpp"

namespace strevalix_host {
namespace {

using capture::PixelFormat;
using sxtest::cpu_frame;

// Builds encode requests and follows them through NvencEncoder at three depths. With a bare
// RecordingSeam the open fails and only the recorded settings are compared; with rawvideo
// substituted, a packet holds the very picture bytes handed over; with x264 or x265 substituted,
// the packets go on to a decoder. Streams run submit and drain per frame, then flush and a last
// drain. Requests start as CPU input at 8 bits, and tests change those fields afterwards. A frame
// counter inside the encoder drives the timestamps, and the refusal tests pin which submits
// advance it.
VideoRequest request(Codec codec, PixelFormat source, std::uint32_t w, std::uint32_t h,
                     std::uint32_t fps, std::uint64_t bitrate, bool yuv444 = false) {
    return VideoRequest{codec, source, w, h, fps, bitrate, false, 8, yuv444};
}

// The settings a real NVENC open records (the open itself fails here).
ffmpeg::EncoderSettings recorded(const VideoRequest& r) {
    sxtest::RecordingSeam seam;
    auto enc = NvencEncoder::open(r);
    EXPECT_FALSE(enc.has_value()) << "NVENC opened without a GPU";
    EXPECT_EQ(seam.opens.size(), 1u);
    // Falls back to default settings when nothing was recorded, so the caller's comparisons fail
    // normally instead of indexing an empty list.
    return seam.opens.empty() ? ffmpeg::EncoderSettings{} : seam.opens[0];
}

TEST(NvencSettings, LowLatencyContextAndOptions) {
    sxtest::EnvGuard env;
    // Both variables change what is recorded: the first scales rc_buffer_size and the second
    // appends an option, which would break the exact list comparison at the end.
    env.unset("STREVALIX_VBV_FRAMES");
    env.unset("STREVALIX_SPLIT_ENCODE");
    const auto s = recorded(request(Codec::H265, PixelFormat::Bgrx, 1920, 1080, 60, 20'000'000));
    EXPECT_EQ(s.encoder, "hevc_nvenc");
    EXPECT_EQ(s.pix_fmt, AV_PIX_FMT_BGR0);
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.height, 1080);
    EXPECT_EQ(s.time_base.num, 1);
    EXPECT_EQ(s.time_base.den, 60);
    EXPECT_EQ(s.framerate.num, 60);
    EXPECT_EQ(s.framerate.den, 1);
    EXPECT_EQ(s.bit_rate, 20'000'000);
    EXPECT_EQ(s.rc_max_rate, 20'000'000);
    // One frame's worth of bits: 20,000,000 / 60 = 333,333 after truncation.
    EXPECT_EQ(s.rc_buffer_size, 333'333);
    EXPECT_EQ(s.max_b_frames, 0);
    EXPECT_EQ(s.gop_size, -1);
    EXPECT_FALSE(s.bt709_limited);
    const ffmpeg::Options want{{"preset", "p1"}, {"tune", "ull"}, {"rc", "cbr"},
                               {"bf", "0"},      {"delay", "0"},  {"forced-idr", "1"}};
    // The whole list is compared, so adding, dropping or reordering an option in the encoder fails
    // here even if its value is harmless.
    EXPECT_EQ(s.options, want);
}

// The variable is a factor on the one-frame buffer: 2.5 gives 20,000,000 / 60 * 2.5 = 833,333.
// Text that is not a number, zero, negative, infinite, NaN and empty values are each treated as
// unset, leaving the factor at 1.
TEST(NvencSettings, RateControlBufferFromTheFramesFactor) {
    struct Case {
        std::optional<std::string> value;
        int want;
    } cases[] = {{std::nullopt, 333'333}, {"2.5", 833'333}, {"abc", 333'333}, {"0", 333'333},
                 {"-1", 333'333},         {"inf", 333'333}, {"nan", 333'333}, {"", 333'333}};
    for (const auto& c : cases) {
        sxtest::EnvGuard env;
        // An unset variable and an empty one are separate cases, which is why the value is
        // optional rather than an empty string.
        if (c.value) {
            env.set("STREVALIX_VBV_FRAMES", *c.value);
        } else {
            env.unset("STREVALIX_VBV_FRAMES");
        }
        const auto s =
            recorded(request(Codec::H264, PixelFormat::Bgrx, 1920, 1080, 60, 20'000'000));
        EXPECT_EQ(s.rc_buffer_size, c.want) << c.value.value_or("<unset>");
    }
    // Clamped at both ends.
    EXPECT_EQ(ffmpeg::vbv_buffer_size(10, 1000, std::nullopt), 1);
    // 800,000,000 * 1000 is far beyond a 32-bit int, so the result stops at the largest int
    // instead of wrapping.
    EXPECT_EQ(ffmpeg::vbv_buffer_size(800'000'000, 1, std::string("1000")), 2147483647);
}

TEST(NvencSettings, SplitEncodeForHighPixelRates) {
    sxtest::EnvGuard env;
    env.unset("STREVALIX_SPLIT_ENCODE");
    {
        sxtest::LogCapture logs;
        // 3840 * 2160 * 120 = 995,328,000 pixels per second stays below the switch to split
        // encoding. One more frame per second gives 1,003,622,400, which is above it, so the two
        // requests bracket the limit closely.
        auto s = recorded(request(Codec::H265, PixelFormat::Bgrx, 3840, 2160, 120, 80'000'000));
        EXPECT_EQ(sxtest::option(s, "split_encode_mode"), "<unset>");
        s = recorded(request(Codec::H265, PixelFormat::Bgrx, 3840, 2160, 121, 80'000'000));
        EXPECT_EQ(sxtest::option(s, "split_encode_mode"), "2");
        EXPECT_EQ(s.options.back().first, "split_encode_mode");
        EXPECT_EQ(logs.count("NVENC: forcing 2-way split encode (high pixel rate) "
                             "pix_rate=1003622400"),
                  1u);
    }
    {
        sxtest::LogCapture logs;
        // H.264 is left alone even at 1,990,656,000 pixels per second, about twice the rate that
        // made HEVC split.
        auto s = recorded(request(Codec::H264, PixelFormat::Bgrx, 3840, 2160, 240, 80'000'000));
        EXPECT_EQ(sxtest::option(s, "split_encode_mode"), "<unset>");
        EXPECT_FALSE(logs.saw("split encode"));
    }
    // An explicit setting overrides the automatic choice in both directions: 0 holds for an HEVC
    // rate that would otherwise force a split, and 1 is passed on even for a small H.264 stream.
    // Neither case writes the log line about forcing.
    env.set("STREVALIX_SPLIT_ENCODE", "0");
    sxtest::LogCapture logs;
    auto s = recorded(request(Codec::H265, PixelFormat::Bgrx, 7680, 4320, 60, 80'000'000));
    EXPECT_EQ(sxtest::option(s, "split_encode_mode"), "0");
    EXPECT_FALSE(logs.saw("split encode"));
    env.set("STREVALIX_SPLIT_ENCODE", "1");
    s = recorded(request(Codec::H264, PixelFormat::Bgrx, 640, 480, 30, 2'000'000));
    EXPECT_EQ(sxtest::option(s, "split_encode_mode"), "1");
}

TEST(NvencSettings, FourFourFourAndColourTags) {
    sxtest::EnvGuard env;
    env.unset("STREVALIX_SPLIT_ENCODE");
    // Rgb has no alpha or padding byte, yet the encoder is opened with planar YUV: for 4:4:4 the
    // conversion happens on the CPU before the encoder sees the picture. That conversion is also
    // why the BT.709 limited-range tag is expected here.
    auto s = recorded(request(Codec::H265, PixelFormat::Rgb, 1920, 1080, 60, 20'000'000, true));
    EXPECT_EQ(s.pix_fmt, AV_PIX_FMT_YUV444P);
    EXPECT_EQ(sxtest::option(s, "profile"), "rext");
    EXPECT_EQ(s.options.back().first, "profile");
    EXPECT_TRUE(s.bt709_limited);

    // Nv12 is already YUV and goes through as it is, so it carries the colour tag too, but no
    // 4:4:4 profile.
    s = recorded(request(Codec::H264, PixelFormat::Nv12, 1920, 1080, 60, 20'000'000));
    EXPECT_EQ(s.pix_fmt, AV_PIX_FMT_NV12);
    EXPECT_TRUE(s.bt709_limited);
    EXPECT_EQ(sxtest::option(s, "profile"), "<unset>");

    // RGB sources are handed over unconverted and therefore stay untagged. The three-byte formats
    // map to the four-byte layout with the same channel order, because their pixels are widened
    // before encoding.
    struct Case {
        PixelFormat source;
        AVPixelFormat want;
    } cases[] = {{PixelFormat::Bgrx, AV_PIX_FMT_BGR0}, {PixelFormat::Rgbx, AV_PIX_FMT_RGB0},
                 {PixelFormat::Bgra, AV_PIX_FMT_BGRA}, {PixelFormat::Rgba, AV_PIX_FMT_RGBA},
                 {PixelFormat::Rgb, AV_PIX_FMT_RGB0},  {PixelFormat::Bgr, AV_PIX_FMT_BGR0}};
    for (const auto& c : cases) {
        s = recorded(request(Codec::H264, c.source, 64, 64, 60, 2'000'000));
        EXPECT_EQ(s.pix_fmt, c.want) << capture::pixel_format_name(c.source);
        EXPECT_FALSE(s.bt709_limited);
    }
}

TEST(NvencOpen, RefusalsBeforeAnyEncoder) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    for (PixelFormat f : {PixelFormat::Rgb10a2, PixelFormat::P010}) {
        auto e = NvencEncoder::open(request(Codec::H265, f, 64, 64, 60, 2'000'000));
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().error.message(),
                  fmt::format("NVENC cannot take {} frames (no 8-bit input format)",
                              capture::pixel_format_name(f)));
    }
    auto nv12 =
        NvencEncoder::open(request(Codec::H265, PixelFormat::Nv12, 64, 64, 60, 2'000'000, true));
    ASSERT_FALSE(nv12.has_value());
    EXPECT_EQ(nv12.error().error.message(),
              "NVENC 4:4:4 CPU-input path supports packed RGB/BGR only; got Nv12");
    // Bgrx is a valid 4:4:4 source for CPU frames, which leaves the CUDA flag as the one thing
    // wrong with this request.
    VideoRequest cuda = request(Codec::H265, PixelFormat::Bgrx, 64, 64, 60, 2'000'000, true);
    cuda.cuda_input = true;
    auto mixed = NvencEncoder::open(cuda);
    ASSERT_FALSE(mixed.has_value());
    EXPECT_EQ(mixed.error().error.message(),
              "NVENC 4:4:4 needs CPU RGB frames (the session forces non-zero-copy capture for "
              "4:4:4); got a CUDA frame — capture/encoder negotiation mismatch");
}

TEST(NvencOpen, CudaModeWithoutTheDriverFailsAtTheSharedContext) {
    // No libcuda.so.1 here: the shared context cannot be had, whatever
    // stands in for NVENC.
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    VideoRequest r = request(Codec::H264, PixelFormat::Nv12, 64, 64, 60, 2'000'000);
    r.cuda_input = true;
    // The second attempt must give the same error as the first: a failed try at the shared context
    // may not leave a state that looks usable to the next open.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto e = NvencEncoder::open(r);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().error.message(),
                  "shared CUDA context: libcuda.so.1 not available — no NVIDIA driver (CUDA "
                  "zero-copy disabled)");
        // The failure comes from loading the driver library and not from a libav call, so no libav
        // error code is attached.
        EXPECT_EQ(e.error().av_code, 0);
    }
}

TEST(NvencOpen, TenBitIsWarnedAndEncodedAsEight) {
    sxtest::LogCapture logs;
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    VideoRequest r = request(Codec::H265, PixelFormat::Bgrx, 64, 64, 60, 2'000'000);
    r.bit_depth = 10;
    ASSERT_TRUE(NvencEncoder::open(r).has_value());
    EXPECT_EQ(logs.count("Linux NVENC 10-bit not yet wired — encoding 8-bit bit_depth=10"), 1u);
    // The request is accepted with a warning, and the input format is the same one an 8-bit Bgrx
    // request gets.
    EXPECT_EQ(seam.opens[0].pix_fmt, AV_PIX_FMT_BGR0);
}

// Opens NVENC with rawvideo in its place: the packets are the exact frames
// NVENC would have been handed.
std::unique_ptr<NvencEncoder> raw_encoder(const VideoRequest& r) {
    // The seam only has to live through open, because NVENC creates its encoder there. The
    // returned object keeps using rawvideo after the seam is gone.
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    auto enc = NvencEncoder::open(r);
    EXPECT_TRUE(enc.has_value()) << (enc ? "" : enc.error().error.message());
    return enc ? std::move(*enc) : nullptr;
}

TEST(NvencCpuFrames, ExactBytesPerSource) {
    // Rgb 2x2: each pixel widened with a zero byte into rgb0 rows of 8.
    const std::vector<std::uint8_t> rgb{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Twelve source bytes become sixteen: every third byte is followed by a zero, and the channel
    // order is kept.
    auto enc = raw_encoder(request(Codec::H264, PixelFormat::Rgb, 2, 2, 60, 2'000'000));
    ASSERT_TRUE(enc);
    EXPECT_EQ(sxtest::one_packet(*enc, cpu_frame(2, 2, PixelFormat::Rgb, rgb)),
              (std::vector<std::uint8_t>{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0}));

    const std::vector<std::uint8_t> bgr{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    enc = raw_encoder(request(Codec::H264, PixelFormat::Bgr, 2, 2, 60, 2'000'000));
    EXPECT_EQ(sxtest::one_packet(*enc, cpu_frame(2, 2, PixelFormat::Bgr, bgr)),
              (std::vector<std::uint8_t>{9, 8, 7, 0, 6, 5, 4, 0, 3, 2, 1, 0, 0, 1, 2, 0}));

    // Four-byte sources pass unchanged (a longer buffer's tail is ignored).
    auto bgra = sxtest::pattern(4, 2, 4, 3);
    enc = raw_encoder(request(Codec::H264, PixelFormat::Bgra, 4, 2, 60, 2'000'000));
    auto longer = bgra;
    // The buffer is now 33 bytes for a 4x2 picture that needs 32; the extra 0xEE must not show up
    // in the packet.
    longer.push_back(0xEE);
    EXPECT_EQ(sxtest::one_packet(*enc, cpu_frame(4, 2, PixelFormat::Bgra, longer)), bgra);

    // Nv12: luma plane then the interleaved chroma plane, both filled.
    std::vector<std::uint8_t> nv12(4 * 4 + 4 * 2);
    // The largest value is 23 * 7 = 161, so nothing wraps and all 24 bytes differ. A swapped,
    // shifted or skipped byte in either plane is therefore visible.
    for (std::size_t i = 0; i < nv12.size(); ++i) nv12[i] = static_cast<std::uint8_t>(i * 7);
    enc = raw_encoder(request(Codec::H264, PixelFormat::Nv12, 4, 4, 60, 2'000'000));
    EXPECT_EQ(sxtest::one_packet(*enc, cpu_frame(4, 4, PixelFormat::Nv12, nv12)), nv12);
    // Removing one byte shows that the required size counts the chroma plane: 16 luma bytes plus 8
    // chroma bytes.
    nv12.pop_back();
    auto short_nv12 = enc->submit(cpu_frame(4, 4, PixelFormat::Nv12, nv12));
    ASSERT_FALSE(short_nv12.has_value());
    EXPECT_EQ(short_nv12.error().message(), "captured buffer 23 bytes < required 24");
}

TEST(NvencCpuFrames, FourFourFourConvertsKnownColours) {
    // Bgrx white, black, red, blue → BT.709 limited-range planar 4:4:4.
    const std::vector<std::uint8_t> px{255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0};
    auto enc = raw_encoder(request(Codec::H265, PixelFormat::Bgrx, 2, 2, 60, 2'000'000, true));
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->caps(), kCapsYuv444);
    auto out = sxtest::one_packet(*enc, cpu_frame(2, 2, PixelFormat::Bgrx, px));
    // Planar 4:4:4 keeps a full-size plane per component, so a 2x2 picture takes 3 * 4 = 12 bytes.
    ASSERT_EQ(out.size(), 12u);
    const int want[12] = {235, 16,  63,  32,    // Y: white, black, red, blue
                          128, 128, 102, 240,   // U
                          128, 128, 240, 118};  // V
    // One step of tolerance allows for rounding in the conversion. A full-range result would still
    // fail, since white would be 255 rather than 235.
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(out[i], want[i], 1) << "sample " << i;
}

// Sends five bad frames and then a good one to the same encoder. Each refusal has to name its own
// cause, produce no packet and leave the encoder able to take the next frame.
TEST(NvencCpuFrames, RefusalsKeepTheEncoderUsable) {
    auto enc = raw_encoder(request(Codec::H264, PixelFormat::Bgrx, 2, 2, 60, 2'000'000));
    ASSERT_TRUE(enc);
    auto good = sxtest::pattern(2, 2, 4, 1);

    auto size = enc->submit(cpu_frame(4, 2, PixelFormat::Bgrx, sxtest::pattern(4, 2, 4, 0)));
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().message(), "captured frame 4x2 != encoder 2x2");

    // The buffer has the right size, as Rgbx and Bgrx both use four bytes per pixel, so only the
    // format check can refuse it.
    auto format = enc->submit(cpu_frame(2, 2, PixelFormat::Rgbx, good));
    ASSERT_FALSE(format.has_value());
    EXPECT_EQ(format.error().message(), "captured format Rgbx != encoder source Bgrx");

    auto shorter = good;
    shorter.pop_back();
    auto small = enc->submit(cpu_frame(2, 2, PixelFormat::Bgrx, shorter));
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().message(), "captured buffer 15 bytes < required 16");

    // The size matches the encoder, so this frame gets past the size check and is refused for its
    // kind of payload.
    capture::CapturedFrame dmabuf;
    dmabuf.payload = capture::DmabufDescriptor{};
    dmabuf.width = 2;
    dmabuf.height = 2;
    auto d = enc->submit(dmabuf);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(),
              "NVENC got a VAAPI dmabuf frame — capture/encoder backend mismatch");

    capture::CapturedFrame cuda;
    cuda.payload = zerocopy::DeviceBuffer{};
    cuda.width = 2;
    cuda.height = 2;
    auto c = enc->submit(cuda);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "CUDA hw context missing (encoder opened in CPU mode)");

    EXPECT_TRUE(sxtest::drain(*enc).empty());
    // The next good frame carries index 4: every submit past the size check
    // counted.
    ASSERT_TRUE(enc->submit(cpu_frame(2, 2, PixelFormat::Bgrx, good)).has_value());
    auto units = sxtest::drain(*enc);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].data, good);
    // The wrong size took no index, while the format, short buffer, dmabuf and CUDA refusals took
    // 0 to 3. Index 4 at 60 fps is 66,666,666 ns.
    EXPECT_EQ(units[0].pts_ns, 4 * 1'000'000'000ULL / 60);
}

TEST(NvencCpuFrames, PollAndFlushAtTheEdges) {
    auto enc = raw_encoder(request(Codec::H264, PixelFormat::Bgrx, 2, 2, 60, 2'000'000));
    ASSERT_TRUE(enc);
    // A poll has two layers: the outer one tells whether it failed, the inner one whether a packet
    // was there. Nothing to deliver is a success with an empty inner value.
    auto first = enc->poll();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->has_value());
    ASSERT_TRUE(enc->flush().has_value());
    // After a flush with no frames sent, the encoder is at its end. Polling again must keep
    // answering "no packet" rather than turn that end into an error.
    for (int i = 0; i < 3; ++i) {
        auto p = enc->poll();
        ASSERT_TRUE(p.has_value());
        EXPECT_FALSE(p->has_value());
    }
}

struct StreamCase {
    const char* name;
    Codec codec;
    PixelFormat source;
    bool yuv444;
    const char* stand_in;
    AVCodecID decoder;
    std::uint32_t fps;
};

class NvencStream : public ::testing::TestWithParam<StreamCase> {};

std::vector<std::uint8_t> source_bytes(PixelFormat f, std::uint32_t w, std::uint32_t h,
                                       unsigned i) {
    if (f == PixelFormat::Nv12) {
        std::vector<std::uint8_t> nv12(std::size_t(w) * h * 3 / 2);
        for (std::size_t k = 0; k < nv12.size(); ++k) {
            // The luma is a horizontal ramp that gets brighter with the frame number. At width 64
            // and frame 59 the peak is 63 * 2 + 59 = 185, so it does not wrap. Chroma stays at the
            // neutral 128.
            nv12[k] = static_cast<std::uint8_t>(k < std::size_t(w) * h ? (k % w) * 2 + i : 128);
        }
        return nv12;
    }
    return sxtest::pattern(w, h, capture::packed_bytes_per_pixel(f), i);
}

TEST_P(NvencStream, KeyframesOnRequestPtsAndDrain) {
    const auto& c = GetParam();
    sxtest::EnvGuard env;
    env.unset("STREVALIX_SPLIT_ENCODE");
    auto options = sxtest::x26x_options();
    if (c.yuv444) options.emplace_back("profile", "main444-8");
    sxtest::RecordingSeam seam(sxtest::always(c.stand_in, options));
    const std::uint32_t w = 64;
    const std::uint32_t h = 48;
    auto opened = NvencEncoder::open(request(c.codec, c.source, w, h, c.fps, 2'000'000, c.yuv444));
    ASSERT_TRUE(opened.has_value()) << opened.error().error.message();
    auto& enc = **opened;

    std::vector<EncodedFrame> units;
    for (unsigned i = 0; i < 60; ++i) {
        // The request is made before frame 30 is submitted and must apply to exactly that frame.
        if (i == 30) enc.request_keyframe();
        ASSERT_TRUE(enc.submit(cpu_frame(w, h, c.source, source_bytes(c.source, w, h, i))));
        for (auto& u : sxtest::drain(enc)) units.push_back(std::move(u));
    }
    // Flush ends the input and releases whatever the encoder still holds. Without the drain after
    // it, the count of 60 could come up short.
    ASSERT_TRUE(enc.flush().has_value());
    for (auto& u : sxtest::drain(enc)) units.push_back(std::move(u));
    auto after = enc.poll();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());

    ASSERT_EQ(units.size(), 60u);
    for (unsigned i = 0; i < 60; ++i) {
        // The index is widened to 64 bits before multiplying, as 59 * 1,000,000,000 does not fit
        // in 32 bits. The division comes last, so rounding does not add up over the stream.
        EXPECT_EQ(units[i].pts_ns, std::uint64_t{i} * 1'000'000'000ULL / c.fps) << i;
        EXPECT_EQ(units[i].keyframe, i == 0 || i == 30) << i;
    }
    // The flags checked above are the encoder's own word; decoding shows that the bitstream itself
    // has its key frames at 0 and 30.
    const auto decoded = sxtest::decode_all(c.decoder, units);
    ASSERT_EQ(decoded.size(), 60u);
    for (unsigned i = 0; i < 60; ++i) {
        EXPECT_EQ(decoded[i].width, int(w));
        EXPECT_EQ(decoded[i].height, int(h));
        EXPECT_EQ(decoded[i].key, i == 0 || i == 30) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(StandIns, NvencStream,
                         ::testing::Values(StreamCase{"x264rgb", Codec::H264, PixelFormat::Bgrx,
                                                      false, "libx264rgb", AV_CODEC_ID_H264, 60},
                                           StreamCase{"x264nv12", Codec::H264, PixelFormat::Nv12,
                                                      false, "libx264", AV_CODEC_ID_H264, 144},
                                           StreamCase{"x265yuv444", Codec::H265, PixelFormat::Bgrx,
                                                      true, "libx265", AV_CODEC_ID_HEVC, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins when a pending keyframe request is used up. A frame of the wrong size is turned away before
// the request and the frame index are touched; a frame that fails a later check has already taken
// both.
TEST(NvencKeyframe, RequestSurvivesWrongSizeAndIsConsumedByLaterFailures) {
    sxtest::RecordingSeam seam(sxtest::always("libx264rgb", sxtest::x26x_options()));
    auto opened =
        NvencEncoder::open(request(Codec::H264, PixelFormat::Bgrx, 64, 48, 60, 2'000'000));
    ASSERT_TRUE(opened.has_value()) << opened.error().error.message();
    auto& enc = **opened;
    std::vector<EncodedFrame> units;
    auto frame = [&](unsigned i) {
        return cpu_frame(64, 48, PixelFormat::Bgrx, sxtest::pattern(64, 48, 4, i));
    };
    // The ASSERT inside returns from this lambda only, not from the test, so after a failed push
    // the test runs on with fewer units.
    auto push = [&](unsigned i) {
        ASSERT_TRUE(enc.submit(frame(i)).has_value());
        for (auto& u : sxtest::drain(enc)) units.push_back(std::move(u));
    };
    for (unsigned i = 0; i < 3; ++i) push(i);
    enc.request_keyframe();
    EXPECT_FALSE(enc.submit(cpu_frame(32, 48, PixelFormat::Bgrx, sxtest::pattern(32, 48, 4, 0))));
    push(3);  // keeps the request: a keyframe
    push(4);
    enc.request_keyframe();
    EXPECT_FALSE(enc.submit(cpu_frame(64, 48, PixelFormat::Rgbx, sxtest::pattern(64, 48, 4, 0))));
    push(6);  // the failed submit took the request and index 5
    ASSERT_TRUE(enc.flush());
    for (auto& u : sxtest::drain(enc)) units.push_back(std::move(u));
    ASSERT_EQ(units.size(), 6u);
    // The units carry indices 0, 1, 2, 3, 4 and 6. Unit 3 is the key frame from the surviving
    // request; the last unit stays an ordinary frame because its request was lost with index 5.
    const bool want_key[6] = {true, false, false, true, false, false};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(units[i].keyframe, want_key[i]) << i;
    EXPECT_EQ(units[5].pts_ns, 6 * 1'000'000'000ULL / 60);
    EXPECT_EQ(sxtest::decode_all(AV_CODEC_ID_H264, units).size(), 6u);
}

}  // namespace
}  // namespace strevalix_host
