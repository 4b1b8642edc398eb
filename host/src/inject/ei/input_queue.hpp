// The unbounded queue from an EI injector to its worker thread, with an
// eventfd that wakes the worker's poll loop. Pushing never blocks. The queue
// closes for the worker when the injector is gone, and for the injector when
// the worker has ended.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "error.hpp"
#include "strevalix/input.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::inject::ei {

class InputQueue {
  public:
    // Sender side: false once the worker has ended (the event is dropped).
    bool push(const strevalix::InputEvent& ev);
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

    std::mutex mu_;
    std::deque<strevalix::InputEvent> items_;
    UniqueFd wakeup_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

}  // namespace strevalix_host::inject::ei
