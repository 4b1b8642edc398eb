// The GF(2^16) coder against Leopard-RS side by side, where the build found Leopard's
// source (see bench/CMakeLists.txt). Two tiers: our default kernels against Leopard built
// with the machine's best flags, and our AVX2 kernels against Leopard built for AVX2 only.
// Both encode the same data into preallocated buffers, in turn within each iteration;
// "x_leopard" is Leopard's time (its public API, which takes its GF(2^8) code for blocks of
// at most 256 shards) over ours, above 1 when ours is faster; "x_leopard_ff16" the same
// against its GF(2^16) code called directly; "_best" the same for the fastest turn of
// each. The manual time is one turn of ours.
#ifdef STREVALIX_LEOPARD_NATIVE

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "fec/gf16.hpp"
#include "strevalix/fec_scratch.hpp"

namespace {

using strevalix::Gf16Coder;
using strevalix::Gf16Simd;
using strevalix::Shard;
using strevalix::ShardSpan;
using strevalix::ShardView;
using Clock = std::chrono::steady_clock;

// One build of Leopard, opened privately so that both builds live in one process.
struct Leopard {
    using InitFn = int (*)(int);
    using WorkCountFn = unsigned (*)(unsigned, unsigned);
    using EncodeFn = int (*)(std::uint64_t, unsigned, unsigned, unsigned, const void* const*,
                             void**);
    using Ff16EncodeFn = void (*)(std::uint64_t, unsigned, unsigned, unsigned, const void* const*,
                                  void**);
    using Ff16InitFn = bool (*)();

    void* handle = nullptr;
    WorkCountFn work_count = nullptr;
    EncodeFn encode = nullptr;
    Ff16EncodeFn ff16_encode = nullptr;

    explicit Leopard(const char* path) {
        handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        auto init = reinterpret_cast<InitFn>(::dlsym(handle, "leo_init_"));
        auto ff16_init =
            reinterpret_cast<Ff16InitFn>(::dlsym(handle, "_ZN7leopard4ff1610InitializeEv"));
        work_count = reinterpret_cast<WorkCountFn>(::dlsym(handle, "leo_encode_work_count"));
        encode = reinterpret_cast<EncodeFn>(::dlsym(handle, "leo_encode"));
        ff16_encode = reinterpret_cast<Ff16EncodeFn>(
            ::dlsym(handle, "_ZN7leopard4ff1617ReedSolomonEncodeEmjjjPKPKvPPv"));
        // Version 2 of its interface; 0 is success.
        if (init == nullptr || init(2) != 0 || work_count == nullptr || encode == nullptr)
            encode = nullptr;
        if (ff16_init == nullptr || !ff16_init()) ff16_encode = nullptr;
    }
    bool usable() const { return encode != nullptr; }
};

Leopard& leopard(int tier) {
    static Leopard native(STREVALIX_LEOPARD_NATIVE);
    static Leopard avx2(STREVALIX_LEOPARD_AVX2);
    return tier == 0 ? native : avx2;
}

unsigned next_pow2(unsigned x) {
    unsigned p = 1;
    while (p < x) p <<= 1;
    return p;
}

// 64-byte aligned buffers of `count` x `bytes`.
struct Buffers {
    std::vector<std::uint8_t> storage;
    std::vector<std::uint8_t*> ptrs;
    Buffers(std::size_t count, std::size_t bytes) : storage(count * bytes + 64), ptrs(count) {
        auto* base = storage.data() + (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64);
        for (std::size_t i = 0; i < count; ++i) ptrs[i] = base + i * bytes;
    }
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_Gf16VsLeopard(benchmark::State& st) {
    const auto n = static_cast<unsigned>(st.range(0));
    const auto r = static_cast<unsigned>(st.range(1));
    const int tier = static_cast<int>(st.range(2));
    constexpr std::size_t len = 1408;
    const Gf16Simd simd = tier == 0 ? strevalix::gf16_best_simd() : Gf16Simd::Avx2;
    Leopard& leo = leopard(tier);
    if (!strevalix::gf16_simd_supported(simd) || !leo.usable()) {
        st.SkipWithError("tier not available here");
        return;
    }
    Buffers data(n, len);
    std::mt19937 rng(n * 1000 + r);
    for (auto& b : data.storage) b = static_cast<std::uint8_t>(rng());
    std::vector<ShardView> views;
    for (auto* p : data.ptrs) views.emplace_back(p, len);
    std::vector<Shard> ours(r, Shard(len));
    const std::vector<ShardSpan> spans(ours.begin(), ours.end());
    strevalix::FecScratch scratch;
    const Gf16Coder coder(simd);

    const unsigned work_count = leo.work_count(n, r);
    Buffers work(work_count, len);
    const auto* in = reinterpret_cast<const void* const*>(data.ptrs.data());
    auto** out = reinterpret_cast<void**>(work.ptrs.data());
    const unsigned m = next_pow2(r);
    const bool ff16 = leo.ff16_encode != nullptr && m + n <= 65536;
    Buffers ff16_work(ff16 ? 2 * m : 0, len);
    auto** ff16_out = reinterpret_cast<void**>(ff16_work.ptrs.data());

    const std::size_t reps = std::max<std::size_t>(1, (256u << 10) / (n * len));
    Clock::duration our_time{}, leo_time{}, ff16_time{};
    Clock::duration our_best = Clock::duration::max(), leo_best = our_best, ff16_best = our_best;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        for (std::size_t k = 0; k < reps; ++k) {
            auto done = coder.encode_into(views, spans, scratch);
            benchmark::DoNotOptimize(done);
        }
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        for (std::size_t k = 0; k < reps; ++k) {
            auto done = leo.encode(len, n, r, work_count, in, out);
            benchmark::DoNotOptimize(done);
        }
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        if (ff16) {
            for (std::size_t k = 0; k < reps; ++k) leo.ff16_encode(len, n, r, m, in, ff16_out);
            benchmark::ClobberMemory();
        }
        const auto t3 = Clock::now();
        our_time += t1 - t0;
        leo_time += t2 - t1;
        ff16_time += t3 - t2;
        our_best = std::min(our_best, t1 - t0);
        leo_best = std::min(leo_best, t2 - t1);
        ff16_best = std::min(ff16_best, t3 - t2);
        st.SetIterationTime(seconds(t1 - t0));
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * reps * n * len));
    if (st.iterations() == 0) return;
    st.counters["x_leopard"] = seconds(leo_time) / seconds(our_time);
    st.counters["x_leopard_best"] = seconds(leo_best) / seconds(our_best);
    if (ff16) {
        st.counters["x_leopard_ff16"] = seconds(ff16_time) / seconds(our_time);
        st.counters["x_leopard_ff16_best"] = seconds(ff16_best) / seconds(our_best);
    }
}

// (data, recovery, tier): tier 0 is the default kernels against Leopard's best build,
// tier 1 the AVX2 kernels against its AVX2 build.
void leopard_shapes(benchmark::internal::Benchmark* b) {
    for (int tier : {0, 1})
        for (auto [n, r] : {std::pair{4096, 410}, {1445, 145}, {1000, 100}, {200, 20}, {64, 8}})
            b->Args({n, r, tier});
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_Gf16VsLeopard)->Apply(leopard_shapes);

#endif
