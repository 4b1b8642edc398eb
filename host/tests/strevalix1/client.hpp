// A native test client on the core library's QUIC client side and messages:
// pairs with a PIN, asks for a session, negotiates, punches the data plane
// and receives frames.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "strevalix/framing.hpp"
#include "strevalix/messages.hpp"
#include "strevalix/pake.hpp"
#include "strevalix/quic.hpp"
#include "strevalix/session.hpp"
#include "strevalix/transport.hpp"
#include "test_certs.hpp"
#include "util/runtime.hpp"

namespace sxtest {

namespace asio = boost::asio;
namespace sx = strevalix;
using ConnPtr = std::shared_ptr<sx::quic::Connection>;

inline sx::pake::Fingerprint fp_bytes(const std::string& hex) {
    sx::pake::Fingerprint out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

struct PairOutcome {
    bool got_result = false;
    bool paired = false;
    std::string close_reason;
};

class NativeClient {
  public:
    NativeClient(std::uint16_t port, std::string host_fp)
        : rt_({"test-client", 1, "test-client-blk", 1}),
          port_(port),
          host_fp_(std::move(host_fp)) {}

    ConnPtr connect(const std::optional<TestIdentity>& id) {
        return rt_.block_on([&]() -> asio::awaitable<ConnPtr> {
            sx::quic::ClientOptions o;
            o.pinned_fingerprint = host_fp_;
            o.transport = transport;
            if (id) {
                o.cert_pem = id->cert_pem;
                o.key_pem = id->key_pem;
            }
            auto c = co_await sx::quic::async_connect(rt_.executor(),
                                                      {asio::ip::make_address("127.0.0.1"), port_},
                                                      o, asio::use_awaitable);
            co_return c ? *c : nullptr;
        }());
    }

    // Runs a pairing attempt; `proof` may rewrite the PairProof body.
    PairOutcome pair(const TestIdentity& id, const std::string& pin,
                     std::function<void(std::vector<std::uint8_t>&)> proof = {}) {
        auto conn = connect(id);
        if (!conn) return {};
        return rt_.block_on([&]() -> asio::awaitable<PairOutcome> {
            PairOutcome out;
            auto stream = co_await conn->async_open_bi(asio::use_awaitable);
            if (!stream) co_return out;
            auto pake = sx::pake::start(true, pin, fp_bytes(id.fingerprint), fp_bytes(host_fp_));
            if (!pake) co_return out;
            sx::PairRequest req{"test device", {pake->message().begin(), pake->message().end()}};
            auto body = req.encode();
            if (!body || !co_await sx::write_msg(*stream, std::span<const std::uint8_t>(*body))) {
                co_return out;
            }
            auto challenge_body = co_await sx::read_msg(*stream);
            if (!challenge_body) {
                out.close_reason = co_await conn->async_wait_closed(asio::use_awaitable);
                co_return out;
            }
            auto challenge = sx::PairChallenge::decode(*challenge_body);
            if (!challenge) co_return out;
            auto conf = std::move(*pake).finish(challenge->spake2);
            if (!conf) co_return out;
            std::vector<std::uint8_t> proof_body;
            const auto p = sx::PairProof{conf->client}.encode();
            proof_body.assign(p.begin(), p.end());
            if (proof) proof(proof_body);
            (void)co_await sx::write_msg(*stream, std::span<const std::uint8_t>(proof_body));
            auto result_body = co_await sx::read_msg(*stream);
            if (result_body) {
                if (auto r = sx::PairResult::decode(*result_body)) {
                    out.got_result = true;
                    out.paired = r->paired;
                }
            }
            conn->close(0, "bye");
            co_return out;
        }());
    }

    // Opens the control stream and sends a Hello; returns the Welcome, or
    // nothing when the host drops the connection (a refusal).
    std::optional<sx::Welcome> hello(const ConnPtr& conn, const sx::Hello& h,
                                     sx::quic::Stream& stream) {
        return rt_.block_on([&]() -> asio::awaitable<std::optional<sx::Welcome>> {
            auto s = co_await conn->async_open_bi(asio::use_awaitable);
            if (!s) co_return std::nullopt;
            stream = std::move(*s);
            auto body = h.encode();
            if (!body) co_return std::nullopt;
            if (!co_await sx::write_msg(stream, std::span<const std::uint8_t>(*body))) {
                co_return std::nullopt;
            }
            auto w = co_await sx::read_msg(stream);
            if (!w) co_return std::nullopt;
            auto welcome = sx::Welcome::decode(*w);
            if (!welcome) co_return std::nullopt;
            co_return *welcome;
        }());
    }

    // Opens the control stream and writes `bytes` as they are, unframed.
    bool open_and_write(const ConnPtr& conn, sx::quic::Stream& stream,
                        std::vector<std::uint8_t> bytes) {
        return rt_.block_on([&]() -> asio::awaitable<bool> {
            auto s = co_await conn->async_open_bi(asio::use_awaitable);
            if (!s) co_return false;
            stream = std::move(*s);
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes),
                                                      asio::as_tuple(asio::use_awaitable));
            co_return !ec && n == bytes.size();
        }());
    }

