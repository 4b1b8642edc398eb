// NVENC's CUDA mode on the stand-in driver library (device memory is host
// memory, plane pitches padded to 512, FFmpeg's surface rows aligned to 256):
// the device and frames contexts FFmpeg builds on the shared context, the
// copies into the surfaces with their sizes and labels, the refusals, and
// the surfaces reaching software encoders through av_hwframe_transfer_data.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "encode/linux/nvenc_encoder.hpp"
#include "encode_support.hpp"
#include "fake_cuda_controls.hpp"
#include "linux/zerocopy/buffer_pool.hpp"
#include "linux/zerocopy/cuda_context.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace strevalix_host {
namespace {

using capture::PixelFormat;
using zerocopy::BufferKind;
using zerocopy::DeviceBuffer;
namespace cuda = zerocopy::cuda;
using Copy = zerocopy_test::FakeCuda::Copy;

// These are plain ints because the expected copy lists below give the source and destination
// memory types as numbers.
constexpr int kHost = CU_MEMORYTYPE_HOST;
constexpr int kDevice = CU_MEMORYTYPE_DEVICE;
constexpr int kInjected = 700;

// The fields are set by position, so this list must keep the order of VideoRequest. The sixth
// value is the bit rate in bits per second, and the default of 60 fps is what the timestamps of
// the single-frame tests are computed from.
VideoRequest cuda_request(PixelFormat source, std::uint32_t w, std::uint32_t h,
                          Codec codec = Codec::H264, std::uint32_t fps = 60) {
    return VideoRequest{codec, source, w, h, fps, 2'000'000, true, 8, false};
}

std::uint8_t* host(zerocopy::DevicePtr ptr) {
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(ptr));
}

// A device buffer of the stand-in driver holding a picture: packed rows of
// width × 4 bytes, or NV12 luma rows then chroma rows, packed without
// padding in `bytes` and written at the buffer's pitches.
class DeviceFrames {
  public:
    // A packed pool is made from the size alone, while an NV12 pool is built around planes that
    // have to be allocated first.
    DeviceFrames(BufferKind kind, std::uint32_t w, std::uint32_t h) : kind_(kind), w_(w), h_(h) {
        if (kind == BufferKind::Packed) {
            auto pool = cuda::BufferPool::create(w, h);
            EXPECT_TRUE(pool.has_value()) << pool.error().message();
            pool_ = std::move(*pool);
        } else {
            auto planes = cuda::alloc_pitched_nv12(w, h);
            EXPECT_TRUE(planes.has_value()) << planes.error().message();
            pool_ = cuda::BufferPool::create_nv12(w, h, *planes);
        }
    }

    // The picture's bytes, tightly packed (what rawvideo hands back).
    std::vector<std::uint8_t> picture(unsigned index) const {
        if (kind_ == BufferKind::Packed) return sxtest::pattern(w_, h_, 4, index);
        // The chroma height rounds down. A 66x5 picture has 330 luma bytes plus 2 chroma rows of
        // 66, 462 bytes in all.
        std::vector<std::uint8_t> nv12(std::size_t(w_) * h_ + std::size_t(w_) * (h_ / 2));
        for (std::size_t k = 0; k < nv12.size(); ++k) {
            // Adding the row number k / w_ shifts the sequence at each new row, and index * 7 sets
            // one picture apart from the next. The cast keeps the value modulo 256.
            nv12[k] = static_cast<std::uint8_t>(k * 13 + index * 7 + k / w_);
        }
        return nv12;
    }

