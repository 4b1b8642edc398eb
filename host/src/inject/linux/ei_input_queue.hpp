// The queue from an EI injector to its worker thread, with an eventfd that
// wakes the worker's poll loop. Pushing never blocks: while the worker is
// not taking events (still connecting, or stuck on its server) the queue
// holds at most kInputQueueLimit of them and drops the newest beyond that.
// The queue closes for the worker when the injector is gone, and for the
// injector when the worker has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "error.hpp"
#include "strevalix/input.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::inject::ei {

// Several seconds of a client's input; it fills only when the worker is
// stuck.
inline constexpr std::size_t kInputQueueLimit = 4096;

class InputQueue {
  public:
    enum class Push : std::uint8_t { Queued, Dropped, Closed };
    // Sender side: Closed once the worker has ended, Dropped while the queue
    // is full (counted, and logged at the 1st, 2nd, 4th… drop).
    Push push(const strevalix::InputEvent& ev);
    std::uint64_t dropped() const;
    // Sender side: the injector is gone.
    void close_sender();

    // Worker side: creates the wake-up eventfd (signalled at once when
    // events are already queued).
    [[nodiscard]] Result<> open_wakeup();
    int wakeup_fd() const { return wakeup_.get(); }
    // Worker side: takes up to MAX queued events and clears the wake-up
    // when nothing is left. `closed` is set once the sender is gone and
    // nothing is queued.
    void take(std::vector<strevalix::InputEvent>& out, std::size_t max, bool& closed);
    // Worker side: the worker has ended; later pushes fail.
    void close_receiver();

  private:
    void signal_locked();

    mutable std::mutex mu_;
    std::deque<strevalix::InputEvent> items_;
    UniqueFd wakeup_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
    std::uint64_t dropped_ = 0;
};

}  // namespace strevalix_host::inject::ei
