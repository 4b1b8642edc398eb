// The session's datagram loop: the one reader of the client's QUIC
// datagrams. It tells input events, extended input and microphone packets
// apart, counts them and hands each to its consumer without ever waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "strevalix/datagram.hpp"
#include "strevalix/input.hpp"
#include "strevalix/quic.hpp"
#include "strevalix1/mic_service.hpp"
#include "util/channel.hpp"

namespace strevalix_host::strevalix1 {

// Bounds of the channels to the input thread. It drains both after each wait
// of at most 4 ms; a client sends input at most at a few kHz, so a few
// seconds' worth of events never fills them unless the input thread is
// stuck, and then the excess is dropped and counted instead of growing the
// host's memory.
inline constexpr std::size_t kInputQueue = 8192;
inline constexpr std::size_t kRichInputQueue = 8192;

struct DatagramSinks {
    chan::Sender<strevalix::InputEvent> input;
    chan::Sender<strevalix::RichInput> rich;
    // This session's end of the microphone service's channel (64 packets);
    // empty when the host runs without the service.
    MicSessionSender mic;
};

struct DatagramCounts {
    std::uint64_t input = 0;
    std::uint64_t mic = 0;
    std::uint64_t rich = 0;
    std::uint64_t input_dropped = 0;  // input or extended input: channel full
};

// Routes one datagram; false when a consumer of input has gone (the loop
// ends). Counts before handing on.
bool route_datagram(std::span<const std::uint8_t> datagram, const DatagramSinks& sinks,
                    DatagramCounts& counts);

// Runs until the connection stops delivering datagrams or the input thread
// has gone; then logs "client datagram stream ended" with the counts.
boost::asio::awaitable<void> datagram_loop(std::shared_ptr<strevalix::quic::Connection> conn,
                                           DatagramSinks sinks);

}  // namespace strevalix_host::strevalix1
