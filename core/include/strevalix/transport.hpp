// Datagram transports of the media plane.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "strevalix/error.hpp"

namespace strevalix {

using Datagram = std::span<const std::uint8_t>;

class Transport {
  public:
    virtual ~Transport() = default;

    // Whether the datagram was sent (a transient network error is "not sent").
    virtual Result<bool> send(Datagram d) = 0;
    // Default: `send` for each datagram, stopping at the first error.
    virtual Result<std::size_t> send_batch(std::span<const Datagram> ds);
    // Default: like `send_batch`.
    virtual Result<std::size_t> send_gso(std::span<const Datagram> ds);
    // A datagram, or nothing available.
    virtual Result<std::optional<std::vector<std::uint8_t>>> recv() = 0;
    // Datagram i goes into buffers[i] (cut to its length), its length into
    // lengths[i]. Default: one `recv` into buffer 0.
    virtual Result<std::size_t> recv_batch(std::span<std::vector<std::uint8_t>> buffers,
                                           std::span<std::size_t> lengths);
};

// A hole punch: the magic "SXpunch1", then (from clients that know the
// session's media key) a proof that the sender holds that key, the first 16
// bytes of HMAC-SHA256(key, "strevalix punch proof" || host port as two
// big-endian bytes).
inline constexpr std::string_view kPunchMagic = "SXpunch1";
inline constexpr std::size_t kPunchProofLen = 16;
using PunchProof = std::array<std::uint8_t, kPunchProofLen>;
PunchProof punch_proof(std::span<const std::uint8_t> key, std::uint16_t host_port);
// The whole datagram a client punches with.
std::vector<std::uint8_t> proven_punch(std::span<const std::uint8_t> key, std::uint16_t host_port);

// What the host checks a punch's proof against.
struct PunchCheck {
    std::array<std::uint8_t, 16> key{};
    std::uint16_t host_port = 0;
};

// One connected, non-blocking UDP socket.
class UdpTransport : public Transport {
  public:
    // Binds to `bind_text` ("0.0.0.0:PORT"), waits up to `timeout` for a
    // hole-punch datagram beginning "SXpunch1" and connects to its source.
    // A punch carrying a valid proof (with `check`) is taken from wherever it
    // comes (the client's NAT may have moved its port); a punch without one
    // only from exactly `fallback_peer`, the address the client reported.
    // Punches with a wrong proof or from elsewhere are dropped and counted.
    // Without a punch the socket connects to the fallback address. Returns
    // the transport and whether a punch came.
    static Result<std::pair<std::unique_ptr<UdpTransport>, bool>> connect_via_punch(
        const std::string& bind_text, const std::string& fallback_peer,
        std::chrono::microseconds timeout, const std::optional<PunchCheck>& check = std::nullopt);
    // The same over a UDP socket the caller bound already (for example to
    // hold an announced port until the peer punches); takes ownership of it,
    // also on failure.
    static Result<std::pair<std::unique_ptr<UdpTransport>, bool>> connect_via_punch(
        int bound_fd, const std::string& fallback_peer, std::chrono::microseconds timeout,
        const std::optional<PunchCheck>& check = std::nullopt);

    // Takes ownership of a socket (already connected).
    explicit UdpTransport(int fd) : fd_(fd) {}
    ~UdpTransport() override;
    UdpTransport(const UdpTransport&) = delete;
    UdpTransport& operator=(const UdpTransport&) = delete;

    Result<bool> send(Datagram d) override;
    Result<std::size_t> send_batch(std::span<const Datagram> ds) override;
    Result<std::size_t> send_gso(std::span<const Datagram> ds) override;
    Result<std::optional<std::vector<std::uint8_t>>> recv() override;
    Result<std::size_t> recv_batch(std::span<std::vector<std::uint8_t>> buffers,
                                   std::span<std::size_t> lengths) override;

    int fd() const { return fd_; }

  protected:
    // One offloaded send of at most 64 datagrams, each `segment` bytes long
    // but the last (which may be shorter): the kernel gathers them from
    // where they lie into one buffer and cuts it into a datagram per
    // segment. Returns 0 or an errno.
    virtual int send_segmented(std::span<const Datagram> datagrams, std::uint16_t segment);

  private:
    int fd_;
};

// Process-wide segmentation-offload decision: 0 undecided, 1 on, 2 off.
std::uint8_t gso_state();
void set_gso_state_for_tests(std::uint8_t state);

// Transient errors count as lost datagrams, not as failures.
bool is_transient_error(int err);

// In-process transport pair with optional simulated loss.
struct LoopbackChannel {
    std::mutex mu;
    std::deque<std::vector<std::uint8_t>> queue;
    std::atomic<std::uint64_t> attempts{0};
    std::atomic<std::uint64_t> drops{0};
    std::uint32_t drop_every = 0;
};

class LoopbackTransport : public Transport {
  public:
    LoopbackTransport(std::shared_ptr<LoopbackChannel> tx, std::shared_ptr<LoopbackChannel> rx)
        : tx_(std::move(tx)), rx_(std::move(rx)) {}
    Result<bool> send(Datagram d) override;
    Result<std::optional<std::vector<std::uint8_t>>> recv() override;

    const LoopbackChannel& tx() const { return *tx_; }

  private:
    std::shared_ptr<LoopbackChannel> tx_;
    std::shared_ptr<LoopbackChannel> rx_;
};

// The first transport sends into channel A (dropping with `drop_a`) and
// receives from B; the second the other way round.
std::pair<std::unique_ptr<LoopbackTransport>, std::unique_ptr<LoopbackTransport>> loopback_pair(
    std::uint32_t drop_a, std::uint32_t drop_b);

// Media socket marking and buffers.
enum class MediaClass { Video = 0, Audio = 1 };
void set_media_qos(int fd, MediaClass cls);
void grow_socket_buffers(int fd);

}  // namespace strevalix
