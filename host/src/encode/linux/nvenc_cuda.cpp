// CUDA mode of the NVENC encoder: device buffers copied into encoder
// surfaces on the GPU, in the process's shared CUDA context.
#include <fmt/format.h>

// clang-format off
#include <ffnvcodec/dynlink_cuda.h>
extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_cuda.h>
#include <libavutil/pixdesc.h>
}
// clang-format on

#include "encode/linux/codec_open.hpp"
#include "encode/linux/nvenc_encoder.hpp"
#include "linux/zerocopy/cuda_context.hpp"
#include "linux/zerocopy/cuda_copy.hpp"

namespace strevalix_host {

namespace cuda = zerocopy::cuda;
using zerocopy::BufferKind;
using zerocopy::DeviceBuffer;

namespace {

// These names only go into the error text for a buffer whose layout does not match the surfaces.
const char* kind_name(BufferKind kind) {
    return kind == BufferKind::Nv12 ? "Nv12" : "Packed";
}

// One plane copied device to device at both sides' own pitches.
Result<void> copy_plane(zerocopy::DevicePtr src, std::size_t src_pitch, const AVFrame& surface,
                        int plane, std::size_t width_bytes, std::size_t rows,
                        std::string_view label) {
    // The value initialisation zeroes the X and Y offsets and the unused host and array fields, so
    // the copy starts at the first byte of both planes.
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.srcDevice = src;
    copy.srcPitch = src_pitch;
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    // For a CUDA frame, data[] carries a device address in pointer form. It is converted back to
    // an integer handle here and must not be dereferenced on the CPU.
    copy.dstDevice = reinterpret_cast<CUdeviceptr>(surface.data[plane]);
    copy.dstPitch = static_cast<std::size_t>(surface.linesize[plane]);
    copy.WidthInBytes = width_bytes;
    copy.Height = rows;
    return cuda::copy_blocking(copy, label);
}

// Picks the plane layout from the buffer's kind. The extents come from the encoder's size, so the
// caller must already have checked that the buffer has that size and the surface has the same
// layout.
Result<void> copy_into_surface(const DeviceBuffer& buffer, const AVFrame& surface,
                               std::uint32_t width, std::uint32_t height) {
    if (buffer.kind() == BufferKind::Nv12) {
        // Luma is one byte per pixel. If it fails, the chroma copy is skipped and the caller drops
        // the surface.
        if (auto r = copy_plane(buffer.ptr(), buffer.pitch(), surface, 0, width, height,
                                "cuMemcpy2DAsync_v2(nv12 Y dev->dev)");
            !r) {
            return r;
        }
        // Chroma is half the rows of interleaved U/V pairs, so its row has an even byte count.
        // 1920x1080 gives 1920 bytes by 540 rows, and a width of 1921 also gives 1920 bytes.
        return copy_plane(buffer.chroma_ptr(), buffer.chroma_pitch(), surface, 1, width & ~1U,
                          height / 2, "cuMemcpy2DAsync_v2(nv12 UV dev->dev)");
    }
    // Packed surfaces hold four bytes per pixel, so 1920 pixels make a 7680-byte row.
    return copy_plane(buffer.ptr(), buffer.pitch(), surface, 0, std::size_t{width} * 4, height,
                      "cuMemcpy2DAsync_v2(dev->dev)");
}

}  // namespace

// Builds the device context and then the frames context on top of it, and keeps both as members.
// open() calls this before opening the codec, which is given both.
Result<void> NvencEncoder::open_cuda(const ffmpeg::EncoderSettings& settings) {
    auto shared = cuda::context();
    if (!shared) return err(std::move(shared.error()).context("shared CUDA context"));

    // The device context wraps the shared context; FFmpeg creates none and
    // destroys none.
    ffmpeg::BufferPtr device(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_CUDA));
    if (!device) return err("av_hwdevice_ctx_alloc(CUDA) failed");
    auto* device_ctx = reinterpret_cast<AVHWDeviceContext*>(device->data);
    // The handle has to be in place before av_hwdevice_ctx_init, which works on the context it
    // finds here.
    static_cast<AVCUDADeviceContext*>(device_ctx->hwctx)->cuda_ctx = *shared;
    if (const int rc = av_hwdevice_ctx_init(device.get()); rc < 0) {
        return errf("av_hwdevice_ctx_init failed ({})", rc);
    }

