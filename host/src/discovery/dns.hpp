// A small, strict DNS message codec for mDNS / DNS-SD. It parses network
// input: every count, length and compression pointer is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace strevalix_host::dns {

enum Type : std::uint16_t {
    kA = 1,
    kPtr = 12,
    kTxt = 16,
    kAaaa = 28,
    kSrv = 33,
    kNsec = 47,
    kAny = 255,
};

inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::size_t kMaxMessage = 9000;  // largest mDNS message

// A domain name as its labels ("a.local." = {"a", "local"}). Labels are raw
// bytes (an instance label may hold dots and spaces).
using Name = std::vector<std::string>;

// Splits a dotted name; a trailing dot is optional. Labels cannot hold dots here.
Name name_from_dotted(std::string_view dotted);
std::string name_to_dotted(const Name& name);
// ASCII case-insensitive equality, as DNS compares names.
bool names_equal(const Name& a, const Name& b);

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;
    bool unicast_response = false;  // the top bit of the class (QU)
};

struct Srv {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    Name target;
};

struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;
    bool cache_flush = false;  // the top bit of the class
    std::uint32_t ttl = 0;
    // Decoded data for the types the responder uses; `raw` for the rest.
    Name ptr;                        // kPtr
    Srv srv;                         // kSrv
    std::vector<std::string> txt;    // kTxt: each string at most 255 bytes
    std::vector<std::uint8_t> addr;  // kA (4 bytes) / kAaaa (16 bytes)
    std::vector<std::uint8_t> raw;   // other types
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & 0x8000) != 0; }
};

// Refuses truncated or oversized input, label or name length violations,
// forward or looping compression pointers, counts larger than the message
// can hold and record data that does not match its type.
Result<Message> parse(std::span<const std::uint8_t> bytes);

// Writes a message, compressing names (in questions, owner names and the
// PTR and SRV data) against those written before them. Fails when a name or a TXT
// string is too long or the message exceeds kMaxMessage.
Result<std::vector<std::uint8_t>> serialize(const Message& m);

}  // namespace strevalix_host::dns
