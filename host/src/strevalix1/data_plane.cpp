/*
 * Turns a prepared job into a running stream on the calling thread: data_plane_task trades the
 * socket for a transport, wraps that in a media session and hands the session to one of two
 * sources. Whether the punch was seen travels with it, as both sources need it for link probes.
 * The synthetic source borrows the session and paces its frames here; the virtual one takes the
 * session and the job's channels over, leaving the job partly emptied. Both get the shared stop
 * flag and recovery percentage, so changes made during the stream can reach them.
 */
#include "strevalix1/data_plane.hpp"

#include <thread>

#include "strevalix/log.hpp"
#include "strevalix/session.hpp"
#include "strevalix/transport.hpp"
#include "strevalix1/link_probe.hpp"
#include "strevalix1/log_target.hpp"
#include "strevalix1/stream_loop.hpp"
#include "strevalix1/wall_clock.hpp"

namespace strevalix_host::strevalix1 {

namespace {

namespace sx = strevalix;
using strevalix::log::kv;

// A stop raised during the sleep is noticed at the top of the next turn, before another frame goes
// out. The sleep is added to the time the work takes, so with the default 16 ms, frames are at
// least 16 ms apart, not exactly.
Result<void> synthetic_stream(sx::Session& session, const DataPlaneJob& job, bool punched) {
    std::uint32_t sent = 0;
    for (std::uint32_t i = 0; i < job.frames; ++i) {
        if (job.stop->load()) break;
        service_probes(session, *job.stop, job.probe_requests, job.probe_results, punched);
        // adaptive_fec_pct never exceeds 50 (a loss of 20000 ppm gives 1 + ⌈2.8⌉ = 4), so the cap
        // of 90 matters only for a percentage set another way.
        const std::uint8_t wanted = std::min<std::uint8_t>(job.fec->load(), 90);
        if (wanted != session.recovery_pct()) session.set_recovery_pct(wanted);
        const auto frame = synthetic_frame(i);
        if (auto r = session.submit_frame(frame, wall_clock_ns(), kSyntheticFrameFlags); !r) {
            return err(Error(r.error().debug_string()).context("submit_frame"));
        }
        ++sent;
        std::this_thread::sleep_for(job.frame_interval);
    }
    SX_INFO(kTarget, "synthetic stream complete", kv("frames", sent));
    return {};
}

Result<void> virtual_source(std::unique_ptr<sx::Session> session, DataPlaneJob& job, bool punched) {
    // The negotiation resolves a compositor for every virtual-source session.
    if (!job.compositor) return err("virtual stream: no compositor was resolved");
    VirtualStreamStart s;
    s.session = std::move(session);
    s.modes = std::move(job.modes);
    s.keyframes = std::move(job.keyframes);
    s.probe_requests = std::move(job.probe_requests);
    s.probe_results = std::move(job.probe_results);
    s.probe_bursts = punched;
    s.client_label = std::move(job.client_label);
    s.stop = job.stop;
    s.fec = job.fec;
    s.recorder = job.recorder;
    use_connection(s, job.conn);
    s.mode = job.mode;
    s.seconds = job.seconds;
    s.bitrate_kbps = job.bitrate_kbps;
    s.yuv444 = job.yuv444;
    s.compositor = *job.compositor;
    s.bit_depth = job.bit_depth;
    StreamHooks hooks = job.stream_hooks ? std::move(*job.stream_hooks) : StreamHooks::platform();
    // A hook the job already carries wins over the input route. The lambda holds its own
    // shared_ptr, so the route stays alive as long as the hook does.
    if (job.input_route && !hooks.on_eis_relay) {
        hooks.on_eis_relay = [route = job.input_route](const std::filesystem::path& p) {
            route->set_eis_relay(p);
        };
    }
    return virtual_stream(std::move(s), std::move(hooks));
}

}  // namespace

std::vector<std::uint8_t> synthetic_frame(std::uint32_t index) {
    std::vector<std::uint8_t> f(kSyntheticFrameBytes);
    // For index 258 (0x102), byte 4 is 262 mod 256 = 6, and the next loop stores 2, 1, 0, 0 in
    // front.
    for (std::size_t k = 4; k < f.size(); ++k) f[k] = static_cast<std::uint8_t>(index + k);
    for (int b = 0; b < 4; ++b) f[b] = static_cast<std::uint8_t>(index >> (8 * b));
    return f;
}

Result<void> data_plane_task(DataPlaneJob job) {
    // release() gives the descriptor up, so the job's destructor no longer closes it. The default
    // wait of 2500 ms is passed as 2500000 µs.
    auto punched = sx::UdpTransport::connect_via_punch(
        job.socket.release(), job.client_addr,
        std::chrono::duration_cast<std::chrono::microseconds>(job.punch_wait), job.punch_check);
    if (!punched) {
        SX_ERROR(kTarget, "data-plane socket bind/hole-punch failed",
                 kv("error", punched.error().to_string()), kv("client_udp", job.client_addr),
                 kv("udp_port", job.host_port));
        return err(Error::from(punched.error()).context("bind data plane"));
    }
    SX_INFO(kTarget,
            "data plane bound (punched=true → streaming to the client's observed source; false → "
            "no hole-punch seen, using the reported address)",
            kv("client_udp", job.client_addr), kv("punched", punched->second));

    const bool peer_punched = punched->second;
    auto session = sx::Session::create(std::move(job.config), std::move(punched->first));
    if (!session) return err(Error(session.error().debug_string()).context("host session"));

    if (job.source == Strevalix1Source::Virtual) {
        return virtual_source(std::move(*session), job, peer_punched);
    }
    return synthetic_stream(**session, job, peer_punched);
}

}  // namespace strevalix_host::strevalix1
