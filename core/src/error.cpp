/*
 * Turns errors into text and compares them. Each type has a readable to_string and a debug_string
 * that names the kind and quotes its fields. StrevalixError wraps the other two: for the Fec and
 * Io kinds it passes formatting and comparison on to the FecError or IoError in its payload. kind_
 * alone selects the branch, so it must agree with what the payload holds.
 */
#include "strevalix/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace strevalix {

std::string FecError::to_string() const {
    switch (kind_) {
        case Kind::Config:
            return fmt::format("invalid shard configuration: {}", message_);
        case Kind::TooFewShards:
            return fmt::format("too few shards to reconstruct (have {}, need {})", have_, need_);
        case Kind::Backend:
            return fmt::format("backend error: {}", message_);
    }
    // Reached only if kind_ holds none of the values above. Without a default label, compilers can
    // warn when a new kind has no case.
    return {};
}

std::string FecError::debug_string() const {
    switch (kind_) {
        case Kind::Config:
            return fmt::format("Config(\"{}\")", message_);
        case Kind::TooFewShards:
            // Doubled braces are fmt's escape for literal ones: 3 of 4 shards gives "TooFewShards
            // { have: 3, need: 4 }".
            return fmt::format("TooFewShards {{ have: {}, need: {} }}", have_, need_);
        case Kind::Backend:
            return fmt::format("Backend(\"{}\")", message_);
    }
    return {};
}

bool FecError::operator==(const FecError& o) const {
    // Messages are compared by content, not by address. strcmp needs real strings, so message_
    // must not be null even for TooFewShards.
    return kind_ == o.kind_ && have_ == o.have_ && need_ == o.need_ &&
           std::strcmp(message_, o.message_) == 0;
}

IoError IoError::last_os_error() {
    // errno has to be read before another library call can overwrite it, so call this directly
    // after the failure.
    return from_errno(errno);
}

std::string IoError::to_string() const {
    // An errno_ of 0 marks an error that was made from text.
    if (errno_ == 0) return text_;
    char buf[256];
    // This is the GNU strerror_r, which returns the text and may leave buf untouched, so the
    // returned pointer must be used.
    const char* text = strerror_r(errno_, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errno_);
}

std::string IoError::debug_string() const {
    if (errno_ == 0) return fmt::format("Custom(\"{}\")", text_);
    return fmt::format("Os {{ code: {}, message: \"{}\" }}", errno_, to_string());
}

const char* StrevalixError::message() const {
    // Only these two kinds carry a plain string; std::get would throw for another payload type.
    if (kind_ == Kind::InvalidArg || kind_ == Kind::Unsupported) {
        return std::get<const char*>(payload_);
    }
    return "";
}

std::string StrevalixError::source_string() const {
    if (const auto* f = fec()) return f->to_string();
    if (const auto* e = io_error()) return e->to_string();
    // Kinds without an underlying error give an empty string.
    return {};
}

std::string StrevalixError::to_string() const {
    switch (kind_) {
        case Kind::InvalidArg:
            return fmt::format("invalid argument: {}", message());
        case Kind::Fec:
            return fmt::format("fec error: {}", fec()->to_string());
        case Kind::Crypto:
            return "crypto seal/open failed";
        case Kind::BadPacket:
            return "malformed packet";
        case Kind::NoFrame:
            return "no complete frame available yet";
        case Kind::Unsupported:
            return fmt::format("unsupported: {}", message());
        case Kind::Io:
            return fmt::format("io error: {}", io_error()->to_string());
        case Kind::Timeout:
            return "timed out";
        case Kind::Closed:
            return "session closed";
    }
    return {};
}

std::string StrevalixError::debug_string() const {
    switch (kind_) {
        case Kind::InvalidArg:
            return fmt::format("InvalidArg(\"{}\")", message());
        case Kind::Fec:
            return fmt::format("Fec({})", fec()->debug_string());
        case Kind::Crypto:
            return "Crypto";
        case Kind::BadPacket:
            return "BadPacket";
        case Kind::NoFrame:
            return "NoFrame";
        case Kind::Unsupported:
            return fmt::format("Unsupported(\"{}\")", message());
        case Kind::Io:
            return fmt::format("Io({})", io_error()->debug_string());
        case Kind::Timeout:
            return "Timeout";
        case Kind::Closed:
            return "Closed";
    }
    return {};
}

bool StrevalixError::operator==(const StrevalixError& o) const {
    // With equal kinds, the cases below can dereference the payloads of both sides.
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::InvalidArg:
        case Kind::Unsupported:
            return std::strcmp(message(), o.message()) == 0;
        case Kind::Fec:
            return *fec() == *o.fec();
        case Kind::Io:
            return *io_error() == *o.io_error();
        // The remaining kinds carry no detail, so an equal kind is enough.
        default:
            return true;
    }
}

}  // namespace strevalix
