// The frame routes fed directly with memfd buffers: the CPU copy, the
// dmabuf routes (memfds announced as dmabufs) and their fall-backs.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture/linux/frame_routes.hpp"
#include "log_capture.hpp"

using namespace strevalix_host;
using namespace strevalix_host::capture;
using namespace strevalix_host::capture::pw;

namespace {

// A memfd filled with a known pattern: byte i holds (i * 7 + 3) mod 251.
struct MemFd {
    // The bytes vector mirrors the file, so the expected rows can be worked out without reading
    // the descriptor back. The struct owns the descriptor, and a view made from it only borrows
    // the number, so the MemFd must outlive the frames fed from it.
    explicit MemFd(std::size_t size) : size(size) {
        fd = UniqueFd(::memfd_create("sx-test-frame", MFD_CLOEXEC));
        EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
        bytes.resize(size);
        // The pattern repeats every 251 bytes, which matches none of the strides used here, so a
        // copy that starts at the wrong row shows up. Moving by 256 bytes, for example, changes
        // each value by 35 modulo 251 (256 * 7 = 1792 = 7 * 251 + 35).
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) % 251);
        EXPECT_EQ(::pwrite(fd.get(), bytes.data(), size, 0), static_cast<ssize_t>(size));
    }
    UniqueFd fd;
    std::size_t size;
    std::vector<std::uint8_t> bytes;
};

// Stands in for the stream. The test sets the negotiated format by hand, feeds views to
// consume_frame and reads the result from the receiving end of the same channel.
struct Harness {
    Harness() {
        // The capacity of 8 is what the nine-frame test measures. A test that feeds more frames
        // than that has to take them in between.
        auto [s, r] = chan::bounded<CapturedFrame>(8);
        state = std::make_unique<RouteState>(std::move(s));
        rx = std::move(r);
        // With active left false consume_frame delivers nothing, so the harness starts as a
        // running stream and the pause test clears the flag itself.
        state->active->store(true);
    }
    // Must come before the first consume_frame, because a size of 0×0 counts as no format and
    // gives no frame. Modifier 0 is the linear layout, and the import route branches on it.
    void negotiate(std::uint32_t w, std::uint32_t h, PixelFormat f, std::uint64_t modifier = 0) {
        state->width = w;
        state->height = h;
        state->pixel_format = f;
        state->modifier = modifier;
    }
    // Does not wait. A frame has to be in the channel by the time consume_frame returns, and an
    // empty result therefore means that the buffer was refused or skipped.
    std::optional<CapturedFrame> take() {
        auto f = rx.try_recv();
        if (!f) return std::nullopt;
        return std::move(*f);
    }
    std::unique_ptr<RouteState> state;
    chan::Receiver<CapturedFrame> rx;
};

BufferView view_of(const MemFd& m, std::uint32_t type, std::uint32_t offset, std::uint32_t size,
                   std::int32_t stride) {
    BufferView v;
    // The address of the MemFd identifies the buffer to the mapping cache. Two views of one MemFd
    // share a cache entry, and mappings.forget takes the same address.
    v.key = &m;
    v.data_type = type;
    v.fd = m.fd.get();
    v.maxsize = static_cast<std::uint32_t>(m.size);
    v.chunk_offset = offset;
    v.chunk_size = size;
    v.chunk_stride = stride;
    return v;
}

// Expected packed rows of the memfd pattern.
std::vector<std::uint8_t> packed(const MemFd& m, std::size_t offset, std::size_t stride,
                                 std::size_t row, std::size_t rows) {
    std::vector<std::uint8_t> out;
    for (std::size_t r = 0; r < rows; ++r) {
        // The stride moves from row to row, but just the row bytes are kept. With offset 100,
        // stride 32, row 30 and 3 rows, this takes bytes 100–129, 132–161 and 164–193, which makes
        // 90 bytes without padding.
        const auto* p = m.bytes.data() + offset + r * stride;
        out.insert(out.end(), p, p + row);
    }
    return out;
}

// Valid for a CPU payload alone, since cpu() is dereferenced without a check. Tests of mixed
// routes look at kind() first.
std::vector<std::uint8_t> bytes_of(const CapturedFrame& f) {
    return {f.cpu()->data(), f.cpu()->data() + f.cpu()->size()};
}

