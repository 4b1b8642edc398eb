// GF(2^8) erasure coding throughput, in bytes of data per second, against Intel ISA-L
// driven with the same coding matrix.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "fec/gf8_reed_solomon.hpp"
#include "strevalix/gf8_coder.hpp"

namespace {

using strevalix::Gf8Coder;
using strevalix::Shard;
using strevalix::ShardView;

struct Shape {
    std::size_t n, r, len;
};

// Reads the arguments by position, so the order must match the one in shapes: data shards,
// recovery shards, bytes per shard.
Shape shape_of(const benchmark::State& st) {
    return {static_cast<std::size_t>(st.range(0)), static_cast<std::size_t>(st.range(1)),
            static_cast<std::size_t>(st.range(2))};
}

// The seed comes from the shape (200 data and 30 recovery shards give 200030), so every benchmark
// here codes identical data for the same shape and their rows stay comparable.
std::vector<Shard> make_data(const Shape& s) {
    std::mt19937 rng(static_cast<unsigned>(s.n * 1000 + s.r));
    std::vector<Shard> data(s.n, Shard(s.len));
    for (auto& shard : data)
        for (auto& b : shard) b = static_cast<std::uint8_t>(rng());
    return data;
}

// The parity comes back as a new result on each pass, so the cost of producing that result is part
// of the measured time, unlike in BM_Gf8VsIsal, which fills buffers made beforehand.
void BM_Gf8Encode(benchmark::State& st) {
    const Shape s = shape_of(st);
    const auto data = make_data(s);
    const std::vector<ShardView> views(data.begin(), data.end());
    const Gf8Coder coder;
    for (auto _ : st) {
        auto parity = coder.encode(views, s.r);
        benchmark::DoNotOptimize(parity);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * s.n * s.len));
}

// Two data shards lost (one where the block has a single recovery shard).
void BM_Gf8Reconstruct(benchmark::State& st) {
    const Shape s = shape_of(st);
    const auto data = make_data(s);
    const std::vector<ShardView> views(data.begin(), data.end());
    const Gf8Coder coder;
    const auto parity = coder.encode(views, s.r);
    if (!parity) {
        st.SkipWithError("encode failed");
        return;
    }
    std::vector<std::optional<Shard>> slots(data.begin(), data.end());
    // Parity follows the data, so recovery shard j sits in slot n + j.
    slots.insert(slots.end(), parity->begin(), parity->end());
    std::vector<std::size_t> lost{0, s.n / 2};
    // Never loses more shards than the parity can replace: 20 data and 4 recovery shards lose 0
    // and 10, while 10 and 1 keep only the first entry and lose shard 0.
    lost.resize(std::min<std::size_t>(2, s.r));
    for (std::size_t i : lost) slots[i].reset();
    const auto first = coder.reconstruct(s.n, s.r, slots);
    // One untimed repair is compared with the original data, so a wrong result ends the run before
    // any speed is reported.
    if (!first || *first != data) {
        st.SkipWithError("reconstruct did not restore the data");
        return;
    }
    for (auto _ : st) {
        // The shards are dropped again on every pass, so that each call has the same repair to do
        // even if the one before filled the slots.
        for (std::size_t i : lost) slots[i].reset();
        auto got = coder.reconstruct(s.n, s.r, slots);
        benchmark::DoNotOptimize(got);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * s.n * s.len));
}

void BM_IsalEncode(benchmark::State& st) {
    const Shape s = shape_of(st);
    auto data = make_data(s);
    auto rs = strevalix::gf8::ReedSolomon::create(s.n, s.r);
    if (!rs) {
        st.SkipWithError("invalid shard counts");
        return;
    }
    // Our parity rows as ISA-L's coefficient matrix.
    std::vector<unsigned char> coefs((*rs)->matrix().data() + s.n * s.n,
                                     (*rs)->matrix().data() + (s.n + s.r) * s.n);
    // ISA-L expands each coefficient into 32 bytes of lookup table, hence 32 * n * r; 200 data and
    // 30 recovery shards take 192,000 bytes.
    std::vector<unsigned char> tables(32 * s.n * s.r);
    ec_init_tables(static_cast<int>(s.n), static_cast<int>(s.r), coefs.data(), tables.data());
    std::vector<unsigned char*> in(s.n);
    for (std::size_t j = 0; j < s.n; ++j) in[j] = data[j].data();
    std::vector<Shard> parity(s.r, Shard(s.len));
    std::vector<unsigned char*> out(s.r);
    for (std::size_t i = 0; i < s.r; ++i) out[i] = parity[i].data();

    // This first encode runs outside the timing and fills parity for the comparison below, which
    // shows that both coders do the same work.
    ec_encode_data(static_cast<int>(s.len), static_cast<int>(s.n), static_cast<int>(s.r),
                   tables.data(), in.data(), out.data());
    const std::vector<ShardView> views(data.begin(), data.end());
    const auto ours = Gf8Coder().encode(views, s.r);
    if (!ours || *ours != parity) {
        st.SkipWithError("ISA-L parity differs from Gf8Coder parity");
        return;
    }
    for (auto _ : st) {
        ec_encode_data(static_cast<int>(s.len), static_cast<int>(s.n), static_cast<int>(s.r),
                       tables.data(), in.data(), out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * s.n * s.len));
}

