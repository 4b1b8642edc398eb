/*
 * Turns one stream buffer into at most one frame on state.frames. consume_frame() waits for the
 * producer's rendering, stamps the time and tries the descriptor route, the CUDA import and the
 * CPU copy in that order; a route that returns false passes the buffer to the next. A failed
 * import also drops the importer, so later buffers go past that route. The CPU copy reads
 * descriptors through MappingCache, which must be told to forget a buffer once it is removed.
 */
#include "capture/linux/frame_routes.hpp"

#include <fcntl.h>
#include <linux/dma-buf.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "capture/linux/log_target.hpp"
#include "capture/linux/warn_once.hpp"
#include "strevalix/log.hpp"

#ifndef DMA_BUF_IOCTL_EXPORT_SYNC_FILE
// Used when the kernel headers lack this ioctl. The layout must match the kernel's, because _IOWR
// encodes the struct's size in the request number.
struct dma_buf_export_sync_file {
    __u32 flags;
    __s32 fd;
};
#define DMA_BUF_IOCTL_EXPORT_SYNC_FILE _IOWR(DMA_BUF_BASE, 2, struct dma_buf_export_sync_file)
#endif

namespace strevalix_host::capture::pw {
namespace {

using strevalix::log::kv;

// These flags belong to the process, not to a stream, so a second stream does not start them
// afresh.
std::atomic<bool> g_first_fence_failure{true};
std::atomic<bool> g_first_fence_active{true};
std::atomic<bool> g_first_vaapi{true};
std::atomic<bool> g_first_import{true};
std::atomic<bool> g_first_geometry{true};

// Waits (bounded) for the producer's implicit write fence on a dmabuf.
void fence_dmabuf(int fd) {
    dma_buf_export_sync_file req{};
    // Asking for read access exports the fences a reader must wait for, which are those of pending
    // writes.
    req.flags = DMA_BUF_SYNC_READ;
    req.fd = -1;
    if (::ioctl(fd, DMA_BUF_IOCTL_EXPORT_SYNC_FILE, &req) != 0) {
        const int e = errno;
        if (first_time(g_first_fence_failure)) {
            SX_WARN(kTarget,
                    "dmabuf EXPORT_SYNC_FILE failed — no implicit-fence sync; NVIDIA zero-copy may "
                    "show stale frames (no producer explicit sync)",
                    kv("error", std::strerror(e)));
        }
        return;
    }
    bool waited = false;
    if (req.fd >= 0) {
        pollfd p{req.fd, POLLIN, 0};
        // The poll with zero timeout only tests whether the fence is still pending, so waited
        // stays false for one that has already signalled. The second poll waits at most 100 ms,
        // and the frame is used even if that runs out.
        if (::poll(&p, 1, 0) == 0) {
            waited = true;
            p.revents = 0;
            (void)::poll(&p, 1, 100);
        }
        ::close(req.fd);
    }
    if (first_time(g_first_fence_active)) {
        SX_INFO(kTarget,
                "dmabuf implicit-fence sync active (waited=true → driver fences the render, race "
                "closed; false → no implicit fence, zero-copy may still show stale frames)",
                kv("waited", waited));
    }
}

void offer(RouteState& state, CapturedFrame frame) {
    // A full channel or a vanished receiver drops the frame here.
    (void)state.frames.try_send(std::move(frame));
}

// Zero and negative strides both become 0. A plain cast would turn -7680 into 4294959616.
std::uint32_t positive_stride(std::int32_t stride) {
    return stride > 0 ? static_cast<std::uint32_t>(stride) : 0;
}

bool vaapi_route(RouteState& state, const BufferView& buf, std::uint64_t now) {
    const auto fourcc = drm_fourcc(*state.pixel_format);
    if (!fourcc) return false;
    // The stream keeps buf.fd, while the frame closes whatever it owns, hence the duplicate. If
    // this fails, false lets consume_frame() try the next route.
    const int dup = ::fcntl(static_cast<int>(buf.fd), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    DmabufDescriptor d;
    d.modifier = state.modifier;
    d.fourcc = *fourcc;
    d.offset = buf.chunk_offset;
    d.stride = positive_stride(buf.chunk_stride);
    d.fd = UniqueFd(dup);
    offer(state, CapturedFrame{std::move(d), now, state.width, state.height, *state.pixel_format});
    if (first_time(g_first_vaapi)) {
        SX_INFO(kTarget, "zero-copy: handing dmabuf to VAAPI (GPU import + CSC)",
                kv("w", state.width), kv("h", state.height),
                kv("modifier", fmt::format("{:#x}", state.modifier)),
                kv("fourcc", fmt::format("{:#x}", *fourcc)));
    }
    return true;
}

// true when the buffer was consumed (a frame, or nothing to do for it).
bool import_route(RouteState& state, const BufferView& buf, std::uint64_t now) {
    const DmabufPlane plane{static_cast<std::int32_t>(buf.fd), buf.chunk_offset,
                            positive_stride(buf.chunk_stride)};
    const PixelFormat format = *state.pixel_format;
    // Only a starting value; each branch below either overwrites it or returns.
    Result<zerocopy::DeviceBuffer> imported = err("not imported");
    bool nv12 = false;
    // Modifier 0 is DRM's LINEAR layout. In both branches a format without a fourcc returns true:
    // no frame is made and the CPU route is not tried either.
    if (state.modifier == 0) {
        if (!drm_fourcc(format)) return true;
        imported = state.importer->import_linear(plane, state.width, state.height);
    } else {
        const auto fourcc = drm_fourcc(format);
        if (!fourcc) return true;
        // Only the tiled path can convert to NV12; a linear import keeps its packed format even
        // when state.nv12 is set.
        nv12 = state.nv12;
        imported = state.importer->import_inner(plane, state.width, state.height, *fourcc,
                                                state.modifier, nv12);
    }
    if (!imported) {
        SX_WARN(kTarget, "dmabuf GPU import failed — falling back to the CPU copy path",
                kv("error", imported.error().message()));
        // With the importer gone, consume_frame() no longer enters this route, so the failure is
        // not repeated for every frame. This buffer still gets its CPU copy.
        state.importer.reset();
        return false;
    }
    if (first_time(g_first_import)) {
        SX_INFO(kTarget, "zero-copy: dmabuf imported to CUDA (no CPU copy)", kv("w", state.width),
                kv("h", state.height), kv("modifier", fmt::format("{:#x}", state.modifier)),
                kv("nv12", nv12));
    }
    offer(state, CapturedFrame{std::move(*imported), now, state.width, state.height,
                               nv12 ? PixelFormat::Nv12 : format});
    return true;
}

// Brackets a CPU read of a dmabuf; a failed sync (not a dmabuf) is ignored.
class DmabufReadSync {
  public:
    // For memory that is not a dmabuf the descriptor becomes -1, which turns both the start and
    // the end sync into no-ops.
    DmabufReadSync(bool dmabuf, int fd) : fd_(dmabuf ? fd : -1) { sync(DMA_BUF_SYNC_START); }
    ~DmabufReadSync() { sync(DMA_BUF_SYNC_END); }
    DmabufReadSync(const DmabufReadSync&) = delete;
    DmabufReadSync& operator=(const DmabufReadSync&) = delete;

  private:
    void sync(std::uint64_t phase) {
        if (fd_ < 0) return;
        dma_buf_sync s{};
        s.flags = phase | DMA_BUF_SYNC_READ;
        (void)::ioctl(fd_, DMA_BUF_IOCTL_SYNC, &s);
    }
    int fd_;
};

void cpu_route(RouteState& state, const BufferView& buf, std::uint64_t now) {
    if (!state.pixel_format) return;
    const PixelFormat format = *state.pixel_format;
    const std::size_t bpp = packed_bytes_per_pixel(format) == 3 ? 3 : 4;
    const std::size_t row = bpp * state.width;
    // A stride that is missing or negative is taken as tightly packed rows. At 4 bytes per pixel,
    // a width of 1920 gives 7680.
    const std::size_t stride = buf.chunk_stride > 0 ? std::size_t(buf.chunk_stride) : row;
    if (stride < row) {
        warn_once("chunk stride < row — frames dropped");
        return;
    }
    // The last row needs no padding after it. For a width of 1366 at 4 bytes, row is 5464; with
    // stride 5504 and height 768 the span is 5504 × 767 + 5464 = 4227032. The height must not be
    // 0, or the subtraction wraps; consume_frame() has ruled that out.
    const std::size_t span = stride * (state.height - 1) + row;
    // A chunk size of 0 counts as not reported, so the size check further down then passes by
    // itself.
    const std::size_t size = buf.chunk_size != 0 ? buf.chunk_size : span;
    const std::size_t offset = buf.chunk_offset;

    const std::uint8_t* src = nullptr;
    std::size_t buf_len = 0;
    std::optional<std::int64_t> fd_len;
    bool self_mapped = false;
    if (buf.fd > 0) {
        // The whole descriptor is mapped; the plane starts at its map offset
        // (several buffers may share one memfd).
        const std::size_t at = buf.mapoffset;
        // The fallback length reaches from the start of the descriptor to the end of the plane's
        // last row. If mapping fails, src stays null and the stream's own mapping is tried.
        if (auto m = state.mappings.get(buf.key, static_cast<int>(buf.fd), at + span + offset)) {
            // A plane that starts past the end of the mapping gives no frame; without this test
            // the subtraction below would wrap.
            if (m->len < at) return;
            src = m->data + at;
            buf_len = m->len - at;
            fd_len = m->fd_len;
            self_mapped = true;
        }
    }
    if (!src) {
        if (!buf.data) {
            warn_once("buffer has no mappable data — frames dropped");
            return;
        }
        src = static_cast<const std::uint8_t*>(buf.data);
        buf_len = buf.maxsize;
    }
    // Keeps buf_len - offset from wrapping in the span check.
    if (buf_len < offset) return;
    if (first_time(g_first_geometry)) {
        SX_INFO(kTarget, "capture CPU de-pad geometry (first frame)", kv("stride", stride),
                kv("size", size), kv("offset", offset), kv("buf_len", buf_len), kv("needed", span),
                kv("data_type", buf.data_type),
                kv("fd_len", fd_len ? fmt::format("{}", *fd_len) : std::string("none")),
                kv("self_mapped", self_mapped));
    }
    // The rows must fit both the memory behind the offset and the size the chunk reports.
    if (span > buf_len - offset || span > size) {
        warn_once("buffer smaller than frame span — frames dropped");
        return;
    }
    // Taken only after the checks, so a dropped buffer costs no block. The copy overwrites all row
    // × height bytes, which matters because pooled memory is not zeroed.
    FrameBytes bytes = state.pool->take(row * state.height);
    {
        // The inner scope ends the read bracket as soon as the copy is done, before the frame is
        // offered.
        DmabufReadSync sync(buf.data_type == kDataDmaBuf, static_cast<int>(buf.fd));
        const std::uint8_t* from = src + offset;
        std::uint8_t* to = bytes.data();
        if (stride == row) {
            std::memcpy(to, from, row * state.height);
        } else {
            for (std::uint32_t r = 0; r < state.height; ++r) {
                std::memcpy(to + r * row, from + r * stride, row);
            }
        }
    }
    offer(state, CapturedFrame{std::move(bytes), now, state.width, state.height, format});
}

}  // namespace

std::optional<MappingCache::Mapping> MappingCache::get(const void* key, int fd,
                                                       std::size_t fallback_len) {
    if (auto it = maps_.find(key); it != maps_.end()) {
        // A different descriptor number under the same key means the buffer was replaced, so the
        // old mapping goes. A new file that got the same number cannot be told apart here, which
        // is why removed buffers need forget().
        if (it->second.fd == fd) return it->second.map;
        forget(key);
    }
    Mapping m;
    struct stat st {};
    if (::fstat(fd, &st) == 0) m.fd_len = st.st_size;
    m.len = m.fd_len && *m.fd_len > 0 ? static_cast<std::size_t>(*m.fd_len) : fallback_len;
    if (m.len == 0) return std::nullopt;
    void* p = ::mmap(nullptr, m.len, PROT_READ, MAP_SHARED, fd, 0);
    // Failures are not cached; the next call for this buffer tries again.
    if (p == MAP_FAILED) return std::nullopt;
    m.data = static_cast<const std::uint8_t*>(p);
    maps_[key] = Entry{fd, m};
    return m;
}

void MappingCache::forget(const void* key) {
    auto it = maps_.find(key);
    // Unknown keys are ignored, so buffers that were never mapped may be passed too.
    if (it == maps_.end()) return;
    ::munmap(const_cast<std::uint8_t*>(it->second.map.data), it->second.map.len);
    maps_.erase(it);
}

void MappingCache::clear() {
    while (!maps_.empty()) forget(maps_.begin()->first);
}

// DRM names the channels of a little-endian word from its top byte down, so XR24 lies in memory as
// B, G, R, X and pairs with Bgrx.
std::optional<std::uint32_t> drm_fourcc(PixelFormat f) {
    switch (f) {
        case PixelFormat::Bgrx:
            return 0x34325258;  // XR24
        case PixelFormat::Rgbx:
            return 0x34324258;  // XB24
        case PixelFormat::Bgra:
            return 0x34325241;  // AR24
        case PixelFormat::Rgba:
            return 0x34324241;  // AB24
        default:
            return std::nullopt;
    }
}

std::uint64_t wall_clock_ns() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

void count_skip(std::uint64_t& skipped, std::size_t drained) {
    ++skipped;
    // True only for powers of two: 4 & 3 is 0 and logs, 6 & 5 is 4 and does not. This keeps a long
    // run of skips from flooding the log.
    if ((skipped & (skipped - 1)) == 0) {
        SX_DEBUG(kTarget, "capture: skipped a stale CORRUPTED/cursor buffer (GNOME)",
                 kv("skipped", skipped), kv("drained", drained));
    }
}

void consume_frame(RouteState& state, const BufferView& buf) {
    if (!state.active->load()) return;
    if (state.width == 0 || state.height == 0) return;
    const bool dmabuf = buf.data_type == kDataDmaBuf;
    // Comes before every route, since each one hands on or reads the pixels. The wait also
    // precedes the timestamp, so capture_ns does not include time spent rendering after it.
    if (dmabuf) fence_dmabuf(static_cast<int>(buf.fd));
    // The capture time is taken before the duplicate, import or copy.
    const std::uint64_t now = wall_clock_ns();
    if (state.vaapi_linear && state.pixel_format && dmabuf) {
        if (vaapi_route(state, buf, now)) return;
    }
    if (state.importer && state.pixel_format && dmabuf) {
        if (import_route(state, buf, now)) return;
    }
    // Also reached by dmabufs that the routes above declined or were not set up for.
    cpu_route(state, buf, now);
}

}  // namespace strevalix_host::capture::pw
