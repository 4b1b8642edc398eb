#include "gamestream/control/control.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <enet/enet.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/asio/ip/address_v4.hpp>

#include "gamestream/control/control_admission.hpp"
#include "gamestream/control/control_crypto.hpp"
#include "gamestream/control/control_message.hpp"
#include "gamestream/control/replay_window.hpp"
#include "gamestream/state/stream_flags.hpp"
#include "inject/pads/gamepad_manager.hpp"
#include "strevalix/log.hpp"
#include "util/log_throttle.hpp"
#include "util/named_thread.hpp"

namespace strevalix_host::control {

namespace {

constexpr const char* LOG_TARGET = "strevalix_host::gamestream::control";
constexpr auto kIdleSleep = std::chrono::milliseconds(2);
using Clock = std::chrono::steady_clock;
using strevalix::log::kv;

struct HostFree {
    void operator()(ENetHost* host) const { enet_host_destroy(host); }
};
using HostPtr = std::unique_ptr<ENetHost, HostFree>;

// What the thread knows of the connection in one ENet peer slot.
struct PeerSlot {
    PeerCipher cipher;
    Clock::time_point connected_at{};
    bool opened = false;  // one of its packets has opened
    DoublingCount replays;
    // When the thread first saw the slot mid-handshake, and the connect id
    // of the attempt it saw.
    std::optional<Clock::time_point> handshake_since;
    std::uint32_t handshake_id = 0;
    // The streams that ran when its latest packet opened: the client's own.
    std::optional<std::uint64_t> video_stream;
    std::optional<std::uint64_t> audio_stream;
};

bool in_handshake(ENetPeerState state) {
    return state == ENET_PEER_STATE_CONNECTING || state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT ||
           state == ENET_PEER_STATE_CONNECTION_PENDING ||
           state == ENET_PEER_STATE_CONNECTION_SUCCEEDED;
}

class ControlLoop;
// The loop serving on this thread, for ENet's datagram hook.
thread_local ControlLoop* serving_loop = nullptr;

Result<HostPtr> create_host(std::uint16_t port) {
    static const int enet_ready = enet_initialize();
    if (enet_ready != 0) return err("ENet host init: enet_initialize failed");
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = port;
    // ENet creates, sets up (non-blocking, buffer sizes) and binds its socket
    // in here and reports only that it failed; errno tells a bind failure.
    errno = 0;
    HostPtr host(enet_host_create(&address, kMaxPeers, kChannels, 0, 0));
    if (!host) {
        const int e = errno;
        if (e == EADDRINUSE || e == EACCES || e == EADDRNOTAVAIL) {
            return err(Error(std::error_code(e, std::generic_category()).message())
                           .context("bind control UDP"));
        }
        return err(fmt::format(
            "ENet host init: {}",
            e ? std::error_code(e, std::generic_category()).message() : "enet_host_create failed"));
    }
    host->mtu = kMtu;
    // Larger packets are refused fragment by fragment, never assembled.
    host->maximumPacketSize = kMaxPacketSize;
    return host;
}

class ControlLoop {
  public:
    ControlLoop(std::shared_ptr<AppState> app, HostPtr host, ControlOptions options)
        : app_(std::move(app)),
          host_(std::move(host)),
          options_(std::move(options)),
          pads_(inject::kXbox360Pad, options_.pad_device) {
        host_->intercept = &ControlLoop::intercept;
    }

    void run(const std::stop_token& stop) {
        if (!options_.input) options_.input = inject::InjectorService::start().sender();
        serving_loop = this;
        while (!stop.stop_requested()) {
            follow_launch();
            ENetEvent event{};
            const int got = enet_host_service(host_.get(), &event, 0);
            if (got > 0) {
                on_event(event);
                continue;
            }
            if (got < 0) {
                SX_WARN(LOG_TARGET, "control: service error",
                        kv("error", std::error_code(errno, std::generic_category()).message()));
            }
            drop_silent_peers();
            rumble_pass();
            std::this_thread::sleep_for(kIdleSleep);
        }
        end_pads();
    }

  private:
    PeerSlot& slot(const ENetPeer* peer) {
        return slots_[static_cast<std::size_t>(peer - host_->peers)];
    }

    std::optional<LaunchTerms> live_terms() {
        std::lock_guard lock(app_->launch_session.mutex);
        return launch_terms(app_->launch_session.value);
    }

    // Follows the launch session: when it is cleared or another launch
    // replaces it, the connections made for the old one are dropped and its
    // window forgotten, so none of its sealed messages acts again.
    void follow_launch() {
        auto live = live_terms();
        if (live == terms_) return;
        std::size_t dropped = 0;
        for (std::size_t i = 0; i < host_->peerCount; ++i) {
            ENetPeer* peer = &host_->peers[i];
            if (peer->state == ENET_PEER_STATE_DISCONNECTED) continue;
            enet_peer_disconnect_now(peer, 0);
            forget(peer);
            ++dropped;
        }
        if (dropped != 0) {
            SX_INFO(LOG_TARGET, "control: launch session changed, clients dropped",
                    kv("clients", dropped));
        }
        window_.reset();
        terms_ = std::move(live);
    }

