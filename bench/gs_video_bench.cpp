// The GameStream video send path for a 150 Mbit/s stream at 120 fps: one
// 156,250-byte access unit per frame at packet sizes 1392 and 1024.
//   (a) packetize + parity into a batch;
//   (b) (a) plus its bursts into a loopback UDP socket, pacing off;
//   (r1) memcpy of the access unit, (r2) the same bursts of a ready batch.
// Targets: (a) ≤ 40 × r1, (b) ≤ 1.3 × r2; (b) is also reported as a share
// of the 8.33 ms frame interval (counter "frame_share").
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "gamestream/video_packets/video_packets.hpp"
#include "gamestream/video_stream/video_sender.hpp"

namespace gs = strevalix_host::gamestream;

namespace {

constexpr std::size_t kUnit = 156'250;
constexpr double kFrameNs = 1e9 / 120;

std::vector<std::uint8_t> unit_bytes() {
    std::vector<std::uint8_t> u(kUnit);
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return u;
}

// A sink on loopback that nobody reads (its buffer overflows quietly) and a
// socket connected to it.
struct Loopback {
    int sink = -1, out = -1;
    sockaddr_in to{};
    Loopback() {
        sink = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
        to = a;
        out = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Loopback() {
        ::close(sink);
        ::close(out);
    }
};

void send_all(gs::BurstWriter& writer, const gs::PacketBatch& batch, const sockaddr_in& to) {
    for (std::size_t first = 0; first < batch.size(); first += gs::kBurstPackets) {
        (void)writer.write(batch, first, std::min(gs::kBurstPackets, batch.size() - first), to);
    }
}

gs::VideoFecSettings settings_for(std::int64_t packet_size) {
    return gs::video_fec_settings(static_cast<std::uint64_t>(packet_size), 0, std::nullopt);
}

}  // namespace

void BM_GsPacketize(benchmark::State& state) {
    const auto unit = unit_bytes();
    gs::VideoPacketizer packetizer(settings_for(state.range(0)));
    for (auto _ : state) {
        gs::PacketBatch batch(packetizer.settings().packet_len());
        packetizer.append(batch, unit, false, 0);
        benchmark::DoNotOptimize(batch.packet(0).data());
        state.counters["packets"] = static_cast<double>(batch.size());
    }
}
BENCHMARK(BM_GsPacketize)->Arg(1392)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_GsPacketizeAndSend(benchmark::State& state) {
    const auto unit = unit_bytes();
    gs::VideoPacketizer packetizer(settings_for(state.range(0)));
    Loopback link;
    gs::BurstWriter writer(link.out);
    for (auto _ : state) {
        gs::PacketBatch batch(packetizer.settings().packet_len());
        packetizer.append(batch, unit, false, 0);
        send_all(writer, batch, link.to);
    }
    state.counters["frame_share"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kFrameNs * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GsPacketizeAndSend)->Arg(1392)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_GsMemcpyReference(benchmark::State& state) {
    const auto unit = unit_bytes();
    std::vector<std::uint8_t> copy(kUnit);
    for (auto _ : state) {
        std::memcpy(copy.data(), unit.data(), kUnit);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GsMemcpyReference)->Unit(benchmark::kMicrosecond);

void BM_GsReadyBurstsReference(benchmark::State& state) {
    const auto unit = unit_bytes();
    gs::VideoPacketizer packetizer(settings_for(state.range(0)));
    gs::PacketBatch batch(packetizer.settings().packet_len());
    packetizer.append(batch, unit, false, 0);
    Loopback link;
    gs::BurstWriter writer(link.out);
    for (auto _ : state) send_all(writer, batch, link.to);
}
BENCHMARK(BM_GsReadyBurstsReference)->Arg(1392)->Arg(1024)->Unit(benchmark::kMicrosecond);