// Ours (encode_into, what the send path calls) and ISA-L over the same data into the same
// kind of preallocated buffers, in turn within each iteration, so that a change of load on
// the machine moves both alike. Each turn repeats the encode enough times to dwarf the
// clock's own cost; the time shown is one turn. "x_isal" is ISA-L's time over ours (above 1: ours
// is faster), "x_isal_best" the same for the fastest turn of each. The manual time is ours.
void BM_Gf8VsIsal(benchmark::State& st) {
    const Shape s = shape_of(st);
    auto data = make_data(s);
    auto rs = strevalix::gf8::ReedSolomon::create(s.n, s.r);
    if (!rs) {
        st.SkipWithError("invalid shard counts");
        return;
    }
    // The matrix is stored row by row, n coefficients to a row, so skipping n * n bytes leaves out
    // the data rows. For 20 data and 4 recovery shards that skips 400 bytes and copies the next
    // 80.
    std::vector<unsigned char> coefs((*rs)->matrix().data() + s.n * s.n,
                                     (*rs)->matrix().data() + (s.n + s.r) * s.n);
    std::vector<unsigned char> tables(32 * s.n * s.r);
    ec_init_tables(static_cast<int>(s.n), static_cast<int>(s.r), coefs.data(), tables.data());
    std::vector<unsigned char*> in(s.n);
    for (std::size_t j = 0; j < s.n; ++j) in[j] = data[j].data();
    std::vector<Shard> theirs(s.r, Shard(s.len)), ours(s.r, Shard(s.len));
    std::vector<unsigned char*> out(s.r);
    for (std::size_t i = 0; i < s.r; ++i) out[i] = theirs[i].data();
    const std::vector<ShardView> views(data.begin(), data.end());
    // The spans write straight into ours, which must not be resized while they are in use.
    const std::vector<strevalix::ShardSpan> spans(ours.begin(), ours.end());
    strevalix::FecScratch scratch;
    const Gf8Coder coder;
    const auto isal = [&] {
        ec_encode_data(static_cast<int>(s.len), static_cast<int>(s.n), static_cast<int>(s.r),
                       tables.data(), in.data(), out.data());
    };
    // Has to come before the comparison, since it is what fills theirs. The check also takes both
    // encoders and the scratch through one call before the clock starts.
    isal();
    if (!coder.encode_into(views, spans, scratch) || ours != theirs) {
        st.SkipWithError("ISA-L parity differs from Gf8Coder parity");
        return;
    }
    // Aims at up to 64 KiB of data per turn, but at least one encode. 10 shards of 1452 bytes are
    // 14,520 bytes, giving 4 repeats; 200 shards of 1024 bytes exceed the limit, so the division
    // gives 0 and is raised to 1.
    const std::size_t reps = std::max<std::size_t>(1, (64u << 10) / (s.n * s.len));
    using Clock = std::chrono::steady_clock;
    Clock::duration our_time{}, isal_time{};
    // Starting at the maximum lets the first turn of each side replace it.
    Clock::duration our_best = Clock::duration::max(), isal_best = Clock::duration::max();
    for (auto _ : st) {
        const auto t0 = Clock::now();
        for (std::size_t k = 0; k < reps; ++k) {
            auto done = coder.encode_into(views, spans, scratch);
            benchmark::DoNotOptimize(done);
        }
        // Makes the compiler treat the parity written so far as observed before the clock is read,
        // so the stores belong to this turn.
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        for (std::size_t k = 0; k < reps; ++k) isal();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        our_time += t1 - t0;
        isal_time += t2 - t1;
        our_best = std::min(our_best, t1 - t0);
        isal_best = std::min(isal_best, t2 - t1);
        // Required by the manual timing set at registration; leaving ISA-L's turn out keeps the
        // reported throughput ours alone.
        st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    // One iteration's time covers reps encodes, so the byte count is multiplied by reps as well.
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * reps * s.n * s.len));
    // Without a completed iteration the summed times are zero and the ratios would divide by zero.
    if (st.iterations() == 0) return;
    const auto ratio = [](Clock::duration a, Clock::duration b) {
        return std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count();
    };
    // ISA-L's time is the numerator: 3 ms against our 2 ms gives 1.5.
    st.counters["x_isal"] = ratio(isal_time, our_time);
    st.counters["x_isal_best"] = ratio(isal_best, our_best);
}

void shapes(benchmark::internal::Benchmark* b) {
    b->Args({200, 30, 1024})->Args({20, 4, 1392})->Args({10, 1, 1452})->Args({64, 8, 1408});
}

}  // namespace

BENCHMARK(BM_Gf8Encode)->Apply(shapes);
BENCHMARK(BM_IsalEncode)->Apply(shapes);
BENCHMARK(BM_Gf8Reconstruct)->Apply(shapes);
// Manual time applies to this benchmark only; the three above are timed by the library over their
// whole loop.
BENCHMARK(BM_Gf8VsIsal)->Apply(shapes)->UseManualTime();
