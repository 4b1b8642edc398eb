// The VAAPI encoder: without a render node its device steps fail as they
// are; through the seam the CPU path's NV12 conversion and the dmabuf
// path's descriptor reach a software encoder.
#include <gtest/gtest.h>

#include "encode/linux/vaapi_encoder.hpp"
#include "encode_support.hpp"
#include "env_guard.hpp"
#include "log_capture.hpp"

namespace strevalix_host {
namespace {

using capture::PixelFormat;
using sxtest::cpu_frame;

// Drives VaapiEncoder from open to decoded stream. Open only checks the request; the device and
// the codec are set up by the first submit, whose payload fixes the encoder to the CPU or the
// dmabuf path. Tests therefore keep their RecordingSeam alive across the submits and not just
// across open. Both paths are fed the same small white and red picture and must give the same NV12
// bytes. The frame counter also advances on submits that fail at the device, which the timestamps
// make visible.
constexpr std::uint32_t kXr24 = 0x34325258;
constexpr std::uint32_t kAr24 = 0x34325241;

std::unique_ptr<VaapiEncoder> open_vaapi(PixelFormat source, std::uint32_t w, std::uint32_t h,
                                         std::uint32_t fps = 60) {
    auto enc = VaapiEncoder::open(Codec::H264, source, w, h, fps, 2'000'000, 8, false);
    EXPECT_TRUE(enc.has_value()) << (enc ? "" : enc.error().message());
    return enc ? std::move(*enc) : nullptr;
}

// 4x2 Bgrx: a white 2x2 block, then a red one.
std::vector<std::uint8_t> two_blocks(std::size_t stride = 16) {
    // Filling with 0xAA marks the bytes between the end of a row and the next one. With a stride
    // of 24 each 16-byte row is followed by 8 such bytes, which must not reach the picture.
    std::vector<std::uint8_t> px(stride * 2, 0xAA);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            std::uint8_t* p = &px[y * stride + x * 4];
            const bool white = x < 2;
            p[0] = white ? 255 : 0;
            p[1] = white ? 255 : 0;
            // The red byte is 255 in both blocks, so white and red differ only in blue and green.
            p[2] = 255;
            p[3] = 0;
        }
    }
    return px;
}

void expect_two_blocks_nv12(const std::vector<std::uint8_t>& nv12) {
    ASSERT_EQ(nv12.size(), 12u);
    // Eight luma samples in two rows, then one U and V pair for each 2x2 block: 128, 128 for white
    // and 102, 240 for red. Since each block has one colour, averaging its chroma changes nothing.
    const int want[12] = {235, 235, 63, 63, 235, 235, 63, 63, 128, 128, 102, 240};
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(nv12[i], want[i], 1) << "sample " << i;
}

capture::CapturedFrame dmabuf_frame(int fd, std::uint32_t fourcc, std::uint32_t offset,
                                    std::uint32_t stride, std::uint32_t w, std::uint32_t h) {
    capture::CapturedFrame frame;
    capture::DmabufDescriptor d;
    // The descriptor moves into a UniqueFd held by the frame, so callers make a new memfd for each
    // frame instead of passing the same number twice.
    d.fd = UniqueFd(fd);
    d.fourcc = fourcc;
    d.offset = offset;
    d.stride = stride;
    d.modifier = 0;
    frame.payload = std::move(d);
    frame.width = w;
    frame.height = h;
    frame.format = PixelFormat::Bgrx;
    return frame;
}

TEST(VaapiOpen, PackedRgbOnlyAndIgnoredRequests) {
    for (PixelFormat f : {PixelFormat::Nv12, PixelFormat::P010, PixelFormat::Rgb10a2}) {
        auto e = VaapiEncoder::open(Codec::H265, f, 64, 64, 60, 2'000'000, 8, false);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().message(),
                  fmt::format("VAAPI CPU-input path supports packed RGB/BGR only; got {}",
                              capture::pixel_format_name(f)));
    }
    sxtest::LogCapture logs;
    // Unlike a bad source format, a depth of 10 and 4:4:4 do not fail the open. Each is logged and
    // dropped, and the caps of 0 tell the caller that 4:4:4 is not in effect.
    auto enc = VaapiEncoder::open(Codec::H265, PixelFormat::Rgb, 64, 64, 60, 2'000'000, 10, true);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ((*enc)->caps(), 0u);
    EXPECT_EQ(logs.count("VAAPI 10-bit not yet wired — encoding 8-bit bit_depth=10"), 1u);
    EXPECT_EQ(logs.count("VAAPI 4:4:4 encode not implemented — encoding 4:2:0"), 1u);
}