    bool start(sx::quic::Stream& stream, std::uint16_t udp_port) {
        return rt_.block_on([&]() -> asio::awaitable<bool> {
            const auto body = sx::Start{udp_port}.encode();
            auto r = co_await sx::write_msg(stream, std::span<const std::uint8_t>(body));
            co_return r.has_value();
        }());
    }

    // One framed message on an open stream.
    bool write_msg(sx::quic::Stream& stream, std::span<const std::uint8_t> body) {
        return rt_.block_on([&]() -> asio::awaitable<bool> {
            auto r = co_await sx::write_msg(stream, body);
            co_return r.has_value();
        }());
    }
    // Bytes as they are (for example part of a framed message).
    bool write_raw(sx::quic::Stream& stream, std::span<const std::uint8_t> bytes) {
        return rt_.block_on([&]() -> asio::awaitable<bool> {
            auto [ec, n] =
                co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                           asio::as_tuple(asio::use_awaitable));
            co_return !ec && n == bytes.size();
        }());
    }
    // Exactly `n` bytes off the stream; empty when it ends first.
    std::vector<std::uint8_t> read_raw(sx::quic::Stream& stream, std::size_t n) {
        return rt_.block_on([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            std::vector<std::uint8_t> b(n);
            auto [ec, got] = co_await asio::async_read(stream, asio::buffer(b),
                                                       asio::as_tuple(asio::use_awaitable));
            if (ec || got != n) b.clear();
            co_return b;
        }());
    }
    std::optional<std::vector<std::uint8_t>> read_msg(sx::quic::Stream& stream) {
        using Out = std::optional<std::vector<std::uint8_t>>;
        return rt_.block_on([&]() -> asio::awaitable<Out> {
            auto b = co_await sx::read_msg(stream);
            if (!b) co_return std::nullopt;
            co_return Out(std::move(*b));
        }());
    }

    // The next datagram from the host, or nothing once the connection is gone.
    std::optional<std::vector<std::uint8_t>> read_datagram(const ConnPtr& conn) {
        using Out = std::optional<std::vector<std::uint8_t>>;
        return rt_.block_on([&]() -> asio::awaitable<Out> {
            auto d = co_await conn->async_read_datagram(asio::use_awaitable);
            if (!d) co_return std::nullopt;
            co_return Out(std::move(*d));
        }());
    }

    std::string wait_closed(const ConnPtr& conn) {
        return rt_.block_on([&]() -> asio::awaitable<std::string> {
            co_return co_await conn->async_wait_closed(asio::use_awaitable);
        }());
    }

    // The transport settings of the next connections (default: the endpoint's).
    std::shared_ptr<const sx::quic::TransportConfig> transport;

  private:
    strevalix_host::Runtime rt_;
    std::uint16_t port_;
    std::string host_fp_;
};

// The client's end of the data plane: a UDP socket on the loopback address.
class MediaReceiver {
  public:
    MediaReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Room for a burst of frames while a loaded machine keeps the test
        // from reading (the default buffer holds about one 64 KiB frame).
        int big = 8 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
            (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~MediaReceiver() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

    // Connects to the host's media port and sends the hole punch with the
    // proof that this end holds the Welcome's key.
    void punch(const sx::Welcome& w) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(w.udp_port);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const auto d = sx::proven_punch(w.key, w.udp_port);
        ::send(fd_, d.data(), d.size(), 0);
    }

    // The client's media session of the Welcome on this socket (after the
    // punch); the session owns the socket from now on.
    std::unique_ptr<sx::Session> session(const sx::Welcome& w) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        auto s = sx::Session::create(w.to_config(sx::Role::Client),
                                     std::make_unique<sx::UdpTransport>(fd_));
        fd_ = -1;
        return s ? std::move(*s) : nullptr;
    }

    // Receives frames until `count` arrived or `limit` passed.
    std::vector<sx::ReassembledFrame> receive(const sx::Welcome& w, std::size_t count,
                                              std::chrono::seconds limit) {
        auto media = session(w);
        std::vector<sx::ReassembledFrame> frames;
        if (!media) return frames;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
            auto f = media->poll_frame();
            if (f) {
                frames.push_back(std::move(*f));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return frames;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace sxtest
