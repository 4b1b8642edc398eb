// The CPU capture route copying a 1920×1080 BGRx frame out of a memfd
// (stride = row, and row + 128) against a plain memcpy of the same
// 8,294,400 bytes in the same run. Target: at least 0.8 × memcpy, and no
// allocation per frame after warm-up (counter allocs_per_frame).
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "capture/linux/frame_routes.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::capture;
using namespace strevalix_host::capture::pw;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr std::size_t kRow = kW * 4;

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
    for (auto _ : state) {
        consume_frame(rs, v);
        auto f = rx.try_recv();
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRow * kH));
    state.counters["allocs_per_frame"] =
        static_cast<double>(rs.pool->allocations() - allocs_before) /
        static_cast<double>(state.iterations());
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
