// How the newest PipeWire buffer becomes a captured frame: a dmabuf handed
// to the VAAPI encoder as a descriptor, a dmabuf imported into CUDA memory,
// or the pixels copied on the CPU into packed rows. Runs on the stream's
// thread; the stream's state is read and, after a failed import, the
// importer dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "capture/frame.hpp"
#include "capture/frame_bytes.hpp"
#include "capture/linux/zero_copy_hooks.hpp"
#include "capture/pixel_format.hpp"
#include "util/channel.hpp"

namespace strevalix_host::capture::pw {

// SPA data types of a buffer plane.
inline constexpr std::uint32_t kDataMemPtr = 1;
inline constexpr std::uint32_t kDataMemFd = 2;
inline constexpr std::uint32_t kDataDmaBuf = 3;

// The first data plane of a buffer and its chunk.
struct BufferView {
    const void* key = nullptr;  // identifies the buffer for its cached mapping
    std::uint32_t data_type = 0;
    std::int64_t fd = -1;
    std::uint32_t mapoffset = 0;  // where the plane starts in the descriptor's memory
    std::uint32_t maxsize = 0;
    const void* data = nullptr;  // the stream's own mapping, if any
    std::uint32_t chunk_offset = 0;
    std::uint32_t chunk_size = 0;
    std::int32_t chunk_stride = 0;
};

// Read-only mappings of buffer descriptors, one per buffer, kept until the
// buffer is removed or the format changes.
class MappingCache {
  public:
    struct Mapping {
        const std::uint8_t* data = nullptr;
        std::size_t len = 0;
        std::optional<std::int64_t> fd_len;
    };
    MappingCache() = default;
    MappingCache(const MappingCache&) = delete;
    MappingCache& operator=(const MappingCache&) = delete;
    ~MappingCache() { clear(); }

    // The mapping of FD for buffer KEY, made on first use; nullopt when the
    // descriptor cannot be mapped. FALLBACK_LEN is the length mapped when
    // fstat gives no positive size.
    std::optional<Mapping> get(const void* key, int fd, std::size_t fallback_len);
    void forget(const void* key);
    void clear();
    std::size_t size() const { return maps_.size(); }

  private:
    struct Entry {
        int fd;
        Mapping map;
    };
    std::map<const void*, Entry> maps_;
};

using FrameSender = chan::Sender<CapturedFrame>;

// The part of the stream's callback state the routes use.
struct RouteState {
    explicit RouteState(FrameSender sender) : frames(std::move(sender)) {}

    FrameSender frames;
    std::unique_ptr<FrameImporter> importer;
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
    std::uint32_t width = 0;  // negotiated size
    std::uint32_t height = 0;
    std::uint64_t modifier = 0;
    bool vaapi_linear = false;
    bool nv12 = false;
    std::optional<PixelFormat> pixel_format;
    std::shared_ptr<BytePool> pool = BytePool::create(12);
    MappingCache mappings;
};

// DRM fourcc of the four formats the dmabuf routes handle.
std::optional<std::uint32_t> drm_fourcc(PixelFormat f);

// Wall-clock ns since the Unix epoch; 0 before the epoch.
std::uint64_t wall_clock_ns();

// Counts a skipped stale buffer; logs the running count at the 1st, 2nd,
// 4th, 8th, ... skip.
void count_skip(std::uint64_t& skipped, std::size_t drained);

// Offers at most one frame made from BUF on state.frames. Never fails
// outward; the caller gives the buffer back to the stream afterwards.
void consume_frame(RouteState& state, const BufferView& buf);

}  // namespace strevalix_host::capture::pw