// Records which import entry point was chosen and with which plane, then returns a made-up device
// buffer or an error. The tests look at the kind and format of the resulting frame, not at the
// device memory, so the address 0x100 needs nothing behind it.
class FakeImporter : public FrameImporter {
  public:
    std::vector<std::uint64_t> xrgb_modifiers() override { return {}; }
    Result<zerocopy::DeviceBuffer> import_linear(const DmabufPlane& plane, std::uint32_t w,
                                                 std::uint32_t h) override {
        calls.push_back("linear");
        // Stored before the fail check, so a refused import leaves its trace as well.
        last = plane;
        if (fail) return err("import refused");
        return zerocopy::DeviceBuffer(zerocopy::BufferKind::Packed, w, h, 0x100, w * 4, 0, 0,
                                      nullptr);
    }
    Result<zerocopy::DeviceBuffer> import_inner(const DmabufPlane& plane, std::uint32_t w,
                                                std::uint32_t h, std::uint32_t fourcc,
                                                std::uint64_t, bool nv12) override {
        calls.push_back(nv12 ? "inner-nv12" : "inner");
        last = plane;
        last_fourcc = fourcc;
        if (fail) return err("import refused");
        return zerocopy::DeviceBuffer(
            nv12 ? zerocopy::BufferKind::Nv12 : zerocopy::BufferKind::Packed, w, h, 0x100, w * 4, 0,
            0, nullptr);
    }
    // A reference to the test's own vector, because a failed import destroys the importer and the
    // calls must still be countable afterwards. The vector has to outlive the RouteState that
    // holds the importer.
    std::vector<std::string>& calls;
    bool fail = false;
    DmabufPlane last;
    std::uint32_t last_fourcc = 0;
    explicit FakeImporter(std::vector<std::string>& c) : calls(c) {}
};

}  // namespace

TEST(CpuRoute, CopiesRowsWithoutPadding) {
    struct Case {
        const char* name;
        PixelFormat format;
        std::uint32_t width, height;
        std::int32_t stride;  // chunk stride (0 = the row)
        std::uint32_t offset;
        std::uint32_t size;  // chunk size (0 = the span)
        std::uint32_t type;
    };
    // The first case has rows of 7680 bytes at a stride of 7808, so 128 bytes of padding must
    // vanish after each row. The RGB case has 63-byte rows at stride 64, where a single stray
    // padding byte would shift all later rows.
    const Case cases[] = {
        {"1920 BGRx, stride row + 128", PixelFormat::Bgrx, 1920, 8, 1920 * 4 + 128, 0,
         (1920 * 4 + 128) * 8, kDataMemFd},
        {"stride 0 means the row", PixelFormat::Bgrx, 33, 5, 0, 0, 33 * 4 * 5, kDataMemFd},
        {"negative stride means the row", PixelFormat::Rgba, 16, 4, -64, 0, 256, kDataMemFd},
        {"RGB rows of 3 bytes", PixelFormat::Rgb, 21, 6, 64, 0, 64 * 6, kDataMemFd},
        {"BGR from an offset", PixelFormat::Bgr, 10, 3, 32, 100, 96, kDataMemFd},
        {"chunk size 0 on a dmabuf is the span", PixelFormat::Bgrx, 8, 8, 32, 0, 0, kDataDmaBuf},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Harness h;
        h.negotiate(k.width, k.height, k.format);
        // 65536 bytes hold the largest case, which spans 7808 * 8 = 62464 bytes.
        MemFd m(1 << 16);
        consume_frame(*h.state, view_of(m, k.type, k.offset, k.size, k.stride));
        auto f = h.take();
        ASSERT_TRUE(f.has_value());
        const std::size_t bpp = packed_bytes_per_pixel(k.format);
        const std::size_t row = bpp * k.width;
        // The same rule the route must follow: a stride of zero or below means tightly packed
        // rows. For 33 pixels of BGRx that is 132 bytes, and the stride of -64 becomes the 64-byte
        // row of 16 RGBA pixels.
        const std::size_t stride = k.stride > 0 ? std::size_t(k.stride) : row;
        EXPECT_EQ(f->width, k.width);
        EXPECT_EQ(f->height, k.height);
        EXPECT_EQ(f->format, k.format);
        EXPECT_GT(f->capture_ns, 0u);
        EXPECT_EQ(bytes_of(*f), packed(m, k.offset, stride, row, k.height));
    }
}

