#include "gamestream/control/control.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <span>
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
#include "gamestream/control/datagram_filter.hpp"
#include "gamestream/control/replay_window.hpp"
#include "gamestream/state/peer_lines.hpp"
#include "inject/pads/gamepad_manager.hpp"
#include "strevalix/log.hpp"
#include "util/fair_share.hpp"
#include "util/log_throttle.hpp"
#include "util/named_thread.hpp"

namespace strevalix_host::control {

namespace {

constexpr const char* LOG_TARGET = "strevalix_host::gamestream::control";
constexpr auto kIdleSleep = std::chrono::milliseconds(2);
using Clock = std::chrono::steady_clock;
using strevalix::log::kv;
using strevalix::log::Level;

struct HostFree {
    void operator()(ENetHost* host) const { enet_host_destroy(host); }
};
using HostPtr = std::unique_ptr<ENetHost, HostFree>;

// What the thread knows of the connection in one ENet peer slot.
struct PeerSlot {
    // The connection it is about: ENet's connect id.
    std::optional<std::uint32_t> connection;
    PeerCipher cipher;
    Clock::time_point connected_at{};
    bool opened = false;  // one of its packets has opened
    DoublingCount replays;
    // When the thread first saw the slot mid-handshake.
    std::optional<Clock::time_point> handshake_since;
};

// Which command of which connection took a sealed number: the filter lets a
// message on to ENet once, and only that command's delivery acts.
struct Claim {
    std::size_t slot = 0;
    std::uint32_t connect_id = 0;
    std::uint8_t channel = 0;
    std::uint16_t reliable_seq = 0;
    bool reliable = false;
    bool operator==(const Claim&) const = default;
};
// Numbers let on to ENet and not yet delivered: messages ENet holds until
// an earlier one on their channel arrives.
constexpr std::size_t kMaxClaims = 1024;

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
                           .context(fmt::format("bind control UDP 0.0.0.0:{}", port)));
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
            if (got < 0) {
                std::this_thread::sleep_for(kIdleSleep);
            } else {
                await_datagram();
            }
        }
        end_pads();
    }

  private:
    // One service step reads at most 256 datagrams: what is still queued is
    // read at once, so that a flood never leaves the client's datagrams
    // behind a sleep; an idle socket is waited on for the idle pause (ENet's
    // timers and the rumble pass run at least that often).
    void await_datagram() const {
        pollfd p{host_->socket, POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(kIdleSleep.count()));
    }

    std::size_t index_of(const ENetPeer* peer) const {
        return static_cast<std::size_t>(peer - host_->peers);
    }
    PeerSlot& slot(const ENetPeer* peer) { return slots_[index_of(peer)]; }
    // The slot's state for PEER's connection; what it held of an earlier
    // connection in the slot (one ENet gave up on its own) goes. A message
    // may open before ENet reports the connection.
    PeerSlot& slot_of(const ENetPeer* peer) {
        PeerSlot& s = slot(peer);
        if (s.connection != peer->connectID) {
            s = PeerSlot{};
            s.connection = peer->connectID;
        }
        return s;
    }

    static boost::asio::ip::address address_of(const ENetAddress& a) {
        return boost::asio::ip::address_v4(ENET_NET_TO_HOST_32(a.host));
    }

    // A line that datagrams from `from` caused, within the log's budget:
    // nothing a connection sends proves it until a message of it opens.
    void say(const ENetAddress& from, Level level, std::string_view message,
             std::initializer_list<strevalix::log::Field> fields = {}) {
        write_peer_line(*app_, {address_of(from)}, level, LOG_TARGET, message, fields);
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
        claims_.clear();
        terms_ = std::move(live);
    }

    // ENet's hook on every raw datagram: 1 drops it unanswered.
    static int intercept(ENetHost* host, ENetEvent* /*event*/) {
        return serving_loop && serving_loop->refuses(*host) ? 1 : 0;
    }

    // A datagram for a peer goes on with only what ENet may act on of it
    // (datagram_filter.hpp). One for no peer goes on only as the launching
    // client's CONNECT with the launch's connect data. The terms are those
    // the thread follows: a CONNECT for a launch it has not caught up with
    // yet is dropped, and the client's retransmission finds it caught up.
    bool refuses(ENetHost& host) {
        const auto view = classify_datagram({host.receivedData, host.receivedDataLength});
        if (view.kind == DatagramKind::ForPeer) {
            ENetPeer* peer = addressed_peer(host);
            return !peer || !filter_for_peer(host, *peer, [&](const SendCommand& command) {
                return admit(*peer, command);
            });
        }
        const std::uint32_t source = ENET_NET_TO_HOST_32(host.receivedAddress.host);
        if (view.kind == DatagramKind::Connect && terms_ &&
            admits(*terms_, source, view.connect_data)) {
            if (make_room(host, view.connect_id)) return false;
            if (no_slot_.next()) {
                say(host.receivedAddress, Level::Warn,
                    "control: connection attempt refused, no slot may be taken",
                    {kv("from", boost::asio::ip::address_v4(source).to_string()),
                     kv("refused", no_slot_.count())});
            }
            return true;
        }
        if (view.kind == DatagramKind::Connect && refused_.next()) {
            say(host.receivedAddress, Level::Warn, "control: connection attempt refused",
                {kv("from", boost::asio::ip::address_v4(source).to_string()),
                 kv("refused", refused_.count())});
        }
        return true;
    }

    // Whether a newer CONNECT may take the slot of PEER's connection: never
    // once one of its messages opened, nor in its first moments: its
    // handshake (which has its own deadline) and the moment after, in which
    // its client sends its first message.
    bool takeable(const ENetPeer& peer, Clock::time_point now) {
        const PeerSlot& s = slot_of(&peer);
        if (s.opened || in_handshake(peer.state)) return false;
        return peer.state != ENET_PEER_STATE_CONNECTED ||
               now - s.connected_at >= kFirstMessageMoment;
    }

    // A CONNECT that passed the filter finds a slot, taking one back when
    // every slot is held: fair_share chooses among the connections that
    // may give theirs up, oldest first. A resent CONNECT of a connection
    // already held takes nothing (ENet ignores it). False when no slot may
    // be had.
    bool make_room(const ENetHost& host, std::uint32_t connect_id) {
        struct Held {
            ENetPeer* peer;
            std::uint32_t source;
            Clock::time_point since;
            bool takeable;
        };
        const auto now = Clock::now();
        std::array<Held, kMaxPeers> slots{};
        std::size_t held = 0;
        bool any_takeable = false;
        for (std::size_t i = 0; i < host_->peerCount && i < kMaxPeers; ++i) {
            ENetPeer* peer = &host_->peers[i];
            if (peer->state == ENET_PEER_STATE_DISCONNECTED) return true;
            if (peer->address.host == host.receivedAddress.host &&
                peer->address.port == host.receivedAddress.port && peer->connectID == connect_id) {
                return true;
            }
            const PeerSlot& s = slot_of(peer);
            const auto since = s.connected_at != Clock::time_point{}
                                   ? s.connected_at
                                   : s.handshake_since.value_or(now);
            slots[held++] = {peer, peer->address.host, since, takeable(*peer, now)};
            any_takeable = any_takeable || slots[held - 1].takeable;
        }
        // A flood of CONNECTs that find every slot new or proven is refused
        // at this cost.
        if (!any_takeable) return false;
        const std::span<Held> places(slots.data(), held);
        std::ranges::stable_sort(places, {}, &Held::since);
        const auto choice = fair_share::choose(
            places, host.receivedAddress.host, {.total = kMaxPeers, .per_source = kMaxPeers},
            [](const Held& h) { return h.source; }, [](const Held& h) { return h.takeable; });
        if (!choice.admit) return false;
        if (choice.take == places.end()) return true;
        ENetPeer* given_up = choice.take->peer;
        if (taken_back_.next()) {
            say(given_up->address, Level::Info,
                "control: slot taken back from a connection that never opened",
                {kv("count", taken_back_.count())});
        }
        enet_peer_reset(given_up);
        forget(given_up);
        return true;
    }

    // A message that ENet would take as new goes on only when its sealed
    // number was never taken and it opens under the launch key; the number
    // is taken then. A number already taken goes on again only in a resend
    // of the very command that took it, which ENet has not taken yet (the
    // connection was still finishing its handshake). A replay, on any
    // channel of any connection, is dropped before any open.
    bool admit(ENetPeer& peer, const SendCommand& command) {
        if (!terms_ || !wrapper_well_formed(command.payload)) return false;
        const std::uint32_t seq = wrapper_sequence(command.payload);
        const Claim claim{index_of(&peer), peer.connectID, command.channel, command.reliable_seq,
                          command.reliable};
        PeerSlot& s = slot_of(&peer);
        if (!window_.fresh(seq)) {
            const auto held = claims_.find(seq);
            if (command.reliable && held != claims_.end() && held->second == claim) return true;
            if (s.replays.next()) {
                say(peer.address, Level::Warn, "control: replayed or stale message dropped",
                    {kv("seq", seq), kv("count", s.replays.count())});
            }
            return false;
        }
        if (!s.cipher.open(command.payload, terms_->key, failure_line(peer))) return false;
        // The connection has proved itself, whenever ENet delivers this.
        s.opened = true;
        window_.accept(seq);
        claims_.insert_or_assign(seq, claim);
        if (claims_.size() > kMaxClaims) claims_.erase(claims_.begin());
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
                on_receive(event.peer, event.channelID,
                           {event.packet->data, event.packet->dataLength});
                enet_packet_destroy(event.packet);
                break;
            case ENET_EVENT_TYPE_NONE:
                break;
        }
    }

    // Whether a failure to open what `peer` sent may be written.
    std::function<bool()> failure_line(const ENetPeer& peer) {
        return [this, from = address_of(peer.address)] {
            return peer_line(*app_, from, false, LOG_TARGET);
        };
    }

    void on_connect(ENetPeer* peer) {
        say(peer->address, Level::Info, "control: client connected");
        peer->mtu = std::min(peer->mtu, kMtu);
        PeerSlot& s = slot_of(peer);
        s.connected_at = Clock::now();
        s.handshake_since.reset();
    }

    // A connection ends only as ENet times it out: a client's DISCONNECT,
    // which anyone can forge, reaches ENet as a PING. The streams end by
    // their own rule, once the client's pings stop.
    void on_disconnect(ENetPeer* peer) {
        say(peer->address, Level::Info, "control: client disconnected");
        forget(peer);
    }

    // The slot's state and its numbers not yet delivered go; the pads go
    // with the current connection only.
    void forget(ENetPeer* peer) {
        const std::size_t index = index_of(peer);
        std::erase_if(claims_, [index](const auto& held) { return held.second.slot == index; });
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
            if (drop_if_half_open(peer, now)) continue;
            if (peer->state != ENET_PEER_STATE_CONNECTED) continue;
            const PeerSlot& s = slot_of(peer);
            if (s.opened || now - s.connected_at < options_.seal_deadline) continue;
            say(peer->address, Level::Info, "control: client dropped, nothing it sent opened");
            enet_peer_disconnect_now(peer, 0);
            forget(peer);
        }
    }

    // A slot still mid-handshake at the deadline goes back, unanswered. True
    // while the slot is mid-handshake.
    bool drop_if_half_open(ENetPeer* peer, Clock::time_point now) {
        if (!in_handshake(peer->state)) return false;
        PeerSlot& s = slot_of(peer);
        if (!s.handshake_since) {
            s.handshake_since = now;
            return true;
        }
        if (now - *s.handshake_since < kHandshakeDeadline) return true;
        say(peer->address, Level::Info, "control: half-open connection dropped");
        enet_peer_reset(peer);
        forget(peer);
        return true;
    }

    // Only a message the filter let on, delivered by the command that took
    // its number, acts; it makes its connection the current one.
    void on_receive(ENetPeer* peer, std::uint8_t channel, std::span<const std::uint8_t> packet) {
        if (!terms_ || !wrapper_well_formed(packet)) return;
        const auto held = claims_.find(wrapper_sequence(packet));
        if (held == claims_.end() || held->second.slot != index_of(peer) ||
            held->second.connect_id != peer->connectID || held->second.channel != channel) {
            return;
        }
        claims_.erase(held);
        PeerSlot& s = slot_of(peer);
        const auto plain = s.cipher.open(packet, terms_->key, failure_line(*peer));
        if (!plain) return;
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
    std::map<std::uint32_t, Claim> claims_;
    DoublingCount refused_;
    DoublingCount no_slot_;
    DoublingCount taken_back_;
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
