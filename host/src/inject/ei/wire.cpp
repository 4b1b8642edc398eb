/*
 * Turns requests into bytes and received bytes back into events, both driven by the signature
 * strings in the interface specs. The encoder measures and checks a request before it appends the
 * header and arguments. The decoder is fed by append and add_fd, and next then cuts one message at
 * a time from the front of the buffer. Bytes and descriptors wait in separate queues, which meet
 * again when a signature asks for a descriptor.
 */
#include "inject/ei/wire.hpp"

#include <cstring>

namespace strevalix_host::inject::ei {
namespace {

// memcpy writes the value in host byte order and needs no alignment in the byte vector; get32 and
// get64 read it back the same way.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint8_t b[8];
    std::memcpy(b, &v, 8);
    out.insert(out.end(), b, b + 8);
}

std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Rounds up to the next multiple of 4: 5 becomes 8, while 0 and 8 stay as they are.
constexpr std::size_t padded(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// The wire size of one argument code (strings and descriptors vary).
constexpr std::size_t fixed_size(char code) {
    // A descriptor ('h') falls to the default because it takes up no bytes in the message; a
    // string's size has to be worked out from its text.
    switch (code) {
        case 'u':
        case 'i':
        case 'f':
            return 4;
        case 't':
        case 'n':
            return 8;
        default:
            return 0;
    }
}

}  // namespace

Result<> encode_request(std::vector<std::uint8_t>& out, std::uint64_t object, Interface iface,
                        std::uint32_t opcode, std::span<const Value> args) {
    const auto& spec = interface_spec(iface);
    if (opcode >= spec.requests.size()) {
        return errf("{} has no request {}", spec.name, opcode);
    }
    const auto& msg = spec.requests[opcode];
    if (msg.signature.size() != args.size()) {
        return errf("{}.{} takes {} arguments, not {}", spec.name, msg.name, msg.signature.size(),
                    args.size());
    }
    // This pass only checks and adds up sizes, and the writing starts after the last check, so a
    // refused request leaves out untouched.
    std::size_t length = kHeaderSize;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].code != msg.signature[i]) {
            return errf("{}.{} argument {} has the wrong type", spec.name, msg.name, i);
        }
        // A string costs a length word plus its text and terminator, padded: "abcd" takes 4 +
        // padded(5) = 12 bytes.
        length +=
            args[i].code == 's' ? 4 + padded(args[i].text.size() + 1) : fixed_size(args[i].code);
    }
    // The sum is kept in size_t and bounded here, so the narrowing casts to 32 bits below lose
    // nothing.
    if (length > kMaxMessageSize) return errf("{}.{} is too long", spec.name, msg.name);
    put64(out, object);
    put32(out, static_cast<std::uint32_t>(length));
    put32(out, opcode);
    for (const auto& a : args) {
        switch (a.code) {
            case 'u':
            case 'i':
                put32(out, static_cast<std::uint32_t>(a.bits));
                break;
            // The float's bit pattern is sent, not its value converted to an integer.
            case 'f': {
                std::uint32_t bits;
                std::memcpy(&bits, &a.real, 4);
                put32(out, bits);
                break;
            }
            case 't':
            case 'n':
                put64(out, a.bits);
                break;
            case 's': {
                // The length on the wire counts the terminator but not the padding.
                put32(out, static_cast<std::uint32_t>(a.text.size() + 1));
                out.insert(out.end(), a.text.begin(), a.text.end());
                // Adds the terminator and the padding together as zeros. For "abcd" that is 8 - 4
                // = 4 zeros, one to end the string and three to fill the word.
                out.resize(out.size() + padded(a.text.size() + 1) - a.text.size(), 0);
                break;
            }
            default:
                break;
        }
    }
    return {};
}