    // The format is only a label and is not checked against the kind of buffer. The refusal test
    // relies on this to send an NV12 buffer labelled Bgrx.
    capture::CapturedFrame frame(unsigned index, PixelFormat format) const {
        auto buffer = pool_->get();
        EXPECT_TRUE(buffer.has_value()) << buffer.error().message();
        const auto bytes = picture(index);
        // One row length serves both NV12 planes: a chroma row holds w / 2 pairs of two bytes,
        // which takes as many bytes as a luma row. A packed row 48 pixels wide is 192 bytes.
        const std::size_t row = kind_ == BufferKind::Packed ? std::size_t{w_} * 4 : w_;
        for (std::uint32_t y = 0; y < h_; ++y) {
            // Source rows follow each other directly while destination rows start a pitch apart.
            // The padding after each row is left as it was.
            std::memcpy(host(buffer->ptr()) + y * buffer->pitch(), &bytes[y * row], row);
        }
        if (kind_ == BufferKind::Nv12) {
            const std::uint8_t* chroma = bytes.data() + row * h_;
            for (std::uint32_t y = 0; y < h_ / 2; ++y) {
                std::memcpy(host(buffer->chroma_ptr()) + y * buffer->chroma_pitch(),
                            chroma + y * row, row);
            }
        }
        capture::CapturedFrame f;
        // The move comes after the last use of the buffer's pointers and pitches, since the frame
        // owns the buffer from here on.
        f.payload = std::move(*buffer);
        f.width = w_;
        f.height = h_;
        f.format = format;
        return f;
    }

  private:
    BufferKind kind_;
    std::uint32_t w_;
    std::uint32_t h_;
    // Optional because the pool is chosen in the constructor's body and has no value before that.
    std::optional<cuda::BufferPool> pool_;
};

class NvencCuda : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests may dereference the
    // shared context without checking it again.
    void SetUp() override {
        ASSERT_NE(cuda::cuda_api(), nullptr) << "the stand-in driver did not load";
        ASSERT_TRUE(cuda::context().has_value());
    }

    // The seam is installed only for the duration of this call, and the encoder goes on without
    // it. A failed open is recorded as a test failure and gives nullptr, so callers assert on the
    // result before using it. Tests that expect a refusal install their own seam instead.
    std::unique_ptr<NvencEncoder> open(const VideoRequest& r, const char* stand_in = "rawvideo",
                                       ffmpeg::Options options = {}) {
        sxtest::RecordingSeam seam(sxtest::always(stand_in, std::move(options)));
        auto enc = NvencEncoder::open(r);
        EXPECT_TRUE(enc.has_value()) << (enc ? "" : enc.error().error.message());
        // The settings are copied out because the seam and its list are destroyed on return. If
        // nothing was recorded, `opened` keeps its earlier value.
        if (!seam.opens.empty()) opened = seam.opens.back();
        return enc ? std::move(*enc) : nullptr;
    }

    // Copies are numbered from zero in call order, so a copy_count() taken beforehand is the index
    // of the first copy made afterwards.
    std::vector<Copy> copies_since(long first) {
        std::vector<Copy> out;
        for (long n = first; n < fake.copy_count(); ++n) out.push_back(fake.copy(n));
        return out;
    }

    zerocopy_test::FakeCuda fake;
    ffmpeg::EncoderSettings opened;
};

TEST_F(NvencCuda, SurfaceFormatFollowsTheSource) {
    // FFmpeg's CUDA frames take no alpha formats; NVENC ignores alpha, so
    // bgra and rgba surfaces are the same bytes as bgr0 and rgb0.
    struct Case {
        PixelFormat source;
        AVPixelFormat sw_format;
    } cases[] = {{PixelFormat::Bgrx, AV_PIX_FMT_BGR0}, {PixelFormat::Rgbx, AV_PIX_FMT_RGB0},
                 {PixelFormat::Bgra, AV_PIX_FMT_BGR0}, {PixelFormat::Rgba, AV_PIX_FMT_RGB0},
                 {PixelFormat::Rgb, AV_PIX_FMT_RGB0},  {PixelFormat::Bgr, AV_PIX_FMT_BGR0},
                 {PixelFormat::Nv12, AV_PIX_FMT_NV12}};
    for (const auto& c : cases) {
        auto enc = open(cuda_request(c.source, 64, 48));
        ASSERT_TRUE(enc) << capture::pixel_format_name(c.source);
        // The pixel format says only that frames live in CUDA memory. The layout of the bytes is
        // in sw_format, so both are checked.
        EXPECT_EQ(opened.pix_fmt, AV_PIX_FMT_CUDA);
        EXPECT_EQ(opened.sw_format, c.sw_format) << capture::pixel_format_name(c.source);
        // Only NV12 arrives already converted to YUV, so only it carries the colour description.
        // The RGB layouts must leave the flag unset.
        EXPECT_EQ(opened.bt709_limited, c.source == PixelFormat::Nv12);
    }
    for (PixelFormat f : {PixelFormat::Rgb10a2, PixelFormat::P010}) {
        sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
        auto e = NvencEncoder::open(cuda_request(f, 64, 48));
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().error.message(),
                  fmt::format("NVENC cannot take {} frames (no 8-bit input format)",
                              capture::pixel_format_name(f)));
        // An empty list shows that the refusal comes from the format check, before the seam is
        // asked for an encoder.
        EXPECT_TRUE(seam.opens.empty());
    }
}

