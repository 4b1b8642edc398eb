// Throughput of the GF(2^16) erasure coder on native-host block shapes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "fec/gf16.hpp"

namespace {

using strevalix::Gf16Coder;
using strevalix::Shard;
using strevalix::ShardView;

// The seed is fixed, so a given count and size yields the same shards on every run; each byte is
// the low eight bits of one generator output.
std::vector<Shard> make_data(std::size_t n, std::size_t bytes) {
    std::mt19937 rng(42);
    std::vector<Shard> data(n, Shard(bytes));
    for (auto& s : data) {
        for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    }
    return data;
}

void BM_Gf16Encode(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto r = static_cast<std::size_t>(state.range(1));
    const auto bytes = static_cast<std::size_t>(state.range(2));
    const auto data = make_data(n, bytes);
    const std::vector<ShardView> views(data.begin(), data.end());
    const Gf16Coder coder;
    for (auto _ : state) {
        auto rec = coder.encode(views, r);
        if (!rec) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(rec);
    }
    // Only data bytes count, not the recovery shards produced: 4096 shards of 1452 bytes give
    // 5,947,392 bytes per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * bytes));
}

// One block shape through each kernel version (0 portable, 1 SSSE3, 2 AVX2,
// 3 GFNI 256-bit, 4 GFNI 512-bit).
void BM_Gf16EncodeSimd(benchmark::State& state) {
    const auto simd = static_cast<strevalix::Gf16Simd>(state.range(0));
    // Asked before the coder is built, so a kernel the processor lacks shows up as skipped instead
    // of being run.
    if (!strevalix::gf16_simd_supported(simd)) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    // Same shape as the 1445/145 row of block_shapes, so these figures can be set beside
    // BM_Gf16Encode.
    const auto data = make_data(1445, 1452);
    const std::vector<ShardView> views(data.begin(), data.end());
    const Gf16Coder coder(simd);
    for (auto _ : state) {
        auto rec = coder.encode(views, 145);
        if (!rec) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(rec);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 1445 * 1452));
}

// Repairs a block whose first r data shards were lost.
void BM_Gf16Decode(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto r = static_cast<std::size_t>(state.range(1));
    const auto bytes = static_cast<std::size_t>(state.range(2));
    const auto data = make_data(n, bytes);
    const std::vector<ShardView> views(data.begin(), data.end());
    const Gf16Coder coder;
    auto rec = coder.encode(views, r);
    if (!rec) {
        state.SkipWithError("encode failed");
        return;
    }
    std::vector<std::optional<Shard>> slots(n + r);
    // With 70 data and 7 recovery shards, slots 7 to 69 hold data and 70 to 76 recovery: exactly
    // 70 of 77 are present, with none to spare. The layout needs r to be at most n.
    for (std::size_t i = r; i < n; ++i) slots[i] = data[i];
    for (std::size_t j = 0; j < r; ++j) slots[n + j] = (*rec)[j];
    for (auto _ : state) {
        // Clearing the slots again makes each pass start from the same loss, whatever the previous
        // call left in them.
        for (std::size_t i = 0; i < r; ++i) slots[i].reset();
        auto out = coder.reconstruct(n, r, slots);
        if (!out) state.SkipWithError("reconstruct failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * bytes));
}

// Arguments are data shards, recovery shards and bytes per shard, in the order the benchmarks read
// them. The first three shapes carry about 10 % recovery; the last has a single recovery shard.
void block_shapes(benchmark::internal::Benchmark* b) {
    b->Args({4096, 410, 1452});
    b->Args({1445, 145, 1452});
    b->Args({70, 7, 1452});
    b->Args({70, 1, 1452});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Gf16Encode)->Apply(block_shapes);
BENCHMARK(BM_Gf16Decode)->Apply(block_shapes);
BENCHMARK(BM_Gf16EncodeSimd)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
