// Waking a thread out of a blocking system call. Some kernel interfaces (a
// device ioctl that waits for the peer, for one) are not woken by closing
// their descriptor; a signal whose handler is installed without SA_RESTART
// makes the call return EINTR instead. The handler does nothing: the woken
// thread looks at its own stop condition. A signal sent just before the
// thread enters the call is lost, so a waker repeats it until the thread has
// ended.
#pragma once

#include <pthread.h>

namespace strevalix_host {

// The real-time signal used to wake threads.
int wake_signal();

// Lets the calling thread take the wake signal (a new thread inherits the
// signal mask of its creator, which may block it).
void accept_wake_signal();

// Sends the wake signal to `thread`, which must not have been joined.
void wake_thread(pthread_t thread);

}  // namespace strevalix_host