// For Bgrx at 48 pixels, a row is 192 bytes, the buffer's pitch 512 and the surface's 256. Mixing
// up the two pitches would read or write the second row 256 bytes away from its place.
TEST_F(NvencCuda, ExactBytesThroughTheSurface) {
    // Widths whose buffer pitch (512) and surface pitch (256-aligned)
    // differ, so a copy at the wrong pitch shows in the bytes.
    struct Case {
        PixelFormat source;
        BufferKind kind;
        std::uint32_t w, h;
    } cases[] = {{PixelFormat::Bgrx, BufferKind::Packed, 48, 6},
                 {PixelFormat::Rgb, BufferKind::Packed, 40, 3},
                 {PixelFormat::Bgra, BufferKind::Packed, 48, 2},
                 {PixelFormat::Nv12, BufferKind::Nv12, 64, 6},
                 {PixelFormat::Nv12, BufferKind::Nv12, 66, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}x{}", capture::pixel_format_name(c.source), c.w, c.h));
        auto enc = open(cuda_request(c.source, c.w, c.h));
        ASSERT_TRUE(enc);
        DeviceFrames frames(c.kind, c.w, c.h);
        // The second picture goes through the same encoder, so bytes left over from the first
        // would show up as a mismatch.
        for (unsigned i = 0; i < 2; ++i) {
            auto want = frames.picture(i);
            if (c.kind == BufferKind::Nv12 && c.h % 2 == 1) {
                // FFmpeg's surface has a last half chroma row the source has
                // not; whatever the surface held there follows.
                auto got = sxtest::one_packet(*enc, frames.frame(i, c.source));
                // At 66x5 FFmpeg rounds the chroma height up to 3 rows, so the packet has 528
                // bytes against the picture's 462. The extra 66 are cut off before comparing
                // because their content is not defined.
                ASSERT_EQ(got.size(), want.size() + c.w);
                got.resize(want.size());
                EXPECT_EQ(got, want);
                continue;
            }
            EXPECT_EQ(sxtest::one_packet(*enc, frames.frame(i, c.source)), want);
        }
    }
}