// Several buffers may live in one memfd, each plane at its own map offset;
// chunk offsets count from there.
TEST(CpuRoute, PlanesStartAtTheirMapOffset) {
    Harness h;
    h.negotiate(16, 4, PixelFormat::Bgrx);
    MemFd m(3 * 4096);
    // The three views share one key and differ in map offset alone, so what is cached for the key
    // must not fix the start of the data. At 8192 the first byte read is 8192 + 64 = 8256. Planes
    // 4096 bytes apart differ by 58 modulo 251 in each byte, so reading the wrong one fails.
    for (std::uint32_t at : {0u, 4096u, 8192u}) {
        SCOPED_TRACE(at);
        BufferView v = view_of(m, kDataMemFd, 64, 256, 64);
        v.mapoffset = at;
        consume_frame(*h.state, v);
        auto f = h.take();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(bytes_of(*f), packed(m, at + 64, 64, 64, 4));
    }
    // A plane said to start beyond the end of the memfd gives nothing.
    BufferView beyond = view_of(m, kDataMemFd, 0, 256, 64);
    // 16384 lies past the 12288 bytes of the memfd.
    beyond.mapoffset = 4 * 4096;
    consume_frame(*h.state, beyond);
    EXPECT_FALSE(h.take().has_value());
}

TEST(CpuRoute, RefusedBuffersWarnOncePerProcess) {
    sxtest::LogCapture logs;
    Harness h;
    h.negotiate(64, 4, PixelFormat::Bgrx);
    // A row is 64 * 4 = 256 bytes and four rows span 1024. The refusals below are measured against
    // these two numbers.
    MemFd m(4096);
    // Stride shorter than a row.
    consume_frame(*h.state, view_of(m, kDataMemFd, 0, 1024, 100));
    // The repeat is the point: both frames are dropped for a stride of 100 against a row of 256,
    // but the warning may appear once.
    consume_frame(*h.state, view_of(m, kDataMemFd, 0, 1024, 100));
    // Chunk size shorter than the span; then an offset beyond the end of the fd.
    consume_frame(*h.state, view_of(m, kDataMemFd, 0, 1000, 256));
    // Here the chunk size is sufficient, but 4000 + 1024 = 5024 passes the 4096 bytes of the file.
    // This buffer, the one before and the one after share a single warning text, which is why the
    // count below is 1 for three drops.
    consume_frame(*h.state, view_of(m, kDataMemFd, 4000, 1024, 256));
    consume_frame(*h.state, view_of(m, kDataMemFd, 5000, 1024, 256));
    // No descriptor and no mapping.
    BufferView none;
    none.data_type = kDataMemPtr;
    none.chunk_size = 1024;
    consume_frame(*h.state, none);
    consume_frame(*h.state, none);
    EXPECT_FALSE(h.take().has_value());
    EXPECT_EQ(logs.count("chunk stride < row — frames dropped"), 1u);
    EXPECT_EQ(logs.count("buffer smaller than frame span — frames dropped"), 1u);
    EXPECT_EQ(logs.count("buffer has no mappable data — frames dropped"), 1u);
    // The geometry line comes before the size check of the first buffer.
    EXPECT_EQ(logs.count("capture CPU de-pad geometry (first frame)"), 1u);
    // A stream's own mapping is used when there is no descriptor.
    BufferView mapped;
    mapped.data_type = kDataMemPtr;
    // Points at the mirror of the memfd, so the same expected rows apply. A frame here also shows
    // that the earlier refusals did not shut the route down.
    mapped.data = m.bytes.data();
    mapped.maxsize = 4096;
    mapped.chunk_size = 1024;
    mapped.chunk_stride = 256;
    consume_frame(*h.state, mapped);
    auto f = h.take();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(bytes_of(*f), packed(m, 0, 256, 256, 4));
}

