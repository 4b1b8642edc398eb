#include "gamestream/video_stream/live_threads.hpp"

#include <condition_variable>
#include <mutex>

namespace strevalix_host::gamestream {

namespace {

// The threads are detached and may still be leaving when the process
// exits, so this is never destroyed.
struct LiveThreads {
    std::mutex mu;
    std::condition_variable idle;
    unsigned count = 0;
};
LiveThreads& live() {
    static auto* l = new LiveThreads;
    return *l;
}

}  // namespace

LiveThread::LiveThread() {
    std::lock_guard lock(live().mu);
    ++live().count;
}

// Notifies under the lock: a waiter that saw the count drop cannot return
// before the notification is done.
LiveThread::~LiveThread() {
    std::lock_guard lock(live().mu);
    --live().count;
    live().idle.notify_all();
}

bool live_threads_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(live().mu);
    return live().idle.wait_for(lock, limit, [] { return live().count == 0; });
}

}  // namespace strevalix_host::gamestream
