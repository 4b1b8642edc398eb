/*
 * Allocates pitched GPU planes and recycles them through shared free lists. BufferPool::get pops a
 * plane, or a luma and chroma pair, and falls back to the driver when none is free; the
 * DeviceBuffer it returns carries a release action that pushes the planes back. Pool handles and
 * outstanding buffers share one PoolInner, whose destructor frees whatever the lists hold. Buffers
 * outside a pool use unpooled_release, which frees their planes directly.
 */
#include "linux/zerocopy/buffer_pool.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "linux/zerocopy/cuda_context.hpp"

namespace strevalix_host::zerocopy::cuda {

// The free lists of a pool. The lock is held only to pop or push pointers,
// never across a driver call.
struct PoolInner {
    std::mutex mu;
    std::vector<CUdeviceptr> primary;
    std::vector<CUdeviceptr> chroma;

    PoolInner() = default;
    // A copy would hold the same pointers and free them a second time.
    PoolInner(const PoolInner&) = delete;
    PoolInner& operator=(const PoolInner&) = delete;
    ~PoolInner() {
        // The last reference may be dropped on a thread that has no current context, which the
        // frees need.
        make_current_if_created();
        const CudaApi* api = cuda_api();
        if (!api) return;
        for (CUdeviceptr p : primary) (void)api->mem_free(p);
        for (CUdeviceptr p : chroma) (void)api->mem_free(p);
    }
};

namespace {

constexpr unsigned kElementSize = 16;

struct Plane {
    CUdeviceptr ptr = 0;
    std::size_t pitch = 0;
};

// The driver picks the pitch, which may exceed width_bytes. Nothing here makes a context current,
// so the calling thread must already have one.
Result<Plane> alloc_plane(std::size_t width_bytes, std::size_t rows, std::string_view label) {
    const CudaApi* api = cuda_api();
    if (!api) return err(driver_error(kUnknownError, label));
    Plane plane;
    if (auto r = check(
            api->mem_alloc_pitch(&plane.ptr, &plane.pitch, width_bytes, rows, kElementSize), label);
        !r) {
        return err(std::move(r.error()));
    }
    return plane;
}

Result<Plane> alloc_packed(std::uint32_t width, std::uint32_t height) {
    // Widening before the multiplication keeps it from wrapping at 32 bits; a width of 1920 gives
    // rows of 7680 bytes.
    return alloc_plane(static_cast<std::size_t>(width) * 4, height, "cuMemAllocPitch_v2");
}

void free_plane(CUdeviceptr ptr) {
    const CudaApi* api = cuda_api();
    if (api && ptr) (void)api->mem_free(ptr);
}

std::optional<CUdeviceptr> pop(std::vector<CUdeviceptr>& list) {
    if (list.empty()) return std::nullopt;
    CUdeviceptr p = list.back();
    list.pop_back();
    return p;
}

// Returns a pooled buffer's planes to its pool; the buffer's reference to
// the pool goes with the action.
DeviceBuffer::Release pooled_release(std::shared_ptr<PoolInner> inner) {
    // The captured shared_ptr keeps the lists alive for a buffer that outlives every BufferPool
    // handle.
    return [inner = std::move(inner)](DeviceBuffer& buffer) {
        std::lock_guard lock(inner->mu);
        inner->primary.push_back(buffer.ptr());
        if (buffer.kind() == BufferKind::Nv12) inner->chroma.push_back(buffer.chroma_ptr());
    };
}

}  // namespace

Result<Nv12Planes> alloc_pitched_nv12(std::uint32_t width, std::uint32_t height) {
    auto luma = alloc_plane(width, height, "cuMemAllocPitch_v2(Y)");
    if (!luma) return err(std::move(luma.error()));
    auto chroma =
        alloc_plane(width & ~1U, std::max<std::uint32_t>(height / 2, 1), "cuMemAllocPitch_v2(UV)");
    if (!chroma) {
        // The luma plane has no owner yet, so it would leak if only the error were returned.
        free_plane(luma->ptr);
        return err(std::move(chroma.error()));
    }
    return Nv12Planes{luma->ptr, luma->pitch, chroma->ptr, chroma->pitch};
}

DeviceBuffer::Release unpooled_release() {
    return [](DeviceBuffer& buffer) {
        make_current_if_created();
        free_plane(buffer.ptr());
        if (buffer.kind() == BufferKind::Nv12) free_plane(buffer.chroma_ptr());
    };
}

Result<BufferPool> BufferPool::create(std::uint32_t width, std::uint32_t height) {
    // The first plane is allocated up front to learn the pitch, then kept as the first free one.
    auto plane = alloc_packed(width, height);
    if (!plane) return err(std::move(plane.error()));
    auto inner = std::make_shared<PoolInner>();
    inner->primary.push_back(plane->ptr);
    return BufferPool(BufferKind::Packed, width, height, plane->pitch, 0, std::move(inner));
}

BufferPool BufferPool::create_nv12(std::uint32_t width, std::uint32_t height, Nv12Planes first) {
    auto inner = std::make_shared<PoolInner>();
    inner->primary.push_back(first.luma);
    inner->chroma.push_back(first.chroma);
    return BufferPool(BufferKind::Nv12, width, height, first.luma_pitch, first.chroma_pitch,
                      std::move(inner));
}

Result<DeviceBuffer> BufferPool::get() const {
    CUdeviceptr primary = 0;
    CUdeviceptr chroma = 0;
    bool reused = false;
    {
        std::lock_guard lock(inner_->mu);
        // Both lists are popped under one lock, so a concurrent get or release cannot come between
        // the luma and its chroma. Pairs need not be the original ones, as all planes in a list
        // have the same dimensions.
        if (auto p = pop(inner_->primary)) {
            primary = *p;
            if (kind_ == BufferKind::Packed) {
                reused = true;
            } else if (auto c = pop(inner_->chroma)) {
                chroma = *c;
                reused = true;
            } else {
                // A luma plane without its chroma partner stays pooled.
                inner_->primary.push_back(primary);
            }
        }
    }
    // Allocation runs after the lock is released, so a slow driver call does not block threads
    // returning buffers.
    if (!reused) {
        if (kind_ == BufferKind::Packed) {
            auto plane = alloc_packed(width_, height_);
            if (!plane) return err(std::move(plane.error()));
            primary = plane->ptr;
        } else {
            auto pair = alloc_pitched_nv12(width_, height_);
            if (!pair) return err(std::move(pair.error()));
            primary = pair->luma;
            chroma = pair->chroma;
        }
    }
    // Newly allocated planes are described with the pitch stored at creation, which relies on the
    // driver choosing the same pitch for the same dimensions.
    return DeviceBuffer(kind_, width_, height_, primary, pitch_, chroma, chroma_pitch_,
                        pooled_release(inner_));
}

}  // namespace strevalix_host::zerocopy::cuda
