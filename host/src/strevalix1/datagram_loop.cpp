/*
 * Reads datagrams one at a time and sorts each by its decoded kind into one of three channels,
 * none of which can make the loop wait. The counters live in the coroutine and are logged once,
 * when it ends. Input and extended input decide whether the loop goes on; microphone audio does
 * not.
 */
#include "strevalix1/datagram_loop.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "strevalix/log.hpp"
#include "strevalix1/log_target.hpp"

namespace strevalix_host::strevalix1 {

namespace {

namespace asio = boost::asio;
namespace sx = strevalix;
using strevalix::log::kv;

// A full channel drops (and counts); a closed one ends the loop.
template <class T>
bool offer(const chan::Sender<T>& to, T value, DatagramCounts& counts) {
    // With 10 input events of which 3 meet a full channel, input ends at 10 and input_dropped at
    // 3, since the caller has already counted them.
    switch (to.try_send(std::move(value))) {
        case chan::SendStatus::closed:
            return false;
        case chan::SendStatus::full:
            ++counts.input_dropped;
            return true;
        default:
            return true;
    }
}

}  // namespace

bool route_datagram(std::span<const std::uint8_t> datagram, const DatagramSinks& sinks,
                    DatagramCounts& counts) {
    auto kind = sx::classify_host_datagram(datagram);
    // A datagram that cannot be classified is skipped without being counted, so a malformed one
    // does not end the session's input.
    if (!kind) return true;
    if (const auto* mic = std::get_if<sx::MicAudio>(&*kind)) {
        ++counts.mic;
        (void)sinks.mic.try_send(mic->opus);
        return true;
    }
    if (auto* rich = std::get_if<sx::RichInput>(&*kind)) {
        ++counts.rich;
        return offer(sinks.rich, std::move(*rich), counts);
    }
    ++counts.input;
    return offer(sinks.input, std::get<sx::InputEvent>(*kind), counts);
}

asio::awaitable<void> datagram_loop(std::shared_ptr<sx::quic::Connection> conn,
                                    DatagramSinks sinks) {
    DatagramCounts counts;
    while (true) {
        // A consumer that has gone is noticed only when the next datagram meant for it arrives,
        // because try_send is the only check.
        auto d = co_await conn->async_read_datagram(asio::use_awaitable);
        if (!d) break;
        if (!route_datagram(*d, sinks, counts)) break;
    }
    SX_INFO(kTarget, "client datagram stream ended", kv("input", counts.input),
            kv("mic", counts.mic), kv("rich", counts.rich),
            kv("input_dropped", counts.input_dropped));
}

}  // namespace strevalix_host::strevalix1