    // ENet's hook on every raw datagram: 1 drops it unanswered.
    static int intercept(ENetHost* host, ENetEvent* /*event*/) {
        return serving_loop && serving_loop->refuses(*host) ? 1 : 0;
    }

    // A datagram for no peer goes on only as the launching client's CONNECT
    // with the launch's connect data. The terms are those the thread follows:
    // a CONNECT for a launch it has not caught up with yet is dropped, and the
    // client's retransmission finds it caught up.
    bool refuses(const ENetHost& host) {
        const auto view = classify_datagram({host.receivedData, host.receivedDataLength});
        if (view.kind == DatagramKind::ForPeer) return false;
        const std::uint32_t source = ENET_NET_TO_HOST_32(host.receivedAddress.host);
        if (view.kind == DatagramKind::Connect && terms_ &&
            admits(*terms_, source, view.connect_data)) {
            return false;
        }
        if (view.kind == DatagramKind::Connect && refused_.next()) {
            SX_WARN(LOG_TARGET, "control: connection attempt refused",
                    kv("from", boost::asio::ip::address_v4(source).to_string()),
                    kv("refused", refused_.count()));
        }
        return true;
    }

    void on_event(ENetEvent& event) {
        switch (event.type) {
            case ENET_EVENT_TYPE_CONNECT:
                on_connect(event.peer);
                break;
            case ENET_EVENT_TYPE_DISCONNECT:
                on_disconnect(event.peer);
                break;
            case ENET_EVENT_TYPE_RECEIVE:
                on_receive(event.peer, {event.packet->data, event.packet->dataLength});
                enet_packet_destroy(event.packet);
                break;
            case ENET_EVENT_TYPE_NONE:
                break;
        }
    }

    void on_connect(ENetPeer* peer) {
        SX_INFO(LOG_TARGET, "control: client connected");
        peer->mtu = std::min(peer->mtu, kMtu);
        PeerSlot fresh;
        fresh.connected_at = Clock::now();
        slot(peer) = std::move(fresh);
    }

    // A client that leaves (or falls silent until ENet times it out) ends
    // the streams it was playing, unless a later PLAY has replaced them: a
    // client closes its control connection when it stops, and nothing else
    // tells the host that the stream's endpoint has gone.
    void on_disconnect(ENetPeer* peer) {
        SX_INFO(LOG_TARGET, "control: client disconnected");
        const PeerSlot gone = slot(peer);
        forget(peer);
        const bool video = gone.video_stream && lower_video_if_newest(*app_, *gone.video_stream);
        const bool audio = gone.audio_stream && lower_audio_if_newest(*app_, *gone.audio_stream);
        if (video || audio) {
            SX_INFO(LOG_TARGET, "control: client gone — its streams stop", kv("video", video),
                    kv("audio", audio));
        }
    }

    // The slot's state goes; the pads go with the current connection only.
    void forget(ENetPeer* peer) {
        slot(peer) = PeerSlot{};
        if (peer != current_) return;
        current_ = nullptr;
        end_pads();
    }

    // Destroys every pad; the new manager may create pads again.
    void end_pads() { pads_ = inject::GamepadManager(inject::kXbox360Pad, options_.pad_device); }

    void drop_silent_peers() {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < host_->peerCount; ++i) {
            ENetPeer* peer = &host_->peers[i];
            if (drop_if_half_open(peer, slots_[i], now)) continue;
            if (peer->state != ENET_PEER_STATE_CONNECTED || slots_[i].opened) continue;
            if (now - slots_[i].connected_at < options_.seal_deadline) continue;
            SX_INFO(LOG_TARGET, "control: client dropped, nothing it sent opened");
            enet_peer_disconnect_now(peer, 0);
            forget(peer);
        }
    }

    // A slot still mid-handshake at the deadline goes back, unanswered. True
    // while the slot is mid-handshake.
    bool drop_if_half_open(ENetPeer* peer, PeerSlot& s, Clock::time_point now) {
        if (!in_handshake(peer->state)) return false;
        if (!s.handshake_since || s.handshake_id != peer->connectID) {
            s.handshake_since = now;
            s.handshake_id = peer->connectID;
            return true;
        }
        if (now - *s.handshake_since < kHandshakeDeadline) return true;
        SX_INFO(LOG_TARGET, "control: half-open connection dropped");
        enet_peer_reset(peer);
        s = PeerSlot{};
        return true;
    }

