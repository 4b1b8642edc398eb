// The native strevalix/1 host: the command body (`run`) and the accept loop
// (`serve`) with the host-wide objects every session shares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "inject/service.hpp"
#include "native_pairing/native_pairing.hpp"
#include "stats_recorder/stats_recorder.hpp"
#include "strevalix/quic.hpp"
#include "strevalix1/admission_gate.hpp"
#include "strevalix1/audio_thread.hpp"
#include "strevalix1/input_thread.hpp"
#include "strevalix1/mic_service.hpp"
#include "strevalix1/negotiate.hpp"
#include "strevalix1/options.hpp"
#include "strevalix1/semaphore.hpp"
#include "strevalix1/stream_loop.hpp"
#include "util/channel.hpp"
#include "util/peer_log.hpp"
#include "util/runtime.hpp"

namespace strevalix_host::strevalix1 {

// The waits of a session.
struct Timings {
    std::chrono::milliseconds control_stream{10'000};
    std::chrono::milliseconds first_message{10'000};
    std::chrono::milliseconds operator_decision{180'000};
    std::chrono::milliseconds handshake{10'000};
    std::chrono::milliseconds pair_proof{60'000};
    std::chrono::milliseconds pair_close_wait{5'000};
    std::chrono::milliseconds pair_spacing{2'000};
    std::chrono::milliseconds punch_wait{2'500};
    std::chrono::milliseconds frame_interval{16};
    std::chrono::milliseconds clean_end_grace{1'000};
};

// What tests change; the command uses the defaults.
struct ServeHooks {
    Timings timings;
    // Replaces the negotiation settings of this process.
    std::optional<NegotiationSettings> negotiation;
    // Told the bound QUIC port once the endpoint listens, with a function
    // that closes the endpoint (serve then drains its sessions and returns).
    std::function<void(std::uint16_t, std::function<void()>)> listening;
    // Off for hosts started inside a test process, where the warmer's
    // library scans would share the process environment with the tests.
    bool art_warmer = true;
    // Replaces the microphone service's virtual source.
    std::optional<MicOps> mic;
    // Replaces the injector service: where the sessions' keyboard, pointer
    // and touch events go.
    std::optional<inject::InputSender> injector;
    // Replaces the platform operations of the virtual-source stream.
    std::optional<StreamHooks> stream;
    // Replaces the QUIC transport settings (tests use small windows).
    std::shared_ptr<const strevalix::quic::TransportConfig> transport;
    // Replaces the start of each session's input thread.
    std::function<Result<NamedThread>(InputThreadStart)> input_thread;
    // The log's budget for lines that peers cause, when the host shares one
    // with other planes; else the host has its own.
    std::shared_ptr<PeerLog> peer_log;
};

// Objects the accept loop hands to every session.
struct HostShared {
    std::shared_ptr<const Strevalix1Options> options;
    std::shared_ptr<native_pairing::NativePairing> pairing;
    std::shared_ptr<stats_recorder::StatsRecorder> recorder;
    std::string host_fingerprint;  // lower-case hex
    std::shared_ptr<SessionSemaphore> sessions;
    std::shared_ptr<AdmissionGate> admission = AdmissionGate::create();
    NegotiationSettings negotiation;
    Timings timings;
    std::optional<StreamHooks> stream_hooks;
    Runtime* runtime = nullptr;
    // The microphone service's input (empty when the service could not
    // start) and the audio capture kept between sessions.
    MicInput mic;
    // The injector service's input, shared by every session.
    inject::InputSender injector;
    std::shared_ptr<AudioCaptureSlot> audio_slot = std::make_shared<AudioCaptureSlot>();
    std::function<Result<NamedThread>(InputThreadStart)> start_input = start_input_thread;

    std::mutex pair_attempt_mu;
    std::optional<std::chrono::steady_clock::time_point> last_pair_attempt;
    // The lines of connections that have not proved themselves go through
    // its budget.
    std::shared_ptr<PeerLog> peer_log = std::make_shared<PeerLog>();
};

// Runs the host until `max_sessions` accepted connections have been served
// (never with 0).
boost::asio::awaitable<Result<void>> serve(Strevalix1Options options,
                                           std::shared_ptr<native_pairing::NativePairing> pairing,
                                           std::shared_ptr<stats_recorder::StatsRecorder> recorder,
                                           Runtime& runtime, ServeHooks hooks = {});

// The strevalix1-host command. `hooks` is for tests: the command sets its
// `listening` itself.
Result<void> run(Strevalix1Options options, ServeHooks hooks = {});

}  // namespace strevalix_host::strevalix1
