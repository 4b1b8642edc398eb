// The EI wire format: a 16-byte header (object id u64, message length u32
// counting the header, opcode u32, in host byte order) followed by the
// arguments, each a multiple of 4 bytes; file descriptors travel beside the
// bytes as SCM_RIGHTS. Encoding and decoding both follow the signatures of
// protocol.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "inject/ei/protocol.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::inject::ei {

inline constexpr std::size_t kHeaderSize = 16;
// No message this client accepts is longer; a longer length is malformed.
inline constexpr std::uint32_t kMaxMessageSize = 4096;
// At most this many received descriptors wait for their messages.
inline constexpr std::size_t kMaxPendingFds = 16;
// The most arguments any message has.
inline constexpr std::size_t kMaxArgs = 5;

// One request argument, tagged with its signature code.
struct Value {
    char code = 'u';
    std::uint64_t bits = 0;
    float real = 0;
    std::string_view text;

    static Value u32(std::uint32_t v) { return {'u', v, 0, {}}; }
    static Value i32(std::int32_t v) { return {'i', static_cast<std::uint32_t>(v), 0, {}}; }
    static Value u64(std::uint64_t v) { return {'t', v, 0, {}}; }
    static Value f32(float v) { return {'f', 0, v, {}}; }
    static Value str(std::string_view v) { return {'s', 0, 0, v}; }
    static Value new_id(std::uint64_t v) { return {'n', v, 0, {}}; }
};

// Appends one request to OUT. The values must match the request's signature
// exactly (a mismatch is a programming error and returns an error without
// writing anything).
[[nodiscard]] Result<> encode_request(std::vector<std::uint8_t>& out, std::uint64_t object,
                                      Interface iface, std::uint32_t opcode,
                                      std::span<const Value> args);

// One decoded argument: integers in `bits` (u32 and i32 in the low 32 bits),
// floats in `real`, strings in `text` (a null string is empty), descriptors
// in `fd`.
struct Arg {
    std::uint64_t bits = 0;
    float real = 0;
    std::string text;
    UniqueFd fd;

    std::uint32_t u32() const { return static_cast<std::uint32_t>(bits); }
    std::int32_t i32() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)); }
};

struct Message {
    std::uint64_t object = 0;
    Interface iface = Interface::Handshake;
    std::uint32_t opcode = 0;
    std::size_t argc = 0;
    std::array<Arg, kMaxArgs> args;

    const MessageSpec& spec() const { return interface_spec(iface).events[opcode]; }
};

// Which interface an object id has, if the client knows the object.
using ObjectLookup = std::function<std::optional<Interface>(std::uint64_t)>;

// Splits the bytes and descriptors received from the server into events.
// Malformed input (a length below the header or above kMaxMessageSize, an
// unknown object or opcode, a string running past its message, a missing
// descriptor, bytes left over after the last argument) is an error; nothing
// is allocated from a length before it is checked.
class Decoder {
  public:
    void append(std::span<const std::uint8_t> bytes);
    // Fails when more than kMaxPendingFds descriptors would wait.
    [[nodiscard]] Result<> add_fd(UniqueFd fd);

    // The next complete event; nothing while its bytes have not all arrived.
    [[nodiscard]] Result<std::optional<Message>> next(const ObjectLookup& lookup);

    std::size_t buffered() const { return buf_.size() - start_; }
    std::size_t pending_fds() const { return fds_.size(); }

  private:
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0;
    std::deque<UniqueFd> fds_;
};

}  // namespace strevalix_host::inject::ei
