// HeldInput: the keys and mouse buttons a client holds down, so that a
// session that ends mid-press can let go of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "strevalix/input.hpp"

namespace strevalix_host::strevalix1 {

class HeldInput {
  public:
    // At most this many keys and as many buttons are remembered; further
    // presses are still played, only not released at the end.
    static constexpr std::size_t kLimit = 256;

    // Follows a KeyDown, KeyUp, MouseButtonDown or MouseButtonUp event;
    // other kinds change nothing.
    void track(const strevalix::InputEvent& ev);

    std::size_t keys() const { return keys_.size(); }
    std::size_t buttons() const { return buttons_.size(); }
    bool empty() const { return keys_.empty() && buttons_.empty(); }

    // What lets go of everything held: a MouseButtonUp per button, then a
    // KeyUp per key. Forgets them.
    std::vector<strevalix::InputEvent> release_all();

  private:
    std::set<std::uint32_t> keys_;
    std::set<std::uint32_t> buttons_;
};

}  // namespace strevalix_host::strevalix1
