// std::expected that must not be dropped: a function returning one cannot
// be called as a statement without its result being looked at (the build
// turns -Wunused-result into an error). Discard one on purpose only with a
// (void) cast and a comment saying why dropping it is right.
#pragma once

#include <expected>
#include <utility>

namespace strevalix {

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
    using Base = std::expected<T, E>;

  public:
    using Base::Base;
    using Base::operator=;

    Expected() = default;
    // From the plain std::expected the monadic operations return.
    Expected(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
    Expected(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};

}  // namespace strevalix