TEST(VaapiUnbuilt, PollFlushAndCudaBeforeAnyBuild) {
    auto enc = open_vaapi(PixelFormat::Bgrx, 64, 64);
    ASSERT_TRUE(enc);
    // Before the first frame there is no codec behind the encoder, so poll has to report "nothing
    // yet" and flush has to succeed without one.
    auto p = enc->poll();
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->has_value());
    EXPECT_TRUE(enc->flush().has_value());

    capture::CapturedFrame cuda;
    cuda.payload = zerocopy::DeviceBuffer{};
    cuda.width = 64;
    cuda.height = 64;
    // A CUDA payload is refused without building anything, and polling afterwards still works as
    // on a fresh encoder.
    auto c = enc->submit(cuda);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(),
              "VAAPI encoder received a CUDA frame — that payload is NVENC-only; unset "
              "STREVALIX_ZEROCOPY or don't force STREVALIX_ENCODER=vaapi on an NVIDIA host");
    auto after = enc->poll();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
}

TEST(VaapiDevice, MissingRenderNodeFailsEverySubmitWhileTheCounterAdvances) {
    sxtest::EnvGuard env;
    env.set("STREVALIX_RENDER_NODE", "/nonexistent/renderD199");
    EXPECT_EQ(render_node(), "/nonexistent/renderD199");
    auto enc = open_vaapi(PixelFormat::Bgrx, 4, 2);
    ASSERT_TRUE(enc);
    // Setup is tried again on every submit, so the second one gives the same device error as the
    // first. Each attempt still uses up a frame index.
    for (int i = 0; i < 2; ++i) {
        auto s = enc->submit(cpu_frame(4, 2, PixelFormat::Bgrx, two_blocks()));
        ASSERT_FALSE(s.has_value());
        EXPECT_TRUE(
            s.error().message().starts_with("no VAAPI device (\"/nonexistent/renderD199\"): "))
            << s.error().message();
    }
    const int fd = sxtest::memfd_with(two_blocks());
    // The failed CPU attempts did not tie the encoder to the CPU path: the dmabuf frame gets as
    // far as opening its own device and fails there.
    auto d = enc->submit(dmabuf_frame(fd, kXr24, 0, 16, 4, 2));
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().message().starts_with(
        "av_hwdevice_ctx_create(DRM \"/nonexistent/renderD199\"): "))
        << d.error().message();

    // Once a device can be had (the stand-in), the frame carries index 3.
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    ASSERT_TRUE(enc->submit(cpu_frame(4, 2, PixelFormat::Bgrx, two_blocks())));
    auto units = sxtest::drain(*enc);
    ASSERT_EQ(units.size(), 1u);
    // Two CPU failures and one dmabuf failure took indices 0 to 2, so the first frame that works
    // is stamped 3 / 60 s, or 50,000,000 ns.
    EXPECT_EQ(units[0].pts_ns, 3 * 1'000'000'000ULL / 60);

    env.unset("STREVALIX_RENDER_NODE");
    EXPECT_EQ(render_node(), "/dev/dri/renderD128");
}

