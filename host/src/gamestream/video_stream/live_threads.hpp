// The video stream's threads that are alive: each stream thread and its
// sender, which both hold the stream's video port and may outlive the PLAY
// that started them. They are detached; a stopping host (and a test) waits
// for them through stream::wait_idle.
//
//   LiveThread alive;                      // first thing in the thread's body
//   live_threads_idle(std::chrono::seconds(3));
#pragma once

#include <chrono>

namespace strevalix_host::gamestream {

// Counts as a live thread from construction to destruction.
class LiveThread {
  public:
    LiveThread();
    ~LiveThread();
    LiveThread(const LiveThread&) = delete;
    LiveThread& operator=(const LiveThread&) = delete;
};

// Waits up to `limit` until no LiveThread exists; true when none does.
bool live_threads_idle(std::chrono::milliseconds limit);

}  // namespace strevalix_host::gamestream