// Each entry lists the row length in bytes, the rows, the source pitch, the destination pitch and
// the two memory types. An NV12 row of 1920 bytes is padded to 2048 by both the 512 and the 256
// alignment, whereas a Bgrx row of 7680 bytes is already a multiple of both and gets no padding.
// The NV12 chroma plane is a separate copy with half the rows.
TEST_F(NvencCuda, CopiesHaveThePlaneSizesAndPitches) {
    struct Case {
        PixelFormat source;
        BufferKind kind;
        std::vector<Copy> want;  // into the surface, then the stand-in's download
    } cases[] = {
        {PixelFormat::Nv12,
         BufferKind::Nv12,
         {{1920, 1080, 2048, 2048, kDevice, kDevice},
          {1920, 540, 2048, 2048, kDevice, kDevice},
          {1920, 1080, 2048, 1920, kDevice, kHost},
          {1920, 540, 2048, 1920, kDevice, kHost}}},
        {PixelFormat::Bgrx,
         BufferKind::Packed,
         {{7680, 1080, 7680, 7680, kDevice, kDevice}, {7680, 1080, 7680, 7680, kDevice, kHost}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(capture::pixel_format_name(c.source));
        auto enc = open(cuda_request(c.source, 1920, 1080));
        ASSERT_TRUE(enc);
        DeviceFrames frames(c.kind, 1920, 1080);
        const long before = fake.copy_count();
        const auto packet = sxtest::one_packet(*enc, frames.frame(0, c.source));
        EXPECT_EQ(copies_since(before), c.want);
        EXPECT_EQ(packet, frames.picture(0));
    }
}

TEST_F(NvencCuda, AFailedCopyNamesItsPlane) {
    struct Case {
        PixelFormat source;
        BufferKind kind;
        int skip;  // copies let through first
        const char* label;
    } cases[] = {{PixelFormat::Nv12, BufferKind::Nv12, 0, "cuMemcpy2DAsync_v2(nv12 Y dev->dev)"},
                 {PixelFormat::Nv12, BufferKind::Nv12, 1, "cuMemcpy2DAsync_v2(nv12 UV dev->dev)"},
                 {PixelFormat::Bgra, BufferKind::Packed, 0, "cuMemcpy2DAsync_v2(dev->dev)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto enc = open(cuda_request(c.source, 64, 4));
        ASSERT_TRUE(enc);
        DeviceFrames frames(c.kind, 64, 4);
        // With a skip of 1, the luma copy succeeds and the chroma copy is the one that fails,
        // which is how the UV label is reached.
        fake.fail("cuMemcpy2DAsync_v2", kInjected, 1, c.skip);
        auto r = enc->submit(frames.frame(0, c.source));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  fmt::format("copy imported buffer into NVENC surface: CUDA driver error {} in {}",
                              kInjected, c.label));
        // A frame whose copy failed must not leave a packet behind, even when its luma plane had
        // already been copied.
        EXPECT_TRUE(sxtest::drain(*enc).empty());
        // The encoder goes on; the failed frame took index 0.
        ASSERT_TRUE(enc->submit(frames.frame(1, c.source)).has_value());
        auto units = sxtest::drain(*enc);
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].data, frames.picture(1));
        // Index 1 at 60 fps is 16,666,666 ns after integer division. A value of 0 would mean that
        // the failed frame had not used up its index.
        EXPECT_EQ(units[0].pts_ns, 1'000'000'000ULL / 60);
    }
}

TEST_F(NvencCuda, MismatchedFramesAreRefusedBeforeAnyCopy) {
    auto packed = open(cuda_request(PixelFormat::Bgrx, 48, 6));
    auto nv12 = open(cuda_request(PixelFormat::Nv12, 48, 6));
    ASSERT_TRUE(packed && nv12);
    DeviceFrames packed_frames(BufferKind::Packed, 48, 6);
    DeviceFrames nv12_frames(BufferKind::Nv12, 48, 6);
    DeviceFrames small_frames(BufferKind::Packed, 32, 6);
    auto small = small_frames.frame(0, PixelFormat::Bgrx);
    small.width = 48;  // says 48 wide; its buffer holds 32

    const auto cpu_bytes = sxtest::pattern(48, 6, 4, 0);
    struct Case {
        Encoder* enc;
        capture::CapturedFrame frame;
        std::string want;
    };
    // The first two cases have the right label on the wrong kind of buffer, and the next two the
    // right kind of buffer under the wrong label, so each check is reached on its own. In the
    // fifth the frame claims the correct width, which shows that the size of the buffer itself is
    // compared.
    Case cases[] = {
        {packed.get(), nv12_frames.frame(0, PixelFormat::Bgrx),
         "CUDA Nv12 buffer does not fit the encoder's bgr0 surfaces"},
        {nv12.get(), packed_frames.frame(0, PixelFormat::Nv12),
         "CUDA Packed buffer does not fit the encoder's nv12 surfaces"},
        {packed.get(), packed_frames.frame(0, PixelFormat::Rgbx),
         "captured format Rgbx != encoder source Bgrx"},
        {nv12.get(), nv12_frames.frame(0, PixelFormat::Bgrx),
         "captured format Bgrx != encoder source Nv12"},
        {packed.get(), std::move(small), "CUDA buffer 32x6 != encoder 48x6"},
        {packed.get(), sxtest::cpu_frame(48, 6, PixelFormat::Bgrx, cpu_bytes),
         "CPU frame missing (encoder opened in CUDA mode)"},
    };
    // Taken after all the frames are built, so a difference at the end could come only from the
    // submits.
    const long before = fake.copy_count();
    for (auto& c : cases) {
        auto r = c.enc->submit(c.frame);
        ASSERT_FALSE(r.has_value()) << c.want;
        EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(fake.copy_count(), before);

    // The size matches the encoder's, so it is the kind of payload that gets this frame refused.
    capture::CapturedFrame dmabuf;
    dmabuf.payload = capture::DmabufDescriptor{};
    dmabuf.width = 48;
    dmabuf.height = 6;
    auto d = packed->submit(dmabuf);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(),
              "NVENC got a VAAPI dmabuf frame — capture/encoder backend mismatch");

    // The five frames the packed encoder refused all counted.
    ASSERT_TRUE(packed->submit(packed_frames.frame(1, PixelFormat::Bgrx)).has_value());
    auto units = sxtest::drain(*packed);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].data, packed_frames.picture(1));
    // Four of the table's cases and the dmabuf went to this encoder, so the accepted frame has
    // index 5 and a timestamp of 83,333,333 ns.
    EXPECT_EQ(units[0].pts_ns, 5 * 1'000'000'000ULL / 60);
}

