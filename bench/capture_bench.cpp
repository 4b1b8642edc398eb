// The CPU capture route copying a 1920×1080 BGRx frame out of a memfd
// (stride = row, and row + 128) against a plain memcpy of the same
// 8,294,400 bytes in the same run. Target: at least 0.8 × memcpy (counter
// vs_memcpy: the memcpy's time per frame over the route's, measured in the
// same benchmark right after it), and no allocation per frame after warm-up
// (counter allocs_per_frame).
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "capture/linux/frame_routes.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::capture;
using namespace strevalix_host::capture::pw;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr std::size_t kRow = kW * 4;

using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Nanoseconds per plain memcpy of the frame's packed bytes out of the same
// memfd into a buffer of their own, over N copies.
double memcpy_reference_ns(int fd, std::size_t len, std::int64_t n) {
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return 0;
    std::vector<std::uint8_t> dst(kRow * kH);
    std::memcpy(dst.data(), map, dst.size());  // fault the pages in, as the route's warm-up did
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        std::memcpy(dst.data(), map, dst.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    const double per = ns_since(start) / static_cast<double>(n);
    ::munmap(map, len);
    return per;
}

void BM_CaptureCpuRoute(benchmark::State& state) {
    const std::size_t stride = kRow + static_cast<std::size_t>(state.range(0));
    UniqueFd fd(::memfd_create("sx-bench-frame", MFD_CLOEXEC));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(stride * kH)) != 0) {
        state.SkipWithError("memfd");
        return;
    }
    std::vector<std::uint8_t> fill(stride * kH, 0x5a);
    if (::pwrite(fd.get(), fill.data(), fill.size(), 0) != static_cast<ssize_t>(fill.size())) {
        state.SkipWithError("memfd write");
        return;
    }
    auto [tx, rx] = chan::bounded<CapturedFrame>(8);
    RouteState rs(std::move(tx));
    rs.active->store(true);
    rs.width = kW;
    rs.height = kH;
    rs.pixel_format = PixelFormat::Bgrx;
    BufferView v;
    v.key = &fd;
    v.data_type = kDataMemFd;
    v.fd = fd.get();
    v.maxsize = static_cast<std::uint32_t>(stride * kH);
    v.chunk_size = v.maxsize;
    v.chunk_stride = static_cast<std::int32_t>(stride);
    for (int i = 0; i < 4; ++i) {  // warm-up: the mapping and the pool
        consume_frame(rs, v);
        (void)rx.try_recv();
    }
    const std::size_t allocs_before = rs.pool->allocations();
    const auto start = Clock::now();
    for (auto _ : state) {
        consume_frame(rs, v);
        auto f = rx.try_recv();
        benchmark::DoNotOptimize(f);
    }
    const double route_ns = ns_since(start) / static_cast<double>(state.iterations());
    const std::int64_t n = std::clamp<std::int64_t>(state.iterations(), 10, 500);
    const double reference_ns = memcpy_reference_ns(fd.get(), stride * kH, n);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRow * kH));
    state.counters["allocs_per_frame"] =
        static_cast<double>(rs.pool->allocations() - allocs_before) /
        static_cast<double>(state.iterations());
    state.counters["memcpy_us"] = reference_ns / 1000.0;
    state.counters["vs_memcpy"] = route_ns > 0 ? reference_ns / route_ns : 0;
}
BENCHMARK(BM_CaptureCpuRoute)->Arg(0)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_CaptureMemcpyReference(benchmark::State& state) {
    std::vector<std::uint8_t> src(kRow * kH, 0x5a), dst(kRow * kH);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRow * kH));
}
BENCHMARK(BM_CaptureMemcpyReference)->Unit(benchmark::kMicrosecond);

}  // namespace