TEST(VaapiCpuPath, RecordedSettingsAndNv12Picture) {
    sxtest::EnvGuard env;
    env.unset("STREVALIX_VBV_FRAMES");
    sxtest::LogCapture logs;
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    auto enc = open_vaapi(PixelFormat::Bgrx, 4, 2, 30);
    ASSERT_TRUE(enc);
    // Had open created the encoder already, the seam would hold an entry before any frame was
    // sent.
    EXPECT_TRUE(seam.opens.empty()) << "open touched the device side";
    ASSERT_TRUE(enc->submit(cpu_frame(4, 2, PixelFormat::Bgrx, two_blocks())));
    auto units = sxtest::drain(*enc);
    ASSERT_EQ(units.size(), 1u);
    expect_two_blocks_nv12(units[0].data);
    EXPECT_EQ(logs.count("VAAPI encode active (4x2@30, CPU→NV12 upload path) encoder=h264_vaapi"),
              1u);

    ASSERT_EQ(seam.opens.size(), 1u);
    const auto& s = seam.opens[0];
    EXPECT_EQ(s.encoder, "h264_vaapi");
    // The codec works on VAAPI surfaces, while sw_format names the layout of the pixels inside
    // them, the NV12 that the CPU path converts to and uploads.
    EXPECT_EQ(s.pix_fmt, AV_PIX_FMT_VAAPI);
    EXPECT_EQ(s.sw_format, AV_PIX_FMT_NV12);
    EXPECT_EQ(s.time_base.den, 30);
    EXPECT_EQ(s.bit_rate, 2'000'000);
    EXPECT_EQ(s.rc_max_rate, 2'000'000);
    // One frame of bits at 30 fps: 2,000,000 / 30 = 66,666.
    EXPECT_EQ(s.rc_buffer_size, 66'666);
    EXPECT_EQ(s.max_b_frames, 0);
    EXPECT_EQ(s.gop_size, 2147483647);
    EXPECT_TRUE(s.bt709_limited);
    EXPECT_EQ(s.options, (ffmpeg::Options{{"async_depth", "1"}}));

    // Path and format checks.
    auto wrong = enc->submit(cpu_frame(4, 2, PixelFormat::Rgbx, two_blocks()));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message(), "captured format Rgbx != encoder source Bgrx");
    // A 4x2 picture at four bytes per pixel needs 32 bytes, so 31 is the largest size that must be
    // refused.
    auto small = enc->submit(cpu_frame(4, 2, PixelFormat::Bgrx, std::vector<std::uint8_t>(31)));
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().message(), "captured buffer too small");
    auto size = enc->submit(cpu_frame(2, 2, PixelFormat::Bgrx, two_blocks()));
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().message(), "captured frame 2x2 != encoder 4x2");
    const int fd = sxtest::memfd_with(two_blocks());
    // The first CPU frame settled the path. A dmabuf frame is now an error and does not cause a
    // rebuild, which the unchanged count of opens confirms.
    auto dma = enc->submit(dmabuf_frame(fd, kXr24, 0, 16, 4, 2));
    ASSERT_FALSE(dma.has_value());
    EXPECT_EQ(dma.error().message(), "VAAPI encoder built for CPU got a dmabuf frame");
    EXPECT_EQ(seam.opens.size(), 1u);
}

TEST(VaapiCpuPath, ThreeByteRowsNeedTheirWholeSize) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    auto enc = open_vaapi(PixelFormat::Rgb, 1920, 1080);
    ASSERT_TRUE(enc);
    auto small =
        enc->submit(cpu_frame(1920, 1080, PixelFormat::Rgb, std::vector<std::uint8_t>(6'220'799)));
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().message(), "captured buffer too small");
    ASSERT_TRUE(enc->submit(
        cpu_frame(1920, 1080, PixelFormat::Rgb, std::vector<std::uint8_t>(6'220'800, 255))));
    auto units = sxtest::drain(*enc);
    ASSERT_EQ(units.size(), 1u);
    // NV12 has one luma byte per pixel and half as many chroma bytes, 3,110,400 in total.
    ASSERT_EQ(units[0].data.size(), 1920u * 1080 * 3 / 2);
    EXPECT_NEAR(units[0].data[0], 235, 1);
}