    // A wrapper whose sequence number the window has seen, or that is older
    // than the window, is dropped before any open: it acts on nothing and
    // its connection does not become the current one.
    void on_receive(ENetPeer* peer, std::span<const std::uint8_t> packet) {
        if (!terms_ || !wrapper_well_formed(packet)) return;
        PeerSlot& s = slot(peer);
        const std::uint32_t seq = wrapper_sequence(packet);
        if (!window_.fresh(seq)) {
            if (s.replays.next()) {
                SX_WARN(LOG_TARGET, "control: replayed or stale message dropped", kv("seq", seq),
                        kv("count", s.replays.count()));
            }
            return;
        }
        const auto plain = s.cipher.open(packet, terms_->key);
        if (!plain) return;
        window_.accept(seq);
        s.video_stream = video_flag(*app_).running_generation();
        s.audio_stream = audio_flag(*app_).running_generation();
        s.opened = true;
        current_ = peer;
        act(parse_control(*plain));
    }

    void act(const ControlAction& action) {
        if (const auto* rfi = std::get_if<InvalidateFrames>(&action)) {
            {
                std::lock_guard lock(app_->rfi_range.mutex);
                app_->rfi_range.value = std::pair{rfi->first, rfi->last};
            }
            SX_INFO(LOG_TARGET, "control: RFI request → invalidate ref frames",
                    kv("first", rfi->first), kv("last", rfi->last));
        } else if (const auto* idr = std::get_if<KeyframeRequest>(&action)) {
            app_->idr_requested.store(true);
            if (idr->from_invalidation) {
                SX_INFO(LOG_TARGET, "control: RFI request (no range) → keyframe");
            } else {
                SX_INFO(LOG_TARGET, "control: IDR request → keyframe",
                        kv("ty", fmt::format("{:#06x}", idr->type)));
            }
        } else if (const auto* ev = std::get_if<strevalix::InputEvent>(&action)) {
            // A full or closed injector queue hands the event back: dropped.
            (void)routed_input().send(*ev);
        } else if (const auto* pad = std::get_if<PadInput>(&action)) {
            pads_.handle(pad->event);
        }
    }

    void rumble_pass() {
        std::vector<Bytes> messages;
        const PeerSlot* target = current_ ? &slot(current_) : nullptr;
        const bool sealing = target && target->cipher.scheme();
        const auto key = sealing && terms_ ? std::optional<Key>(terms_->key) : std::nullopt;
        for (std::size_t i = 0; i < inject::kMaxPads; ++i) {
            inject::VirtualPad* pad = pads_.pad(i);
            if (!pad) continue;
            const auto rumble = pad->pump_ff();
            if (!rumble || !key) continue;
            const auto msg =
                rumble_message(static_cast<std::uint16_t>(i), rumble->first, rumble->second);
            messages.push_back(sealer_.seal(msg, *key, *target->cipher.scheme()));
        }
        for (const auto& m : messages) {
            ENetPacket* packet = enet_packet_create(m.data(), m.size(), ENET_PACKET_FLAG_RELIABLE);
            if (packet && enet_peer_send(current_, 0, packet) == 0) continue;
            if (packet) enet_packet_destroy(packet);
            SX_WARN(LOG_TARGET, "rumble send failed", kv("error", "enet_peer_send failed"));
        }
    }

    // Keyboard and mouse events go through the playing stream's route.
    inject::InputSender routed_input() const {
        if (!options_.input_route) return *options_.input;
        return options_.input->for_route(options_.input_route());
    }

    std::shared_ptr<AppState> app_;
    HostPtr host_;
    ControlOptions options_;
    inject::GamepadManager pads_;
    std::array<PeerSlot, kMaxPeers> slots_{};
    ENetPeer* current_ = nullptr;
    HostSealer sealer_;
    // The launch the thread follows and the window of its key.
    std::optional<LaunchTerms> terms_;
    ReplayWindow window_;
    DoublingCount refused_;
};

}  // namespace

Result<ControlThread> spawn(std::shared_ptr<AppState> app) {
    return spawn(std::move(app), {});
}

Result<ControlThread> spawn(std::shared_ptr<AppState> app, ControlOptions options) {
    auto host = create_host(options.port);
    if (!host) return err(std::move(host.error()));
    SX_INFO(LOG_TARGET, "ENet control listening", kv("port", options.port));
    auto loop = std::make_shared<ControlLoop>(std::move(app), std::move(*host), std::move(options));
    std::promise<void> ended;
    std::shared_future<void> ended_future = ended.get_future().share();
    std::stop_source stop;
    try {
        NamedThread thread(
            "strevalix-control",
            [loop, ended = std::move(ended), token = stop.get_token()](std::stop_token) mutable {
                loop->run(token);
                loop.reset();
                // OpenSSL's state of this thread goes before the end is
                // reported, not as the thread exits.
                OPENSSL_thread_stop();
                ended.set_value();
            });
        thread.detach();
    } catch (const std::system_error& e) {
        return err(Error(e.what()).context("spawn control thread"));
    }
    return ControlThread(std::move(stop), std::move(ended_future));
}

}  // namespace strevalix_host::control
