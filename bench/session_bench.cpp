// Host sealing (packetize + GF(2^16) recovery at 10 % + AES-GCM) and client
// opening (open + reassemble), against raw OpenSSL AES-128-GCM over the same
// bytes in 1,452-byte packets.
#include <benchmark/benchmark.h>

#include <random>

#include "raw_aes_gcm.hpp"
#include "strevalix/session.hpp"

using namespace strevalix;

namespace {

Config native_config(Role role) {
    Config c;
    // Both ends must hold the same key, so it is derived from the index alone: bytes run 1, 8, 15
    // up to 106.
    for (int i = 0; i < 16; ++i) c.key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    c.shard_payload = 1452;
    // 64 MiB, far above the largest benchmarked frame of 2,000,000 bytes.
    c.max_frame_bytes = 64u << 20;
    c.nonce_salt = 0x1234;
    c.max_data_per_block = 4096;
    c.recovery_pct = 10;
    c.gf16 = 1;
    c.role = role;
    c.encrypt = 1;
    return c;
}

std::vector<std::uint8_t> frame_of(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // The fixed seed gives the same bytes on every run, so results compare between runs and
    // between benchmarks of one size.
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// A transport that only counts what it is given.
class NullTransport : public Transport {
  public:
    Result<bool> send(Datagram) override { return true; }
    Result<std::optional<std::vector<std::uint8_t>>> recv() override {
        // A successful result holding an empty optional: no datagram, yet no error either.
        return std::optional<std::vector<std::uint8_t>>();
    }
};

// A transport replaying a fixed list of datagrams, one batch per call.
class ReplayTransport : public Transport {
  public:
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::size_t pos = 0;
    Result<bool> send(Datagram) override { return true; }
    Result<std::optional<std::vector<std::uint8_t>>> recv() override {
        return std::optional<std::vector<std::uint8_t>>();
    }
    // Hands out datagrams from pos onwards until the buffers or the list run out; with the list
    // used up it returns 0.
    Result<std::size_t> recv_batch(std::span<std::vector<std::uint8_t>> bufs,
                                   std::span<std::size_t> lens) override {
        std::size_t n = 0;
        while (n < bufs.size() && pos < datagrams.size()) {
            // The copy does not grow the buffer, so each one must already be at least as long as
            // its datagram.
            std::copy(datagrams[pos].begin(), datagrams[pos].end(), bufs[n].begin());
            lens[n++] = datagrams[pos++].size();
        }
        return n;
    }
};

void BM_SealFrame(benchmark::State& state) {
    const auto frame = frame_of(static_cast<std::size_t>(state.range(0)));
    // Created outside the loop so that session setup is not timed.
    auto s = Session::create(native_config(Role::Host), std::make_unique<NullTransport>());
    for (auto _ : state) {
        auto d = (*s)->seal_frame(frame, 0, 1);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_OpenFrame(benchmark::State& state) {
    const auto frame = frame_of(static_cast<std::size_t>(state.range(0)));
    auto host = Session::create(native_config(Role::Host), std::make_unique<NullTransport>());
    auto replay = std::make_unique<ReplayTransport>();
    // Taken before the move, so the loop can still refill the transport once the client has been
    // given ownership.
    auto* rp = replay.get();
    auto client = Session::create(native_config(Role::Client), std::move(replay));
    // Many frames sealed up front (the client refuses repeated frame indices).
    std::vector<std::vector<std::vector<std::uint8_t>>> sealed;
    // Eight frames match the Iterations(8) of the registration below, one per iteration.
    for (int i = 0; i < 8; ++i) {
        auto d = (*host)->seal_frame(frame, 0, 1);
        sealed.emplace_back(d->begin(), d->end());
    }
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Stops rather than replaying a used frame; the timer is restarted before leaving the
        // loop.
        if (next == sealed.size()) {
            state.ResumeTiming();
            break;
        }
        rp->datagrams = sealed[next++];
        // Without the reset, pos would still point past the datagrams of the previous frame.
        rp->pos = 0;
        state.ResumeTiming();
        auto f = (*client)->poll_frame();
        if (!f) state.SkipWithError("frame not rebuilt");
        benchmark::DoNotOptimize(f);
    }
    // Counts frames actually replayed: eight of 100,000 bytes give 800,000.
    state.SetBytesProcessed(static_cast<std::int64_t>(next * frame.size()));
}

void BM_AesGcmRaw(benchmark::State& state) {
    const auto frame = frame_of(static_cast<std::size_t>(state.range(0)));
    RawAesGcm aes;
    for (auto _ : state) {
        aes.seal(frame);
        benchmark::DoNotOptimize(aes.out());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

}  // namespace

BENCHMARK(BM_SealFrame)->Arg(100 * 1000)->Arg(2 * 1000 * 1000)->Unit(benchmark::kMicrosecond);
// The iteration count is fixed because the supply of sealed frames is; the library would otherwise
// pick its own.
BENCHMARK(BM_OpenFrame)
    ->Arg(100 * 1000)
    ->Arg(2 * 1000 * 1000)
    ->Iterations(8)
    ->Unit(benchmark::kMicrosecond);
// Same sizes and unit as BM_SealFrame, so the rows compare directly.
BENCHMARK(BM_AesGcmRaw)->Arg(100 * 1000)->Arg(2 * 1000 * 1000)->Unit(benchmark::kMicrosecond);
