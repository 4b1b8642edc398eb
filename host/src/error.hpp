// The host's error value: a chain of short context phrases, outermost first,
// printed joined by ": " ("host certificate: parse host private key: ..."),
// and the kind of failure it reports.
//
// Passing an error up adds context in one way only: the caller puts its own
// phrase in front of the error it got,
//     if (!r) return err(std::move(r.error()).context("load host identity"));
// never by formatting the error's text into a new message. Results and
// errors are [[nodiscard]]: a dropped one does not compile.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "strevalix/error.hpp"
#include "strevalix/expected.hpp"

namespace strevalix_host {

// What kind of failure an error reports, for callers that answer each kind
// differently (an HTTP layer maps it to a status code). Adding context keeps
// the kind of the innermost error.
enum class ErrorKind {
    Internal,      // anything else: a failed system call, a broken file, a bug
    NotFound,      // the thing asked for does not exist
    InvalidInput,  // the request or its data is malformed or refused
    Conflict,      // the request clashes with the current state
    Unavailable,   // a service or resource is not there right now
};

class [[nodiscard]] Error {
  public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Internal) : kind_(kind) {
        chain_.push_back(std::move(message));
    }
    // A core error keeps its display text; its source, when it has one, is
    // part of that text already.
    static Error from(const strevalix::StrevalixError& e) { return Error(e.to_string()); }

    // Adds an outer context phrase.
    Error& context(std::string phrase) & {
        chain_.insert(chain_.begin(), std::move(phrase));
        return *this;
    }
    Error&& context(std::string phrase) && {
        chain_.insert(chain_.begin(), std::move(phrase));
        return std::move(*this);
    }

    ErrorKind kind() const { return kind_; }

    // Outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // The innermost cause.
    const std::string& root() const { return chain_.back(); }
    // The whole chain on one line.
    std::string message() const {
        std::string out;
        for (std::size_t i = 0; i < chain_.size(); ++i) {
            if (i) out += ": ";
            out += chain_[i];
        }
        return out;
    }

  private:
    std::vector<std::string> chain_;
    ErrorKind kind_ = ErrorKind::Internal;
};

// A function's result: its value or the error. [[nodiscard]], like Error: a
// dropped result does not compile.
template <class T = void>
using Result = strevalix::Expected<T, Error>;

inline std::unexpected<Error> err(std::string message, ErrorKind kind = ErrorKind::Internal) {
    return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> err(Error e) {
    return std::unexpected<Error>(std::move(e));
}

template <class... Args>
std::unexpected<Error> errf(fmt::format_string<Args...> f, Args&&... args) {
    return err(fmt::format(f, std::forward<Args>(args)...));
}

// Turns a core result into a host result, with a context phrase.
template <class T>
Result<T> from_core(strevalix::Result<T>&& r, std::string_view phrase) {
    if (r) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*r);
        }
    }
    return err(Error::from(r.error()).context(std::string(phrase)));
}

}  // namespace strevalix_host

template <>
struct fmt::formatter<strevalix_host::Error> : fmt::formatter<std::string> {
    auto format(const strevalix_host::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.message(), ctx);
    }
};
