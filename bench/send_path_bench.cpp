// The native send path per frame: seal (packetize, GF(2^16) recovery at
// 10 %, AES-128-GCM), the burst and the paced chunks into a real UDP socket
// on the loopback address, with pacing disabled (a deadline already past).
// Each iteration also seals the same frame with raw AES-GCM (BM_AesGcmRaw's
// yardstick) outside the measured time; "x_raw_aes" is the raw time over the
// send-path time, both taken frame by frame in turn, so that a machine whose
// load changes during the run moves both alike; "x_raw_aes_best" is the
// same for the fastest frame of each, the figure least disturbed by other
// work on a shared machine. The path seals with a faster cipher than that
// yardstick, so "x_own_seal" gives the same ratio for the path's own
// cipher (SessionCrypto::seal over the same pieces, timed the same way):
// what the path costs beyond its cipher. Counters after warm-up:
// heap allocations per frame and per datagram, and datagrams per frame.
//
// The receiver is a bound socket that nobody reads, so its queue stays full:
// every datagram runs the kernel's whole loopback receive path up to the
// socket and is dropped there, with no copy to a reader and no wake-up. On
// loopback that receive work runs on the sending thread and is part of the
// measured time; towards a network card it would be the peer's.
//
// "x_kernel_ref" is the send-path time over a kernel-only reference taken
// in the same iteration: the datagrams of one already-sealed frame, copied
// out once, handed to the same transport in the same chunks (the burst, then
// the rest, 16 at a time) with nothing else around the calls. It is what the
// path costs over the socket work it cannot avoid; "x_kernel_ref_best" is
// the same for the fastest frame of each.
//
// BM_SendPathGso is the same with segmentation offload switched on (as
// STREVALIX_GSO does) and a receiver that takes segmented sends whole
// (UDP_GRO), as a network card that segments in hardware would.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>

#include "raw_aes_gcm.hpp"
#include "strevalix/crypto.hpp"
#include "strevalix/session.hpp"
#include "strevalix/transport.hpp"
#include "strevalix1/send_thread.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

namespace sx = strevalix;
namespace s1 = strevalix_host::strevalix1;

