// One EI connection at the byte level: the non-blocking socket, the objects
// both sides have created (by id, with their interface), the decoder of
// incoming events and the buffer of outgoing requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "inject/ei/protocol.hpp"
#include "inject/ei/wire.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::inject::ei {

// The most objects a connection keeps; a server creating more is refused.
inline constexpr std::size_t kMaxObjects = 1024;
// Requests not yet written beyond this are refused instead of queued.
inline constexpr std::size_t kMaxPendingOutput = 1 << 20;

class Connection {
  public:
    // Takes the connected socket and makes it non-blocking; the handshake
    // object (id 0) exists from the start.
    static Result<Connection> create(UniqueFd socket);

    int fd() const { return socket_.get(); }

    enum class ReadStatus { Data, WouldBlock, Eof };
    // One receive of bytes and descriptors. A truncated set of descriptors
    // is an error (they are closed).
    [[nodiscard]] Result<ReadStatus> read();
    // The next complete event of what has been read.
    [[nodiscard]] Result<std::optional<Message>> next_message();

    // Queues one request; flush() writes it.
    [[nodiscard]] Result<> request(std::uint64_t object, Interface iface, std::uint32_t opcode,
                                   std::initializer_list<Value> args);
    // Writes as much of the queued requests as the socket takes.
    [[nodiscard]] Result<> flush();
    bool output_pending() const { return out_.size() > out_start_; }
    // More is unsent than kMaxPendingOutput: requests are being refused.
    bool output_full() const { return out_.size() - out_start_ > kMaxPendingOutput; }

    // Object ids: the client's own count up from 1.
    std::uint64_t allocate_id() { return next_id_++; }
    [[nodiscard]] Result<> add_object(std::uint64_t id, Interface iface);
    void remove_object(std::uint64_t id) { objects_.erase(id); }
    std::optional<Interface> find(std::uint64_t id) const;

  private:
    explicit Connection(UniqueFd socket);

    UniqueFd socket_;
    Decoder decoder_;
    std::unordered_map<std::uint64_t, Interface> objects_;
    std::vector<std::uint8_t> out_;
    std::size_t out_start_ = 0;
    std::uint64_t next_id_ = 1;
};

}  // namespace strevalix_host::inject::ei