    ffmpeg::BufferPtr frames(av_hwframe_ctx_alloc(device.get()));
    if (!frames) return err("av_hwframe_ctx_alloc failed");
    auto* frames_ctx = reinterpret_cast<AVHWFramesContext*>(frames->data);
    frames_ctx->format = AV_PIX_FMT_CUDA;
    frames_ctx->sw_format = settings.sw_format;
    frames_ctx->width = settings.width;
    frames_ctx->height = settings.height;
    // With no fixed pool size, surfaces are allocated as av_hwframe_get_buffer asks for them and
    // reused once released.
    frames_ctx->initial_pool_size = 0;
    if (const int rc = av_hwframe_ctx_init(frames.get()); rc < 0) {
        return errf("av_hwframe_ctx_init failed ({})", rc);
    }
    // Stored only after both initialisations succeeded, so a non-null cuda_frames_ means a usable
    // pool. submit_cuda relies on that.
    cuda_device_ = std::move(device);
    cuda_frames_ = std::move(frames);
    return {};
}

// Checks the frame against the encoder, copies it into a surface from the pool and sends that
// surface. The captured buffer itself is not handed to the encoder.
Result<void> NvencEncoder::submit_cuda(const capture::CapturedFrame& frame, std::uint64_t index,
                                       bool key) {
    if (!cuda_frames_) return err("CUDA hw context missing (encoder opened in CPU mode)");
    // The surfaces hold the source format: a buffer of another layout or
    // size would be read past a plane or a pitch.
    if (frame.format != source_) {
        return errf("captured format {} != encoder source {}",
                    capture::pixel_format_name(frame.format), capture::pixel_format_name(source_));
    }
    // submit() calls this for the Cuda payload kind only, which is what makes the dereference
    // valid.
    const DeviceBuffer& buffer = *frame.cuda();
    const auto* frames_ctx = reinterpret_cast<const AVHWFramesContext*>(cuda_frames_->data);
    // open() sets the software format to NV12 for an Nv12 source and to a four-byte format for the
    // others it accepts, so two kinds are enough.
    const BufferKind surface_kind =
        frames_ctx->sw_format == AV_PIX_FMT_NV12 ? BufferKind::Nv12 : BufferKind::Packed;
    if (buffer.kind() != surface_kind) {
        return errf("CUDA {} buffer does not fit the encoder's {} surfaces",
                    kind_name(buffer.kind()), av_get_pix_fmt_name(frames_ctx->sw_format));
    }
    // The size must match exactly, because the copy uses the encoder's width and height for both
    // sides.
    if (buffer.width() != width_ || buffer.height() != height_) {
        return errf("CUDA buffer {}x{} != encoder {}x{}", buffer.width(), buffer.height(), width_,
                    height_);
    }

    // The current CUDA context is a per-thread setting, so it is set on the thread that submits
    // and not just once at open.
    if (auto r = cuda::make_current(); !r) {
        return err(std::move(r.error()).context("CUDA context current (encode thread)"));
    }
    ffmpeg::FramePtr surface(av_frame_alloc());
    if (!surface) return err("av_frame_alloc failed");
    // Each frame gets its own surface, so one the encoder is still reading is not overwritten. It
    // returns to the pool when its last reference is gone.
    if (const int rc = av_hwframe_get_buffer(cuda_frames_.get(), surface.get(), 0); rc < 0) {
        return errf("av_hwframe_get_buffer(CUDA) failed ({})", rc);
    }
    if (auto r = copy_into_surface(buffer, *surface, width_, height_); !r) {
        return err(std::move(r.error()).context("copy imported buffer into NVENC surface"));
    }
    ffmpeg::stamp(surface.get(), index, key);

    AVFrame* send = surface.get();
    ffmpeg::FramePtr host;
    if (stand_in_) {
        auto downloaded = ffmpeg::download_surface(*surface);
        if (!downloaded) return err(std::move(downloaded.error()));
        host = std::move(*downloaded);
        send = host.get();
    }
    // The encoder takes its own reference, so both local owners may release theirs on return.
    if (const int rc = avcodec_send_frame(ctx_.get(), send); rc < 0) {
        return errf("avcodec_send_frame(CUDA) failed ({})", rc);
    }
    return {};
}

}  // namespace strevalix_host