TEST(CpuRoute, NothingWhilePausedOrBeforeAFormat) {
    sxtest::LogCapture logs;
    Harness h;
    MemFd m(4096);
    // Announced as a dmabuf so that both side effects, a mapping and a fence export, would be
    // visible if the early exit came too late.
    consume_frame(*h.state, view_of(m, kDataDmaBuf, 0, 1024, 256));  // 0×0: no format yet
    h.negotiate(64, 4, PixelFormat::Bgrx);
    h.state->active->store(false);
    consume_frame(*h.state, view_of(m, kDataDmaBuf, 0, 1024, 256));
    EXPECT_FALSE(h.take().has_value());
    EXPECT_EQ(h.state->mappings.size(), 0u);     // nothing mapped
    EXPECT_FALSE(logs.saw("EXPORT_SYNC_FILE"));  // no fence export either
    h.state->pixel_format.reset();               // unmappable format: no frame even while active
    // Active again, so the missing pixel format is the one reason left for getting no frame.
    h.state->active->store(true);
    consume_frame(*h.state, view_of(m, kDataMemFd, 0, 1024, 256));
    EXPECT_FALSE(h.take().has_value());
}

TEST(CpuRoute, NineFramesUnreadLeaveEightQueued) {
    Harness h;
    h.negotiate(16, 2, PixelFormat::Bgrx);
    MemFd m(4096);
    // Nothing reads the channel meanwhile, so a send that waited for room would hang here. The
    // frame that finds the queue full has to be given up; the size check does not tell which of
    // the nine is missing.
    for (int i = 0; i < 9; ++i) consume_frame(*h.state, view_of(m, kDataMemFd, 0, 128, 64));
    EXPECT_EQ(h.rx.size(), 8u);
}

TEST(CpuRoute, EachBufferIsMappedOnceAndPooledBytesAreReused) {
    Harness h;
    h.negotiate(64, 16, PixelFormat::Bgrx);
    MemFd a(8192), b(8192);
    for (int i = 0; i < 20; ++i) {
        // Two buffers take turns, as in a stream that cycles through its pool, ten frames from
        // each. Every frame is taken and destroyed before the next one, so its 4096 bytes can be
        // used again.
        consume_frame(*h.state, view_of(i % 2 ? a : b, kDataMemFd, 0, 4096, 256));
        ASSERT_TRUE(h.take().has_value());
    }
    EXPECT_EQ(h.state->mappings.size(), 2u);
    EXPECT_LE(h.state->pool->allocations(), 2u);
    // Removal goes by key and must leave the entry of the other buffer alone.
    h.state->mappings.forget(&a);
    EXPECT_EQ(h.state->mappings.size(), 1u);
}

TEST(DmabufRoutes, FenceExportFailureOnAMemfdWarnsOnceAndStillCopies) {
    sxtest::LogCapture logs;
    Harness h;
    h.negotiate(16, 2, PixelFormat::Bgrx);
    MemFd m(4096);
    // A memfd does not know the dmabuf ioctl, so the fence export must fail. With neither VAAPI
    // nor an importer set, both buffers then go through the CPU copy, and the failure costs one
    // log line instead of a frame.
    consume_frame(*h.state, view_of(m, kDataDmaBuf, 0, 128, 64));
    consume_frame(*h.state, view_of(m, kDataDmaBuf, 0, 128, 64));
    EXPECT_TRUE(h.take().has_value());
    EXPECT_TRUE(h.take().has_value());
    EXPECT_EQ(logs.count("dmabuf EXPORT_SYNC_FILE failed"), 1u);
}