// A bound UDP socket nobody reads: the kernel takes and drops what overflows.
struct Sink {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::uint16_t port = 0;
    explicit Sink(bool gro) {
        if (gro) {
            const int on = 1;
            (void)::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Sink() { ::close(fd); }
    std::unique_ptr<sx::UdpTransport> sender() const {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        sx::grow_socket_buffers(s);
        return std::make_unique<sx::UdpTransport>(s);
    }
};

// The sealed datagrams of one frame, owned here, and the socket calls the
// send path makes for them with none of its own work.
class KernelReference {
  public:
    KernelReference(sx::Session& session, std::span<const std::vector<std::uint8_t>> sealed,
                    std::uint64_t budget)
        : transport_(session.transport()),
          copies_(sealed.begin(), sealed.end()),
          views_(copies_.begin(), copies_.end()),
          burst_(s1::burst_length(copies_, budget)) {}

    bool send() {
        const std::span<const sx::Datagram> all(views_);
        return send_run(all.first(burst_)) && send_run(all.subspan(burst_));
    }

  private:
    bool send_run(std::span<const sx::Datagram> run) {
        for (std::size_t at = 0; at < run.size(); at += s1::kChunk) {
            if (!transport_.send_gso(run.subspan(at, std::min(s1::kChunk, run.size() - at))))
                return false;
        }
        return true;
    }

    sx::Transport& transport_;
    std::vector<std::vector<std::uint8_t>> copies_;
    std::vector<sx::Datagram> views_;
    std::size_t burst_;
};

// The path's own cipher over a frame in the yardstick's pieces.
class OwnSeal {
  public:
    OwnSeal() : crypto_(kKey, 0x1234, sx::Role::Host) {}
    void seal(std::span<const std::uint8_t> frame) {
        for (std::size_t off = 0; off < frame.size(); off += kPiece) {
            const auto n = std::min(kPiece, frame.size() - off);
            (void)crypto_.seal(++counter_, frame.subspan(off, n), out_);
        }
    }
    const std::uint8_t* out() const { return out_.data(); }

  private:
    static constexpr std::size_t kPiece = 1452;
    static constexpr std::uint8_t kKey[16] = {1};
    sx::SessionCrypto crypto_;
    std::uint64_t counter_ = 0;
    std::vector<std::uint8_t> out_;
};

void send_path(benchmark::State& state, bool gso) {
    sx::Config c;
    for (int i = 0; i < 16; ++i) c.key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    c.shard_payload = 1452;
    c.max_frame_bytes = 64u << 20;
    c.nonce_salt = 0x1234;
    c.max_data_per_block = 4096;
    c.recovery_pct = 10;
    c.gf16 = 1;
    c.role = sx::Role::Host;
    c.encrypt = 1;
    Sink sink(gso);
    // The offload decision is process-wide; it is forced here and handed
    // back undecided, so the next user reads the environment again.
    sx::set_gso_state_for_tests(gso ? 1 : 2);
    auto session = sx::Session::create(std::move(c), sink.sender());
    if (!session) {
        state.SkipWithError("session");
        return;
    }
    s1::FrameMsg frame;
    frame.data.resize(static_cast<std::size_t>(state.range(0)));
    std::mt19937 rng(1);
    for (auto& b : frame.data) b = static_cast<std::uint8_t>(rng());
    frame.flags = 1;
    frame.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // Warm-up: the session's buffers reach their size.
    for (int i = 0; i < 3; ++i) (void)s1::paced_submit(**session, frame, s1::kDefaultBurstBytes);
    auto sealed = (*session)->seal_frame(frame.data, 0, frame.flags);
    if (!sealed) {
        state.SkipWithError("seal");
        return;
    }
    KernelReference kernel(**session, *sealed, s1::kDefaultBurstBytes);
    (void)kernel.send();
    RawAesGcm raw;
    raw.seal(frame.data);
    OwnSeal own;
    own.seal(frame.data);
    using Clock = std::chrono::steady_clock;
    Clock::duration send_time{}, raw_time{}, own_time{}, kernel_time{};
    Clock::duration send_best = Clock::duration::max(), raw_best = Clock::duration::max();
    Clock::duration kernel_best = Clock::duration::max();
    const auto before = g_allocations.load();
    std::uint64_t frames = 0, datagrams = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto r = s1::paced_submit(**session, frame, s1::kDefaultBurstBytes);
        const auto t1 = Clock::now();
        if (!r) {
            state.SkipWithError("send failed");
            break;
        }
        benchmark::DoNotOptimize(r->datagrams);
        ++frames;
        datagrams += r->datagrams;
        raw.seal(frame.data);
        benchmark::DoNotOptimize(raw.out());
        const auto t2 = Clock::now();
        own.seal(frame.data);
        benchmark::DoNotOptimize(own.out());
        const auto t3 = Clock::now();
        if (!kernel.send()) {
            state.SkipWithError("reference send failed");
            break;
        }
        const auto t4 = Clock::now();
        kernel_time += t4 - t3;
        kernel_best = std::min(kernel_best, t4 - t3);
        send_time += t1 - t0;
        raw_time += t2 - t1;
        own_time += t3 - t2;
        send_best = std::min(send_best, t1 - t0);
        raw_best = std::min(raw_best, t2 - t1);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const auto allocations = static_cast<double>(g_allocations.load() - before);
    const bool offloaded = sx::gso_state() == 1;
    sx::set_gso_state_for_tests(0);
    if (gso && !offloaded) state.SkipWithError("segmentation offload refused by the kernel");
    state.SetBytesProcessed(static_cast<std::int64_t>(frames * frame.data.size()));
    if (frames == 0) return;
    state.counters["allocs_per_frame"] = allocations / static_cast<double>(frames);
    state.counters["allocs_per_datagram"] = allocations / static_cast<double>(datagrams);
    state.counters["datagrams_per_frame"] =
        static_cast<double>(datagrams) / static_cast<double>(frames);
    const auto ratio = [](Clock::duration raw_d, Clock::duration send_d) {
        return std::chrono::duration<double>(raw_d).count() /
               std::chrono::duration<double>(send_d).count();
    };
    state.counters["x_raw_aes"] = ratio(raw_time, send_time);
    state.counters["x_raw_aes_best"] = ratio(raw_best, send_best);
    state.counters["x_own_seal"] = ratio(own_time, send_time);
    state.counters["x_kernel_ref"] = ratio(send_time, kernel_time);
    state.counters["x_kernel_ref_best"] = ratio(send_best, kernel_best);
}

void BM_SendPath(benchmark::State& state) {
    send_path(state, false);
}

void BM_SendPathGso(benchmark::State& state) {
    send_path(state, true);
}

}  // namespace

BENCHMARK(BM_SendPath)
    ->Arg(100 * 1000)
    ->Arg(2 * 1000 * 1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendPathGso)
    ->Arg(100 * 1000)
    ->Arg(2 * 1000 * 1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
