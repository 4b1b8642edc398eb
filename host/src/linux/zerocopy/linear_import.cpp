/*
 * Moves a linear dmabuf into a pooled CUDA buffer in two copies: the bridge copies it into a
 * destination of its own, and the CUDA pointer of that destination is the source of a pitched copy
 * into the pool buffer. The pool is replaced when the frame size changes, while the bridge is
 * kept.
 */
#include "linux/zerocopy/linear_import.hpp"

#include <algorithm>

#include "linux/zerocopy/cuda_context.hpp"
#include "linux/zerocopy/cuda_copy.hpp"

namespace strevalix_host::zerocopy {

Result<DeviceBuffer> LinearImporter::import_linear(int fd, std::uint32_t offset,
                                                   std::uint32_t stride, std::uint32_t width,
                                                   std::uint32_t height) {
    if (auto r = cuda::make_current(); !r) return err(std::move(r.error()));
    // Rows closer than a row's bytes would make the copy read past the span.
    if (static_cast<std::uint64_t>(stride) < static_cast<std::uint64_t>(width) * 4) {
        return errf("dmabuf stride {} below the row size {}", stride,
                    static_cast<std::uint64_t>(width) * 4);
    }
    // A failed create leaves the old pool in place; its size still differs, so the next frame of
    // this size tries again.
    if (!pool_ || pool_->width() != width || pool_->height() != height) {
        auto pool = cuda::BufferPool::create(width, height);
        if (!pool) return err(std::move(pool.error()));
        pool_ = std::move(*pool);
    }
    if (!bridge_) {
        auto bridge = make_bridge_();
        if (!bridge) return err(std::move(bridge.error()));
        bridge_ = std::move(*bridge);
    }
    // Counted from the start of the dmabuf, so the offset is included: stride 7680, height 1080
    // and offset 4096 give 8298496 bytes.
    const std::uint64_t span = static_cast<std::uint64_t>(stride) * height + offset;
    auto src = bridge_->import_src(fd, span);
    if (!src) return err(std::move(src.error()));
    const std::uint64_t copy_size = std::min(span, (*src)->size);
    auto dst = bridge_->ensure_dst(copy_size);
    if (!dst) return err(std::move(dst.error()));
    if (auto r = bridge_->copy_to_dst(**src, copy_size); !r) return err(std::move(r.error()));

    if (auto r = cuda::make_current(); !r) return err(std::move(r.error()));
    auto buffer = pool_->get();
    if (!buffer) return err(std::move(buffer.error()));
    // A failed copy releases the buffer back to the pool here.
    if (auto r = cuda::copy_pitched_to_buffer((*dst)->external.ptr() + offset, stride, *buffer);
        !r) {
        return err(std::move(r.error()));
    }
    return std::move(*buffer);
}

// Before the first frame there is no bridge and nothing to drop.
void LinearImporter::format_changed() {
    if (bridge_) bridge_->clear_imports();
}

}  // namespace strevalix_host::zerocopy
