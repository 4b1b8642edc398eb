// The streaming part of a session: start-up after the negotiation, the
// data-plane job, and the teardown.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "strevalix/datagram.hpp"
#include "strevalix/log.hpp"
#include "strevalix1/data_plane.hpp"
#include "strevalix1/log_target.hpp"
#include "strevalix1/session.hpp"
#include "util/session_store.hpp"
#include "vdisplay/linux/gamescope_session.hpp"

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
    if (!c) return "none";
    switch (*c) {
        case vdisplay::Compositor::Kwin:
            return "kwin";
        case vdisplay::Compositor::Wlroots:
            return "wlroots";
        case vdisplay::Compositor::Mutter:
            return "mutter";
        case vdisplay::Compositor::Gamescope:
            return "gamescope";
    }
    return "none";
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
    co_await conn->async_wait_closed(asio::use_awaitable);
    stop->store(true);
}

}  // namespace

asio::awaitable<Result<void>> run_session(std::shared_ptr<sx::quic::Connection> conn,
                                          [[maybe_unused]] sx::quic::Stream control, Negotiated n,
                                          std::shared_ptr<HostShared> host, Permit permit) {
    // `control` stays open for the whole session: dropping it would finish
    // the host's side of the control stream.
    const auto remote_ip = conn->remote_endpoint().address();
    const std::string client_udp = socket_text(remote_ip, n.client_udp_port);
    SX_INFO(kTarget, "handshake complete — streaming", kv("client_udp", client_udp),
            kv("udp_port", n.host_udp_port), kv("mode", sx::to_string(n.welcome.mode)),
            kv("compositor", compositor_field(n.compositor)),
            kv("gamepad", gamepad_word(n.welcome.gamepad)));

    auto fec = std::make_shared<std::atomic<std::uint8_t>>(n.welcome.recovery_pct);
    auto stop = std::make_shared<std::atomic<bool>>(false);

    asio::co_spawn(co_await asio::this_coro::executor, stop_when_closed(conn, stop),
                   asio::detached);

    // PQ (16) and HLG (18) sessions start with generic mastering metadata
    // until the stream has its own.
    if (n.welcome.transfer == 16 || n.welcome.transfer == 18) {
        (void)conn->send_datagram(sx::encode_hdr_meta_datagram(sx::HdrMetadata::baseline()));
        SX_INFO(kTarget, "sent HDR10 static metadata (0xCE; generic baseline)");
    }
    if (host->options->source == Strevalix1Source::Synthetic &&
        session_var("STREVALIX_TEST_FEEDBACK") == std::optional<std::string>("1")) {
        send_test_feedback(*conn);
    }

    DataPlaneJob job;
    job.socket = std::move(n.data_socket);
    job.host_port = n.host_udp_port;
    job.client_addr = client_udp;
    job.config = n.welcome.to_config(sx::Role::Host);
    job.source = host->options->source;
    job.frames = host->options->frames;
    job.stop = stop;
    job.fec = fec;
    job.punch_wait = host->timings.punch_wait;
    job.frame_interval = host->timings.frame_interval;

    Result<void> outcome;
    try {
        auto op = host->runtime->blocking(
            [job = std::move(job)]() mutable { return data_plane_task(std::move(job)); });
        outcome = co_await std::move(op);
    } catch (const std::exception& e) {
        outcome = err(Error(e.what()).context("stream thread"));
    }
    if (outcome) {
        asio::steady_timer grace(co_await asio::this_coro::executor, host->timings.clean_end_grace);
        co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    stop->store(true);
    if (outcome) {
        conn->close(0, "done");
    } else {
        conn->close(1, "error");
    }
    vdisplay::gamescope::schedule_restore_tv_session();
    permit.release();
    co_return outcome;
}

}  // namespace strevalix_host::strevalix1