void Decoder::append(std::span<const std::uint8_t> bytes) {
    // Bytes before start_ are already decoded. A fully used buffer is simply emptied; otherwise
    // the rest is moved to the front only after more than kMaxMessageSize used bytes have piled
    // up, which spares a move for each small message.
    if (start_ > 0 && start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
    } else if (start_ > kMaxMessageSize) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<> Decoder::add_fd(UniqueFd fd) {
    if (fds_.size() >= kMaxPendingFds) return err("too many file descriptors from the server");
    fds_.push_back(std::move(fd));
    return {};
}

// Parses the message at start_ without consuming it until everything has been checked. On an error
// start_ stays put, so another call would meet the same message again.
Result<std::optional<Message>> Decoder::next(const ObjectLookup& lookup) {
    const std::size_t avail = buffered();
    if (avail < kHeaderSize) return std::optional<Message>{};
    const std::uint8_t* p = buf_.data() + start_;
    const std::uint64_t object = get64(p);
    const std::uint32_t length = get32(p + 8);
    const std::uint32_t opcode = get32(p + 12);
    // Checked before waiting for the body: a bad length such as 18 or 5000 fails at once instead
    // of holding the stream up for bytes that may not come.
    if (length < kHeaderSize || length > kMaxMessageSize || length % 4 != 0) {
        return errf("message length {} out of range", length);
    }
    // No descriptor has been taken yet, so an incomplete message can be tried again from the start
    // after the next append.
    if (avail < length) return std::optional<Message>{};

    const auto iface = lookup(object);
    if (!iface) return errf("event for unknown object {}", object);
    const auto& spec = interface_spec(*iface);
    if (opcode >= spec.events.size()) return errf("unknown {} event {}", spec.name, opcode);
    const auto& sig = spec.events[opcode].signature;

    Message m;
    m.object = object;
    m.iface = *iface;
    m.opcode = opcode;
    m.argc = sig.size();
    std::size_t pos = kHeaderSize;
    for (std::size_t i = 0; i < sig.size(); ++i) {
        Arg& a = m.args[i];
        const char code = sig[i];
        if (code == 'h') {
            // Descriptors carry no object or message number. They are matched by order alone, the
            // oldest one going to the first 'h' that is decoded.
            if (fds_.empty()) {
                return errf("{}.{} arrived without its file descriptor", spec.name,
                            spec.events[opcode].name);
            }
            a.fd = std::move(fds_.front());
            fds_.pop_front();
            continue;
        }
        const std::size_t size = code == 's' ? 4 : fixed_size(code);
        // pos starts at the header size and moves on only after a check, so it never passes length
        // and this subtraction cannot wrap.
        if (length - pos < size) {
            return errf("{}.{} is shorter than its arguments", spec.name, spec.events[opcode].name);
        }
        switch (code) {
            case 'u':
            case 'i':
                a.bits = get32(p + pos);
                break;
            case 'f': {
                const std::uint32_t bits = get32(p + pos);
                std::memcpy(&a.real, &bits, 4);
                break;
            }
            case 't':
            case 'n':
                a.bits = get64(p + pos);
                break;
            case 's': {
                const std::uint32_t n = get32(p + pos);
                if (n == 0) break;  // a null string
                const std::size_t room = length - pos - 4;
                // Both the text and its padding must fit. With length 24 and pos 16 the room is 4,
                // so n = 4 passes and n = 5, padded to 8, fails. Testing n first also covers a
                // value so large that padded(n) would wrap.
                if (n > room || padded(n) > room) {
                    return errf("a string of {}.{} runs past its message", spec.name,
                                spec.events[opcode].name);
                }
                const char* s = reinterpret_cast<const char*>(p + pos + 4);
                if (s[n - 1] != '\0') {
                    return errf("a string of {}.{} is not terminated", spec.name,
                                spec.events[opcode].name);
                }
                // Copies the text without its terminator, so the message does not point into buf_,
                // which a later append may move.
                a.text.assign(s, n - 1);
                // Skips the text and its padding; the length word in front is added after the
                // switch.
                pos += padded(n);
                break;
            }
            default:
                break;
        }
        pos += size;
    }
    if (pos != length) {
        return errf("{}.{} has {} bytes after its arguments", spec.name, spec.events[opcode].name,
                    length - pos);
    }
    start_ += length;
    return std::optional<Message>{std::move(m)};
}

}  // namespace strevalix_host::inject::ei
