// The GameStream control channel: an ENet server on UDP 47999 served by one
// thread, "strevalix-control". It opens each client's sealed messages with
// the current launch session's key, plays keyboard and mouse input through
// an injector service of its own, drives up to 16 virtual Xbox pads, records
// keyframe and reference-frame requests for the video stream, and seals the
// pads' rumble back to the client.
//
// Only the launching client's address, with the launch's connect data in its
// ENet CONNECT, gets a slot; a handshake left unfinished gives its slot back
// after a deadline. When every slot is held, a new CONNECT takes the slot of
// the oldest connection that never opened a message and has had its first
// moments (its handshake and the moment after it in which a client sends
// its first message); when none has, the CONNECT is refused. The connect
// data travels in the clear in the client's CONNECT, so a device that sees
// it can copy it; it cannot take the slot of the client's connection
// before that connection's first message has opened, nor after. Every datagram for
// a connection passes a filter before ENet reads it (datagram_filter.hpp):
// ENet acts on no message that does not open under the launch key or whose
// sealed number was taken before (a window of 65,536 numbers per launch), on
// no acknowledgement of nothing the host sent, and on no DISCONNECT, so a
// stranger who forges the client's address ends nothing and costs the
// client no message. Each connection learns its client's sealing on its
// own; a connection becomes the current one (rumble target, owner of the
// pads) once one of its messages acts, and a connection that opens nothing
// within a deadline of connecting is dropped. When the launch session is
// cleared or replaced, its connections are dropped and its window
// forgotten. The streams do not follow the connections: they end when the
// client's pings stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "error.hpp"
#include "gamestream/state/app_state.hpp"
#include "inject/pads/virtual_pad.hpp"
#include "inject/service.hpp"

namespace strevalix_host::control {

inline constexpr std::uint16_t kControlPort = 47999;
inline constexpr std::size_t kMaxPeers = 4;
inline constexpr std::size_t kChannels = 48;
// Both the host's and every peer's: ENet 1.3.17 takes a connecting client's
// proposal, up to 4096.
inline constexpr std::uint32_t kMtu = 1392;
// The largest packet a peer may send, well above the largest control message
// (a few hundred bytes); a larger one is never assembled.
inline constexpr std::size_t kMaxPacketSize = 4096;
// How long a connection may take to finish ENet's handshake.
inline constexpr std::chrono::seconds kHandshakeDeadline{2};
// How long a connection keeps its slot against newer CONNECTs once its
// handshake is done, whether or not a message of it has opened: its client
// sends its first message at once.
inline constexpr std::chrono::seconds kFirstMessageMoment{2};

struct ControlOptions {
    std::uint16_t port = kControlPort;
    // The uinput node of the virtual pads.
    std::string pad_device = inject::kUinputPath;
    // How long a connection may stay without a packet that opens.
    std::chrono::steady_clock::duration seal_deadline = std::chrono::seconds(10);
    // Where keyboard and mouse events go; none starts the injector service.
    std::optional<inject::InputSender> input;
    // The route of the stream being played, asked for each keyboard and
    // mouse event; unset: events go without a route.
    std::function<std::shared_ptr<const inject::InputRoute>()> input_route;
};

// The running control thread. It runs until asked to stop; dropping the
// handle leaves it running.
class ControlThread {
  public:
    ControlThread(std::stop_source stop, std::shared_future<void> ended)
        : stop_(std::move(stop)), ended_(std::move(ended)) {}

    void request_stop() { stop_.request_stop(); }
    // True once the thread has ended, waiting at most TIMEOUT.
    bool wait_for(std::chrono::milliseconds timeout) const {
        return ended_.wait_for(timeout) == std::future_status::ready;
    }

  private:
    std::stop_source stop_;
    std::shared_future<void> ended_;
};

// Binds the port, creates the ENet host and starts the thread.
Result<ControlThread> spawn(std::shared_ptr<AppState> app);
Result<ControlThread> spawn(std::shared_ptr<AppState> app, ControlOptions options);

}  // namespace strevalix_host::control
