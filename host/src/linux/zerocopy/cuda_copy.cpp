/*
 * Runs 2D copies through the CUDA driver table and waits for each one before returning. The copy
 * helpers describe source and target in a CUDA_MEMCPY2D and hand it to copy_blocking(), which
 * takes the thread's cached stream, queues the copy and synchronises. Stream creation works in the
 * current context, so a thread needs one current before its first copy.
 */
#include "linux/zerocopy/cuda_copy.hpp"

#include "linux/zerocopy/log_target.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::zerocopy::cuda {
namespace {

using strevalix::log::kv;

constexpr std::size_t kReadbackBytes = 64;

// Chosen at the thread's first copy and kept for the thread's life.
CUstream create_copy_stream() {
    // Each failure returns null, which the driver takes as the default stream, so it costs the
    // priority and not the copy.
    const CudaApi* api = cuda_api();
    if (!api) return nullptr;
    int least = 0;
    int greatest = 0;
    if (api->ctx_get_stream_priority_range(&least, &greatest) != CUDA_SUCCESS) return nullptr;
    CUstream stream = nullptr;
    // CUDA counts priorities downwards: with a range of least 0 and greatest -1, the stream gets
    // -1.
    if (api->stream_create_with_priority(&stream, CU_STREAM_NON_BLOCKING, greatest) !=
        CUDA_SUCCESS) {
        return nullptr;
    }
    SX_DEBUG(kTarget, "CUDA high-priority copy stream created", kv("priority", greatest));
    return stream;
}

CUstream copy_stream() {
    thread_local const CUstream stream = create_copy_stream();
    return stream;
}

}  // namespace

Result<void> copy_blocking(const CUDA_MEMCPY2D& copy, std::string_view label) {
    CUstream stream = copy_stream();
    const CudaApi* api = cuda_api();
    if (!api) return err(driver_error(kUnknownError, label));
    // A success here only means that the copy was queued; the synchronise below also reports
    // errors from running it.
    if (auto r = check(api->memcpy_2d_async(&copy, stream), label); !r) return r;
    return check(api->stream_synchronize(stream), "cuStreamSynchronize");
}

Result<void> copy_pitched_to_buffer(CUdeviceptr src, std::size_t src_pitch,
                                    const DeviceBuffer& buffer) {
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.srcDevice = src;
    copy.srcPitch = src_pitch;
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.dstDevice = buffer.ptr();
    copy.dstPitch = buffer.pitch();
    // The row length leaves out the padding: 1920 pixels are 7680 bytes, however large either
    // pitch is. Widening before the multiplication keeps it out of 32-bit arithmetic.
    copy.WidthInBytes = static_cast<std::size_t>(buffer.width()) * 4;
    copy.Height = buffer.height();
    return copy_blocking(copy, "cuMemcpy2DAsync_v2(ext->dev)");
}

Result<std::vector<std::uint8_t>> read_plane_to_host(CUdeviceptr ptr, std::size_t pitch,
                                                     std::size_t rows) {
    // Rows lie back to back, so 3 rows take 192 bytes and the last starts at 128. Each source row
    // must hold at least 64 bytes.
    std::vector<std::uint8_t> bytes(rows * kReadbackBytes, 0);
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.srcDevice = ptr;
    copy.srcPitch = pitch;
    copy.dstMemoryType = CU_MEMORYTYPE_HOST;
    copy.dstHost = bytes.data();
    copy.dstPitch = kReadbackBytes;
    copy.WidthInBytes = kReadbackBytes;
    copy.Height = rows;
    if (auto r = copy_blocking(copy, "cuMemcpy2DAsync_v2(dev->host)"); !r) {
        return err(std::move(r.error()));
    }
    return bytes;
}

void cuGraphicsUnmapResources(CUgraphicsResource resource) {
    if (const CudaApi* api = cuda_api()) (void)api->graphics_unmap_resources(1, &resource, nullptr);
}

}  // namespace strevalix_host::zerocopy::cuda