TEST_F(NvencCuda, ContextIsMadeCurrentOnTheSubmittingThread) {
    auto enc = open(cuda_request(PixelFormat::Bgrx, 48, 6));
    ASSERT_TRUE(enc);
    DeviceFrames frames(BufferKind::Packed, 48, 6);
    std::vector<std::uint8_t> packet;
    void* before = nullptr;
    void* after = nullptr;
    // CUDA keeps the current context per thread, so a new thread starts with none and submit has
    // to set it there. Without that step, encoding would work only on a thread that already had
    // the context current.
    std::thread encoder_thread([&] {
        before = fake.current_context();
        packet = sxtest::one_packet(*enc, frames.frame(0, PixelFormat::Bgrx));
        after = fake.current_context();
    });
    // The join must come before the checks, because the thread writes to these locals by
    // reference.
    encoder_thread.join();
    EXPECT_EQ(before, nullptr);
    EXPECT_EQ(after, static_cast<void*>(*cuda::context()));
    EXPECT_EQ(packet, frames.picture(0));

    // If the context cannot be made current, submit returns the driver's code together with the
    // step that failed.
    fake.fail("cuCtxSetCurrent", 201);
    auto r = enc->submit(frames.frame(1, PixelFormat::Bgrx));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "CUDA context current (encode thread): CUDA driver error 201 in cuCtxSetCurrent");
}

TEST_F(NvencCuda, DeviceFailuresInOpenAndSubmit) {
    // FFmpeg's frames context asks the device for its texture alignment.
    fake.fail("cuDeviceGetAttribute", kInjected);
    {
        // The fixture's open() would report this expected failure as a test error, so the seam is
        // set up by hand.
        sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
        auto e = NvencEncoder::open(cuda_request(PixelFormat::Bgrx, 48, 6));
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().error.message(),
                  fmt::format("av_hwframe_ctx_init failed ({})", AVERROR_EXTERNAL));
        // FFmpeg's code appears in the text only. With av_code at 0, the failure cannot be
        // mistaken for an encoder rejecting its arguments.
        EXPECT_EQ(e.error().av_code, 0);
    }
    // The surface pool allocates its first surface at the first submit.
    auto enc = open(cuda_request(PixelFormat::Bgrx, 48, 6));
    ASSERT_TRUE(enc);
    DeviceFrames frames(BufferKind::Packed, 48, 6);
    // Armed after the open and after the frames' pool exists, so that the allocation it hits is
    // the surface's. The driver's code does not reach the message, since FFmpeg reports a failed
    // pool allocation as ENOMEM.
    fake.fail("cuMemAlloc_v2", 2);
    auto r = enc->submit(frames.frame(0, PixelFormat::Bgrx));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("av_hwframe_get_buffer(CUDA) failed ({})", AVERROR(ENOMEM)));
    // The failure leaves the encoder usable: the next submit allocates its surface and delivers
    // the exact picture.
    EXPECT_EQ(sxtest::one_packet(*enc, frames.frame(1, PixelFormat::Bgrx)), frames.picture(1));
}

