#include "strevalix1/control_loop.hpp"

#include <bit>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "encode/codec.hpp"
#include "strevalix/framing.hpp"
#include "strevalix/log.hpp"
#include "strevalix1/log_target.hpp"
#include "strevalix1/wall_clock.hpp"
#include "util/async_queue.hpp"

namespace strevalix_host::strevalix1 {

namespace {

namespace asio = boost::asio;
namespace sx = strevalix;
using strevalix::log::kv;

template <std::size_t N>
std::vector<std::uint8_t> to_vec(const std::array<std::uint8_t, N>& a) {
    return {a.begin(), a.end()};
}

// What reaches the loop: a whole message body, the end of the stream, a
// probe result, or the end of the probe results.
struct StreamEnded {};
struct ResultsClosed {};
using Event = std::variant<std::vector<std::uint8_t>, StreamEnded, sx::ProbeResult, ResultsClosed>;

// Messages read ahead of the loop. The reader takes no further message off
// the stream while this many wait, so a client that sends faster than the
// loop answers (one that never reads its replies, say) meets QUIC flow
// control instead of growing the host's memory.
constexpr int kReadAhead = 16;

// Permission to read one more message; the loop hands one back for every
// message it has handled.
struct ReadPermit {};

// Reads whole messages for as long as the stream lasts. A read is never
// cancelled, so a message whose first bytes have arrived is always read to
// its end, whatever the loop writes meanwhile.
asio::awaitable<void> read_messages(std::shared_ptr<sx::quic::Stream> stream,
                                    async_queue::Sender<Event> inbox,
                                    async_queue::Receiver<ReadPermit> permits) {
    while (true) {
        if (!co_await permits.async_recv(asio::use_awaitable)) co_return;  // the loop ended
        auto body = co_await sx::read_msg(*stream);
        if (!body) {
            (void)inbox.send(StreamEnded{});
            co_return;
        }
        if (!inbox.send(std::move(*body))) co_return;
    }
}

asio::awaitable<void> forward_results(ProbeResultReceiver results,
                                      async_queue::Sender<Event> inbox) {
    while (true) {
        auto r = co_await results.async_recv(asio::use_awaitable);
        if (!r) {
            (void)inbox.send(ResultsClosed{});
            co_return;
        }
        if (!inbox.send(*r)) co_return;
    }
}

// Counts one more occurrence; true for the first and each doubling.
bool logged_now(std::uint64_t& count) {
    return std::has_single_bit(++count);
}

}  // namespace

std::uint8_t adaptive_fec_pct(std::uint32_t loss_ppm) {
    const double p = 1.0 + std::ceil(static_cast<double>(loss_ppm) / 10000.0 * 1.4);
    return static_cast<std::uint8_t>(std::min(p, 50.0));
}

bool mode_acceptable(const sx::Mode& mode) {
    return mode.refresh_hz != 0 &&
           validate_dimensions(Codec::H265, mode.width, mode.height).has_value();
}

ControlHandler::ControlHandler(sx::Mode mode, std::shared_ptr<std::atomic<std::uint8_t>> fec,
                               bool adaptive, WallClock clock)
    : mode_(mode), fec_(std::move(fec)), adaptive_(adaptive), clock_(std::move(clock)) {
    if (!clock_) clock_ = wall_clock_ns;
}

ControlStep ControlHandler::handle(std::span<const std::uint8_t> body) {
    ControlStep step;
    const auto msg = sx::decode_control_message(body);
    if (!msg) {
        if (logged_now(unknown_)) {
            SX_WARN(kTarget, "unknown control message — ignoring", kv("count", unknown_));
        }
        return step;
    }
    if (const auto* m = std::get_if<sx::Reconfigure>(&*msg)) {
        const bool accepted = mode_acceptable(m->mode);
        const bool log = logged_now(mode_switches_);
        if (accepted) {
            mode_ = m->mode;
            if (log) {
                SX_INFO(kTarget, "mode switch accepted", kv("mode", sx::to_string(mode_)),
                        kv("count", mode_switches_));
            }
            step.forward = mode_;
        } else if (log) {
            SX_WARN(kTarget, "mode switch rejected (invalid dimensions)",
                    kv("mode", sx::to_string(m->mode)), kv("count", mode_switches_));
        }
        step.reply = to_vec(sx::ReconfigureReply{accepted, mode_}.encode());
    } else if (std::holds_alternative<sx::KeyframeRequest>(*msg)) {
        SX_DEBUG(kTarget, "client requested keyframe (decode recovery)");
        step.forward = KeyframeRequest{};
    } else if (const auto* m = std::get_if<sx::LossReport>(&*msg)) {
        if (adaptive_) {
            const std::uint8_t p = adaptive_fec_pct(m->loss_ppm);
            const std::uint8_t prev = fec_->exchange(p);
            if (prev != p) {
                SX_INFO(kTarget, "adaptive FEC adjusted", kv("loss_ppm", m->loss_ppm),
                        kv("fec_pct", p), kv("prev_fec_pct", prev));
            }
        }
    } else if (const auto* m = std::get_if<sx::ProbeRequest>(&*msg)) {
        if (logged_now(probes_)) {
            SX_INFO(kTarget, "speed-test probe requested", kv("target_kbps", m->target_kbps),
                    kv("duration_ms", m->duration_ms), kv("count", probes_));
        }
        step.forward = *m;
    } else if (const auto* m = std::get_if<sx::ClockProbe>(&*msg)) {
        sx::ClockReply r;
        r.client_value = m->client_value;
        r.host_recv_ns = clock_();
        r.host_send_ns = clock_();
        step.reply = to_vec(r.encode());
    }
    return step;
}

asio::awaitable<void> control_loop(ControlStart s) {
    auto ex = co_await asio::this_coro::executor;
    auto [inbox_tx, inbox] = async_queue::make<Event>();
    auto [permits, permit_rx] = async_queue::make<ReadPermit>();
    for (int i = 0; i < kReadAhead; ++i) permits.send(ReadPermit{});
    asio::co_spawn(ex, read_messages(s.stream, inbox_tx, std::move(permit_rx)), asio::detached);
    asio::co_spawn(ex, forward_results(std::move(s.probe_results), inbox_tx), asio::detached);
    inbox_tx.reset();

    ControlHandler handler(s.mode, s.fec, s.adaptive);
    std::uint64_t probes_dropped = 0;
    while (true) {
        auto ev = co_await inbox.async_recv(asio::use_awaitable);
        if (!ev || std::holds_alternative<StreamEnded>(*ev) ||
            std::holds_alternative<ResultsClosed>(*ev)) {
            break;
        }
        if (const auto* r = std::get_if<sx::ProbeResult>(&*ev)) {
            const auto body = r->encode();
            if (!co_await sx::write_msg(*s.stream, std::span<const std::uint8_t>(body))) break;
            continue;
        }
        auto step = handler.handle(std::get<std::vector<std::uint8_t>>(*ev));
        permits.send(ReadPermit{});
        if (step.reply &&
            !co_await sx::write_msg(*s.stream, std::span<const std::uint8_t>(*step.reply))) {
            break;
        }
        bool gone = false;
        if (const auto* mode = std::get_if<sx::Mode>(&step.forward)) {
            gone = s.modes.send(*mode) == chan::SendStatus::closed;
        } else if (std::holds_alternative<KeyframeRequest>(step.forward)) {
            gone = s.keyframes.send(KeyframeRequest{}) == chan::SendStatus::closed;
        } else if (const auto* probe = std::get_if<sx::ProbeRequest>(&step.forward)) {
            const auto status = s.probe_requests.try_send(*probe);
            gone = status == chan::SendStatus::closed;
            if (status == chan::SendStatus::full) ++probes_dropped;
        }
        if (gone) break;
    }
    if (probes_dropped > 0) {
        SX_WARN(kTarget, "probe requests dropped (too many queued)", kv("dropped", probes_dropped));
    }
}

}  // namespace strevalix_host::strevalix1