TEST(DmabufRoutes, VaapiHandOffCarriesADuplicateOfTheSameBuffer) {
    struct Case {
        PixelFormat format;
        std::optional<std::uint32_t> fourcc;
    };
    for (const Case k : {Case{PixelFormat::Bgra, 0x34325241}, Case{PixelFormat::Bgrx, 0x34325258},
                         Case{PixelFormat::Rgbx, 0x34324258}, Case{PixelFormat::Rgba, 0x34324241},
                         Case{PixelFormat::Rgb, std::nullopt}}) {
        SCOPED_TRACE(pixel_format_name(k.format));
        Harness h;
        // The modifier is nonzero so that a route which filled in 0, rather than handing on the
        // negotiated value, would be noticed.
        h.negotiate(32, 8, k.format, 0x0100000000000002ULL);
        h.state->vaapi_linear = true;
        MemFd m(4096);
        consume_frame(*h.state, view_of(m, kDataDmaBuf, 64, 0, 128));
        auto f = h.take();
        ASSERT_TRUE(f.has_value());
        if (!k.fourcc) {
            EXPECT_EQ(f->kind(), PayloadKind::Cpu);  // another format: the CPU copy
            continue;
        }
        ASSERT_EQ(f->kind(), PayloadKind::Dmabuf);
        const auto* d = f->dmabuf();
        EXPECT_EQ(d->fourcc, *k.fourcc);
        EXPECT_EQ(d->modifier, 0x0100000000000002ULL);
        EXPECT_EQ(d->offset, 64u);
        EXPECT_EQ(d->stride, 128u);
        // A different descriptor number together with the equal inode below proves a duplicate of
        // the same file, rather than the borrowed number or a copy of the contents.
        EXPECT_NE(d->fd.get(), m.fd.get());
        // A plain dup() clears close-on-exec, so the flag has to be set when the duplicate is
        // made. Otherwise child processes would inherit the frame.
        EXPECT_EQ(::fcntl(d->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        struct stat s1 {
        }, s2{};
        ASSERT_EQ(::fstat(d->fd.get(), &s1), 0);
        ASSERT_EQ(::fstat(m.fd.get(), &s2), 0);
        EXPECT_EQ(s1.st_ino, s2.st_ino);
        // The number is saved first because d points into the frame and dangles after the reset.
        const int dup = d->fd.get();
        f.reset();
        EXPECT_EQ(::fcntl(dup, F_GETFD), -1);  // the frame closed its duplicate
        EXPECT_NE(::fcntl(m.fd.get(), F_GETFD), -1);
    }
}

TEST(DmabufRoutes, ImportChoosesLinearOrTiledAndFallsBackForGood) {
    sxtest::LogCapture logs;
    std::vector<std::string> calls;
    struct Case {
        std::uint64_t modifier;
        bool nv12;
        const char* call;
        PixelFormat out;
    };
    // Modifier 0 goes to the linear import and stays BGRx even though nv12 is requested. With a
    // nonzero modifier, nv12 decides between an NV12 and a BGRx result.
    for (const Case k : {Case{0, true, "linear", PixelFormat::Bgrx},
                         Case{0x0100000000000004ULL, true, "inner-nv12", PixelFormat::Nv12},
                         Case{0x0100000000000004ULL, false, "inner", PixelFormat::Bgrx}}) {
        SCOPED_TRACE(k.call);
        calls.clear();
        Harness h;
        h.negotiate(32, 8, PixelFormat::Bgrx, k.modifier);
        h.state->nv12 = k.nv12;
        h.state->importer = std::make_unique<FakeImporter>(calls);
        MemFd m(4096);
        consume_frame(*h.state, view_of(m, kDataDmaBuf, 16, 0, -5));
        auto f = h.take();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->kind(), PayloadKind::Cuda);
        EXPECT_EQ(f->format, k.out);
        EXPECT_EQ(calls, std::vector<std::string>{k.call});
        // The cast relies on the importer still being in place, which holds after a successful
        // import. After a failed one the pointer would be null.
        auto* imp = static_cast<FakeImporter*>(h.state->importer.get());
        EXPECT_EQ(imp->last.offset, 16u);
        EXPECT_EQ(imp->last.stride, 0u);  // a negative stride is passed as 0
    }
    // Three imports on three separate RouteStates give one line, so the once-only guard is not
    // kept per state.
    EXPECT_EQ(logs.count("zero-copy: dmabuf imported to CUDA (no CPU copy)"), 1u);

    // A failed import: that buffer is copied on the CPU, later ones never import.
    calls.clear();
    Harness h;
    h.negotiate(32, 8, PixelFormat::Bgrx, 0);
    auto importer = std::make_unique<FakeImporter>(calls);
    importer->fail = true;
    h.state->importer = std::move(importer);
    MemFd m(4096);
    consume_frame(*h.state, view_of(m, kDataDmaBuf, 0, 0, 128));
    consume_frame(*h.state, view_of(m, kDataDmaBuf, 0, 0, 128));
    EXPECT_EQ(calls.size(), 1u);
    // Dropping the importer is what makes the fall-back permanent: the second buffer finds none
    // and goes straight to the copy. Both frames still arrive, the refused one included.
    EXPECT_EQ(h.state->importer, nullptr);
    for (int i = 0; i < 2; ++i) {
        auto f = h.take();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->kind(), PayloadKind::Cpu);
        EXPECT_EQ(bytes_of(*f), packed(m, 0, 128, 128, 8));
    }
    EXPECT_EQ(logs.count("dmabuf GPU import failed — falling back to the CPU copy path"), 1u);
}
