// The microphone service: one host-wide thread, "strevalix1-mic", that
// plays the clients' microphones into a virtual PipeWire source. The
// source opens with the first packet and stays for the host's lifetime;
// each client session has its own Opus decoder, so the packets of two
// clients talking at once never share decoder state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio/virtual_mic.hpp"
#include "error.hpp"
#include "util/channel.hpp"

namespace strevalix_host::strevalix1 {

// The identity of one client session on the service's channel. Its decoder
// goes once the session's sender and every packet it queued are gone.
struct MicClient {
    std::uint64_t id = 0;
};

// One Opus packet of a client's microphone (the bytes after a 0xCB
// datagram's 13-byte header).
struct MicPacket {
    std::shared_ptr<const MicClient> client;
    std::vector<std::uint8_t> opus;
};

inline constexpr std::size_t kMicQueue = 64;

// A session's sending end: tags its packets with the session's identity
// and never waits (a full queue drops the packet).
class MicSessionSender {
  public:
    MicSessionSender() = default;
    MicSessionSender(chan::Sender<MicPacket> tx, std::shared_ptr<const MicClient> client)
        : tx_(std::move(tx)), client_(std::move(client)) {}

    // False when the packet was dropped (queue full or service gone).
    bool try_send(std::span<const std::uint8_t> opus) const;

  private:
    chan::Sender<MicPacket> tx_;
    std::shared_ptr<const MicClient> client_;
};

// The accept loop's end of the channel; the service ends once it and every
// session's sender are gone.
class MicInput {
  public:
    MicInput() = default;
    explicit MicInput(chan::Sender<MicPacket> tx) : tx_(std::move(tx)) {}

    // A sender for one new client session.
    MicSessionSender for_session() const;

  private:
    chan::Sender<MicPacket> tx_;
};

// What the service calls; tests replace them.
struct MicOps {
    // Opens the virtual source (stereo, 48 kHz).
    std::function<Result<std::unique_ptr<audio::VirtualMic>>()> open;
    std::function<std::chrono::steady_clock::time_point()> now;

    static MicOps platform();
};

// The thread body.
void mic_service_thread(chan::Receiver<MicPacket> packets, MicOps ops);

class MicService {
  public:
    // Creates the channel (64 packets), starts the detached thread and
    // returns the sending end.
    static Result<MicInput> start(MicOps ops = MicOps::platform());
};

}  // namespace strevalix_host::strevalix1
