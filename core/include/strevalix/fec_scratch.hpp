// Working memory an erasure coder keeps between the calls of one owner, so
// that a steady stream of blocks encodes without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace strevalix {

// Not shared between threads: each sender holds its own.
class FecScratch {
  public:
    // At least `bytes` bytes, aligned to 64; the contents are unspecified.
    // Valid until the next call. Grows on demand and never shrinks.
    std::uint8_t* reserve(std::size_t bytes);

    std::size_t capacity() const { return capacity_; }

  private:
    struct AlignedFree {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t[], AlignedFree> buf_;
    std::size_t capacity_ = 0;
};

}  // namespace strevalix
