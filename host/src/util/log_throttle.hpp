// A repeated warning written at doubling counts, so that a flood writes a
// few lines whose counts tell how many came.
#pragma once

#include <bit>
#include <cstdint>

namespace strevalix_host {

// The occurrences of a repeated event worth a line: the 1st, 2nd, 4th,
// 8th and so on.
class DoublingCount {
  public:
    // Counts one more occurrence; true when it is one to write.
    bool next() { return std::has_single_bit(++count_); }
    std::uint64_t count() const { return count_; }

  private:
    std::uint64_t count_ = 0;
};

}  // namespace strevalix_host
