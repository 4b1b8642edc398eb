// HeldInput: the keys, mouse buttons and touches a client holds down, so
// that a session that ends mid-press can let go of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "strevalix/input.hpp"

namespace strevalix_host::strevalix1 {

class HeldInput {
  public:
    // At most this many keys, as many buttons and as many touches are
    // remembered; further presses are still played, only not released at
    // the end. Keys count as the distinct evdev keys they press: key words
    // that fold onto one key are one key, and words without a key none.
    static constexpr std::size_t kLimit = 256;

    // Follows a KeyDown, KeyUp, MouseButtonDown, MouseButtonUp, TouchDown or
    // TouchUp event; other kinds change nothing.
    void track(const strevalix::InputEvent& ev);

    std::size_t keys() const { return keys_.size(); }
    std::size_t buttons() const { return buttons_.size(); }
    std::size_t touches() const { return touches_.size(); }
    bool empty() const { return keys_.empty() && buttons_.empty() && touches_.empty(); }

    // What lets go of everything held: a MouseButtonUp per button, a KeyUp
    // per key (with the last word that pressed it), then a TouchUp per
    // touch. Forgets them.
    std::vector<strevalix::InputEvent> release_all();

  private:
    std::map<std::uint16_t, std::uint32_t> keys_;  // evdev key → the word that pressed it
    std::set<std::uint32_t> buttons_;
    std::set<std::uint32_t> touches_;
};

}  // namespace strevalix_host::strevalix1
