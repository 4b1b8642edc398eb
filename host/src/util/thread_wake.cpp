/*
 * Installs an empty handler for one real-time signal, once per process, and sends that signal to
 * chosen threads.
 */
#include "util/thread_wake.hpp"

#include <signal.h>

#include <mutex>

namespace strevalix_host {

namespace {

void on_wake(int) {}

void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = on_wake;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the interrupted call returns EINTR
        ::sigaction(wake_signal(), &sa, nullptr);
    });
}

}  // namespace

int wake_signal() {
    return SIGRTMIN + 5;
}

void accept_wake_signal() {
    install_handler();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, wake_signal());
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void wake_thread(pthread_t thread) {
    // The default action of a real-time signal ends the process, so the handler must be in place
    // before sending, even if the target never called accept_wake_signal().
    install_handler();
    ::pthread_kill(thread, wake_signal());
}

}  // namespace strevalix_host
