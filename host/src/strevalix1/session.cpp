// The streaming part of a session: start-up after the negotiation, the
// data-plane job, and the teardown.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "strevalix/datagram.hpp"
#include "strevalix/log.hpp"
#include "strevalix1/audio_thread.hpp"
#include "strevalix1/control_loop.hpp"
#include "strevalix1/data_plane.hpp"
#include "strevalix1/datagram_loop.hpp"
#include "strevalix1/input_thread.hpp"
#include "strevalix1/log_target.hpp"
#include "strevalix1/session.hpp"
#include "strevalix1/session_end.hpp"
#include "util/session_store.hpp"
#include "util/text.hpp"
#include "vdisplay/compositor.hpp"

namespace strevalix_host::strevalix1 {

namespace {

namespace asio = boost::asio;
namespace sx = strevalix;
using strevalix::log::kv;

std::string socket_text(const asio::ip::address& ip, std::uint16_t port) {
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
    return fmt::format("{}:{}", ip.to_string(), port);
}

std::string_view compositor_field(const std::optional<vdisplay::Compositor>& c) {
    return c ? vdisplay::compositor_word(*c) : "none";
}

// The scripted feedback a test client can check: a rumble and three HID
// outputs for pad 0.
void send_test_feedback(sx::quic::Connection& conn) {
    (void)conn.send_datagram(sx::RumbleDatagram{0, 0x4000, 0x8000}.encode());
    (void)conn.send_datagram(sx::HidOutput{sx::HidOutput::Led{0, 10, 20, 30}}.encode());
    (void)conn.send_datagram(sx::HidOutput{sx::HidOutput::PlayerLeds{0, 0b100}}.encode());
    std::vector<std::uint8_t> effect{0x21};
    for (std::uint8_t b = 1; b <= 10; ++b) effect.push_back(b);
    (void)conn.send_datagram(
        sx::HidOutput{sx::HidOutput::Trigger{0, sx::HidOutput::Trigger::kRight, effect}}.encode());
    SX_INFO(kTarget, "STREVALIX_TEST_FEEDBACK: scripted rumble + hidout burst sent");
}

// The closed watcher: a connection that ends for any reason stops the stream.
asio::awaitable<void> stop_when_closed(std::shared_ptr<sx::quic::Connection> conn,
                                       std::shared_ptr<std::atomic<bool>> stop) {
    // Runs detached, so it holds its own references to the connection and the flag instead of
    // relying on the session's frame. The stream and the audio thread watch this same flag, so a
    // closed connection ends both.
    co_await conn->async_wait_closed(asio::use_awaitable);
    stop->store(true);
}

// The first 12 hex digits of the client's certificate fingerprint, or its
// IP address without a certificate.
std::string client_label(const sx::quic::Connection& conn) {
    // A missing fingerprint and one shorter than 12 characters both fall through to the address,
    // so the label is either 12 characters of fingerprint or a whole IP address.
    if (auto fp = conn.peer_fingerprint(); fp && fp->size() >= 12) {
        return text::ascii_lower(fp->substr(0, 12));
    }
    return conn.remote_endpoint().address().to_string();
}

// The stream's side of the session: everything the data-plane thread needs.
DataPlaneJob data_plane_job(Negotiated& n, const HostShared& host,
                            std::shared_ptr<sx::quic::Connection> conn, std::string client_udp) {
    // Moves the socket out of `n` and only reads the rest, so `n.data_socket` must not be used
    // after this call. The stop flag, FEC value, input route and channel ends are not set here;
    // run_session adds them before it starts the job.
    DataPlaneJob job;
    job.socket = std::move(n.data_socket);
    job.host_port = n.host_udp_port;
    job.client_addr = std::move(client_udp);
    job.punch_check.key = n.welcome.key;
    job.punch_check.host_port = n.host_udp_port;
    job.config = n.welcome.to_config(sx::Role::Host);
    job.source = host.options->source;
    job.frames = host.options->frames;
    // Has to come before `conn` is moved into the job below, as the label is read through it.
    job.client_label = client_label(*conn);
    job.recorder = host.recorder;
    job.mode = n.welcome.mode;
    job.bitrate_kbps = n.welcome.bitrate_kbps;
    job.conn = std::move(conn);
    job.seconds = host.options->seconds;
    job.yuv444 = n.welcome.yuv444();
    job.compositor = n.compositor;
    job.bit_depth = n.welcome.bit_depth;
    job.punch_wait = host.timings.punch_wait;
    job.frame_interval = host.timings.frame_interval;
    job.stream_hooks = host.stream_hooks;
    return job;
}

// Runs the data-plane thread on the blocking pool.
asio::awaitable<Result<void>> stream(DataPlaneJob job, Runtime& runtime) {
    try {
        // The job is captured by move, as it carries the socket and the channel ends. `mutable`
        // lets the lambda move it on into data_plane_task, which leaves the lambda good for a
        // single run.
        auto op = runtime.blocking(
            [job = std::move(job)]() mutable { return data_plane_task(std::move(job)); });
        co_return co_await std::move(op);
    } catch (const std::exception& e) {
        // A thrown exception becomes an ordinary error outcome, so run_session still reaches
        // end.finish and closes the connection with the error code.
        co_return err(Error(e.what()).context("stream thread"));
    }
}

}  // namespace

// The order matters: `end` exists before the first task starts, and the data-plane job comes last
// because it takes the channel ends left over from the control loop's set-up. The coroutine then
// waits until that job returns. Once `end` exists, an early return or an exception leaves the
// clean-up to its destructor.
asio::awaitable<Result<void>> run_session(std::shared_ptr<sx::quic::Connection> conn,
                                          sx::quic::Stream control, Negotiated n,
                                          std::shared_ptr<HostShared> host, Permit permit) {
    const auto remote_ip = conn->remote_endpoint().address();
    const std::string client_udp = socket_text(remote_ip, n.client_udp_port);
    SX_INFO(kTarget, "handshake complete — streaming", kv("client_udp", client_udp),
            kv("udp_port", n.host_udp_port), kv("mode", sx::to_string(n.welcome.mode)),
            kv("compositor", compositor_field(n.compositor)),
            kv("gamepad", gamepad_word(n.welcome.gamepad)));

    const auto ex = co_await asio::this_coro::executor;
    // From here on every way out closes the connection and frees the place.
    SessionEnd end(conn, *host->runtime, std::move(permit));

    // Control loop first, with the channels it feeds.
    // Only the newest mode and one pending keyframe request matter to the
    // stream, so a client's flood of either holds one value.
    auto modes = chan::latest<sx::Mode>();
    auto keyframes = chan::latest<KeyframeRequest>();
    auto probe_requests = chan::bounded<sx::ProbeRequest>(kProbeRequestQueue);
    auto probe_results = async_queue::make<sx::ProbeResult>();
    // One atomic shared by the control loop, which sets the wanted percentage, and the data-plane
    // job, which applies it. It starts at the negotiated percentage, so the stream has a value
    // before the control loop changes it.
    auto fec = std::make_shared<std::atomic<std::uint8_t>>(n.welcome.recovery_pct);
    ControlStart control_start;
    control_start.stream = std::make_shared<sx::quic::Stream>(std::move(control));
    control_start.modes = std::move(modes.sender);
    control_start.keyframes = std::move(keyframes.sender);
    control_start.probe_requests = std::move(probe_requests.sender);
    control_start.probe_results = std::move(probe_results.receiver);
    control_start.fec = fec;
    // A configured FEC override switches adaptation off.
    control_start.adaptive = !host->negotiation.fec_override.has_value();
    control_start.mode = n.welcome.mode;
    asio::co_spawn(ex, control_loop(std::move(control_start)), asio::detached);

    // The input thread, with the receiving ends of its channels.
    auto input = chan::bounded<sx::InputEvent>(kInputQueue);
    auto rich = chan::bounded<sx::RichInput>(kRichInputQueue);
    InputThreadStart input_start;
    input_start.events = std::move(input.receiver);
    input_start.rich = std::move(rich.receiver);
    input_start.send = connection_datagrams(conn);
    // Shared between the injector, which gets it here, and the data-plane job, which receives it
    // further down, so both work on one route object.
    auto input_route = std::make_shared<inject::InputRoute>();
    input_start.injector = host->injector.for_route(input_route);
    input_start.gamepad = n.welcome.gamepad;
    auto input_thread = host->start_input(std::move(input_start));
    // Without an input thread the session is given up: the destructor of `end` closes the
    // connection with code 1 and releases the permit. A failed audio start below is only logged.
    if (!input_thread) co_return err(std::move(input_thread.error()));
    end.keep(std::move(*input_thread));

    DatagramSinks sinks;
    // The senders move into the datagram loop, so they go away with it and the input thread can
    // finish. A copy kept in this frame would hold up the join in end.finish.
    sinks.input = std::move(input.sender);
    sinks.rich = std::move(rich.sender);
    sinks.mic = host->mic.for_session();
    asio::co_spawn(ex, datagram_loop(conn, std::move(sinks)), asio::detached);
    asio::co_spawn(ex, stop_when_closed(conn, end.stop()), asio::detached);

    if (host->options->source == Strevalix1Source::Virtual) {
        AudioThreadStart audio;
        audio.send = connection_datagrams(conn);
        audio.stop = end.stop();
        audio.slot = host->audio_slot;
        audio.channels = n.welcome.audio_channels;
        if (auto started = start_audio_thread(std::move(audio)); started) {
            end.keep(std::move(*started));
        } else {
            SX_ERROR(kTarget, "audio thread spawn failed — session continues without audio",
                     kv("error", started.error().message()));
        }
    }

    // HDR sessions start with generic mastering metadata until the stream
    // has its own.
    if (n.welcome.hdr_transfer()) {
        (void)conn->send_datagram(sx::encode_hdr_meta_datagram(sx::HdrMetadata::baseline()));
        SX_INFO(kTarget, "sent HDR10 static metadata (0xCE; generic baseline)");
    }
    // Needs both a synthetic source and the variable set to exactly "1"; "true" sends nothing.
    if (host->options->source == Strevalix1Source::Synthetic &&
        session_var("STREVALIX_TEST_FEEDBACK") == std::optional<std::string>("1")) {
        send_test_feedback(*conn);
    }

    DataPlaneJob job = data_plane_job(n, *host, conn, client_udp);
    job.stop = end.stop();
    job.fec = fec;
    job.modes = std::move(modes.receiver);
    job.keyframes = std::move(keyframes.receiver);
    job.probe_requests = std::move(probe_requests.receiver);
    job.probe_results = std::move(probe_results.sender);
    job.input_route = std::move(input_route);
    auto outcome = co_await stream(std::move(job), *host->runtime);
    // Has to run before the return: it waits out the grace period after a success, closes the
    // connection and joins the input and audio threads. Without it the destructor would close a
    // clean stream with code 1 "error".
    co_await end.finish(outcome, host->timings.clean_end_grace);
    co_return outcome;
}

}  // namespace strevalix_host::strevalix1