TEST_F(NvencCuda, ReleasingTheEncoderFreesItsSurfacesAndKeepsTheContext) {
    const CUcontext shared = *cuda::context();
    DeviceFrames frames(BufferKind::Nv12, 64, 6);
    // The baseline is taken with the frames' own buffers already allocated, so any growth from
    // here belongs to the encoder.
    const long live = fake.live_allocations();
    const long frees = fake.calls("cuMemFree_v2");
    {
        auto enc = open(cuda_request(PixelFormat::Nv12, 64, 6));
        ASSERT_TRUE(enc);
        for (unsigned i = 0; i < 3; ++i) {
            EXPECT_EQ(sxtest::one_packet(*enc, frames.frame(i, PixelFormat::Nv12)),
                      frames.picture(i));
        }
        EXPECT_GT(fake.live_allocations(), live);
    }
    // The count must return exactly to the baseline once the encoder is destroyed at the end of
    // the block. A higher count would mean a leaked surface, a lower one that buffers of the
    // frames' pool were freed too.
    EXPECT_EQ(fake.live_allocations(), live);
    EXPECT_GT(fake.calls("cuMemFree_v2"), frees);
    EXPECT_EQ(*cuda::context(), shared);
    // A second encoder on the same context shows that destroying the first did not tear down
    // anything they share.
    auto again = open(cuda_request(PixelFormat::Nv12, 64, 6));
    ASSERT_TRUE(again);
    EXPECT_EQ(sxtest::one_packet(*again, frames.frame(3, PixelFormat::Nv12)), frames.picture(3));
}

struct StreamCase {
    const char* name;
    PixelFormat source;
    BufferKind kind;
    const char* stand_in;
};

// Adds a parameter to the fixture, so that the same stream test runs with a real software encoder
// for each surface layout.
class NvencCudaStream : public NvencCuda, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(NvencCudaStream, KeyframesOnRequestAndEveryUnitDecodes) {
    const auto& c = GetParam();
    const std::uint32_t w = 64;
    const std::uint32_t h = 48;
    // The zero-latency tuning keeps x264 from holding frames back, and forced-idr turns a
    // requested keyframe into an IDR picture, from which decoding can start afresh.
    auto enc =
        open(cuda_request(c.source, w, h, Codec::H264, 144), c.stand_in, sxtest::x26x_options());
    ASSERT_TRUE(enc);
    DeviceFrames frames(c.kind, w, h);
    std::vector<EncodedFrame> units;
    for (unsigned i = 0; i < 60; ++i) {
        // The request comes before the submit of frame 30, so that frame has to be the keyframe
        // and not the one after it.
        if (i == 30) enc->request_keyframe();
        ASSERT_TRUE(enc->submit(frames.frame(i, c.source)).has_value());
        for (auto& u : sxtest::drain(*enc)) units.push_back(std::move(u));
    }
    // Flushing hands over whatever the encoder still holds, and the drain after it is needed for
    // the count to reach 60.
    ASSERT_TRUE(enc->flush().has_value());
    for (auto& u : sxtest::drain(*enc)) units.push_back(std::move(u));
    ASSERT_EQ(units.size(), 60u);
    for (unsigned i = 0; i < 60; ++i) {
        // Timestamps are computed from the index, not by adding up a rounded frame time. Frame 30
        // at 144 fps is at 208,333,333 ns, while thirty steps of 6,944,444 would give 208,333,320.
        EXPECT_EQ(units[i].pts_ns, std::uint64_t{i} * 1'000'000'000ULL / 144) << i;
        EXPECT_EQ(units[i].keyframe, i == 0 || i == 30) << i;
    }
    const auto decoded = sxtest::decode_all(AV_CODEC_ID_H264, units);
    ASSERT_EQ(decoded.size(), 60u);
    for (unsigned i = 0; i < 60; ++i) {
        EXPECT_EQ(decoded[i].width, int(w));
        EXPECT_EQ(decoded[i].height, int(h));
        // The decoder's own view of the keyframes is checked as well, so a flag set on a unit
        // without a matching picture would be noticed.
        EXPECT_EQ(decoded[i].key, i == 0 || i == 30) << i;
    }
}

// libx264 takes the NV12 surfaces and libx264rgb the bgr0 ones. The names become part of the test
// names, so they must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    StandIns, NvencCudaStream,
    ::testing::Values(StreamCase{"x264nv12", PixelFormat::Nv12, BufferKind::Nv12, "libx264"},
                      StreamCase{"x264rgb", PixelFormat::Bgrx, BufferKind::Packed, "libx264rgb"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace strevalix_host