TEST(VaapiDmabufPath, DescriptorReachesTheEncoder) {
    sxtest::LogCapture logs;
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    auto enc = open_vaapi(PixelFormat::Bgrx, 4, 2);
    ASSERT_TRUE(enc);
    // The plane starts 64 bytes into the buffer with a padded pitch of 24.
    std::vector<std::uint8_t> buffer(64, 0x55);
    // With a stride of 24, the second row starts at 64 + 24 = 88. Ignoring the offset would read
    // 0x55 bytes, and assuming a pitch of 16 would read 0xAA padding; either would change the
    // expected samples.
    const auto plane = two_blocks(24);
    buffer.insert(buffer.end(), plane.begin(), plane.end());
    // The second round passes a new descriptor to the encoder that is already built. It must be
    // imported on its own and take the next index.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(enc->submit(dmabuf_frame(sxtest::memfd_with(buffer), kXr24, 64, 24, 4, 2)));
        auto units = sxtest::drain(*enc);
        ASSERT_EQ(units.size(), 1u);
        expect_two_blocks_nv12(units[0].data);
        EXPECT_EQ(units[0].pts_ns, i * 1'000'000'000ULL / 60);
    }
    EXPECT_EQ(logs.count("VAAPI encode active (4x2@60, zero-copy dmabuf → GPU NV12) "
                         "encoder=h264_vaapi"),
              1u);

    // The first frame fixed the pixel layout, so a later buffer with another fourcc is refused
    // even though its size, offset and stride fit.
    auto fourcc = enc->submit(dmabuf_frame(sxtest::memfd_with(buffer), kAr24, 64, 24, 4, 2));
    ASSERT_FALSE(fourcc.has_value());
    EXPECT_EQ(fourcc.error().message(), "dmabuf fourcc 0x34325241 != encoder 0x34325258");
    auto cpu = enc->submit(cpu_frame(4, 2, PixelFormat::Bgrx, two_blocks()));
    ASSERT_FALSE(cpu.has_value());
    EXPECT_EQ(cpu.error().message(), "VAAPI encoder built for dmabuf got a CPU frame");
    EXPECT_EQ(seam.opens.size(), 1u);
}

TEST(VaapiDmabufPath, NoFourccForThreeByteSources) {
    sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
    auto enc = open_vaapi(PixelFormat::Rgb, 4, 2);
    ASSERT_TRUE(enc);
    // The frame itself is well formed; the refusal comes from the encoder's Rgb source, which has
    // no fourcc to compare with the buffer's.
    auto e = enc->submit(dmabuf_frame(sxtest::memfd_with(two_blocks()), kXr24, 0, 16, 4, 2));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "no DRM fourcc for Rgb (VAAPI zero-copy)");
}

TEST(VaapiStream, KeyframeOnRequestThroughX264) {
    sxtest::RecordingSeam seam(sxtest::always("libx264", sxtest::x26x_options()));
    auto enc = open_vaapi(PixelFormat::Bgrx, 64, 48, 144);
    ASSERT_TRUE(enc);
    std::vector<EncodedFrame> units;
    for (unsigned i = 0; i < 60; ++i) {
        // Only the next submitted frame may become a key frame, so frames 0 and 30 are the two
        // expected in the whole stream.
        if (i == 30) enc->request_keyframe();
        ASSERT_TRUE(
            enc->submit(cpu_frame(64, 48, PixelFormat::Bgrx, sxtest::pattern(64, 48, 4, i))));
        for (auto& u : sxtest::drain(*enc)) units.push_back(std::move(u));
    }
    ASSERT_TRUE(enc->flush());
    for (auto& u : sxtest::drain(*enc)) units.push_back(std::move(u));
    ASSERT_EQ(units.size(), 60u);
    // 1,000,000,000 / 144 = 6,944,444.4, truncated to whole nanoseconds.
    EXPECT_EQ(units[1].pts_ns, 6'944'444u);
    const auto decoded = sxtest::decode_all(AV_CODEC_ID_H264, units);
    ASSERT_EQ(decoded.size(), 60u);
    for (unsigned i = 0; i < 60; ++i) {
        EXPECT_EQ(units[i].keyframe, i == 0 || i == 30) << i;
        EXPECT_EQ(decoded[i].key, i == 0 || i == 30) << i;
        EXPECT_EQ(decoded[i].width, 64);
    }
}

}  // namespace
}  // namespace strevalix_host
