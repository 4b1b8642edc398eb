// Errors of the strevalix/1 core library.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

#include "strevalix/expected.hpp"

namespace strevalix {

// Errors of the erasure-coding layer.
class [[nodiscard]] FecError {
  public:
    enum class Kind { Config, TooFewShards, Backend };

    static FecError config(const char* message) { return FecError(Kind::Config, message, 0, 0); }
    static FecError too_few_shards(std::size_t have, std::size_t need) {
        return FecError(Kind::TooFewShards, "", have, need);
    }
    static FecError backend(const char* message) { return FecError(Kind::Backend, message, 0, 0); }

    Kind kind() const { return kind_; }
    // The fixed message of Config and Backend; empty for TooFewShards.
    const char* message() const { return message_; }
    std::size_t have() const { return have_; }
    std::size_t need() const { return need_; }

    // Display form.
    std::string to_string() const;
    // Debugging form: variant name and payload.
    std::string debug_string() const;

    bool operator==(const FecError& o) const;

  private:
    FecError(Kind k, const char* m, std::size_t have, std::size_t need)
        : kind_(k), message_(m), have_(have), need_(need) {}
    Kind kind_;
    const char* message_;
    std::size_t have_;
    std::size_t need_;
};

// An operating-system I/O error: an errno value, or a custom text.
class [[nodiscard]] IoError {
  public:
    static IoError from_errno(int err) { return IoError(err, {}); }
    static IoError last_os_error();
    static IoError custom(std::string text) { return IoError(0, std::move(text)); }

    // errno value; 0 for a custom error.
    int raw_os_error() const { return errno_; }
    std::string to_string() const;
    std::string debug_string() const;
    bool operator==(const IoError& o) const = default;

  private:
    IoError(int e, std::string t) : errno_(e), text_(std::move(t)) {}
    int errno_;
    std::string text_;
};

// The one error type of the core library.
class [[nodiscard]] StrevalixError {
  public:
    enum class Kind {
        InvalidArg,
        Fec,
        Crypto,
        BadPacket,
        NoFrame,
        Unsupported,
        Io,
        Timeout,
        Closed
    };

    // A FecError converts implicitly at the coder/session boundary.
    StrevalixError(FecError e)
        : kind_(Kind::Fec), payload_(e) {}  // NOLINT(google-explicit-constructor)
    StrevalixError(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}  // NOLINT

    static StrevalixError invalid_arg(const char* message) {
        return StrevalixError(Kind::InvalidArg, message);
    }
    static StrevalixError unsupported(const char* message) {
        return StrevalixError(Kind::Unsupported, message);
    }
    static StrevalixError crypto() { return StrevalixError(Kind::Crypto, nullptr); }
    static StrevalixError bad_packet() { return StrevalixError(Kind::BadPacket, nullptr); }
    static StrevalixError no_frame() { return StrevalixError(Kind::NoFrame, nullptr); }
    static StrevalixError timeout() { return StrevalixError(Kind::Timeout, nullptr); }
    static StrevalixError closed() { return StrevalixError(Kind::Closed, nullptr); }
    static StrevalixError io(IoError e) { return StrevalixError(std::move(e)); }
    static StrevalixError last_os_error() { return StrevalixError(IoError::last_os_error()); }

    Kind kind() const { return kind_; }
    // The fixed message of InvalidArg and Unsupported; empty otherwise.
    const char* message() const;
    // The inner error of Fec and Io (the error's source); null for other kinds.
    const FecError* fec() const { return std::get_if<FecError>(&payload_); }
    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
    // Display text of the source, empty when the variant has none.
    bool has_source() const { return fec() != nullptr || io_error() != nullptr; }
    std::string source_string() const;

    // Display form.
    std::string to_string() const;
    // Debugging form: variant name followed by its payload in parentheses.
    std::string debug_string() const;

    bool operator==(const StrevalixError& o) const;

  private:
    StrevalixError(Kind k, const char* message) : kind_(k), payload_(message) {}
    Kind kind_;
    std::variant<const char*, FecError, IoError> payload_;
};

template <class T>
using Result = Expected<T, StrevalixError>;

inline std::unexpected<StrevalixError> fail(StrevalixError e) {
    return std::unexpected<StrevalixError>(std::move(e));
}

}  // namespace strevalix
