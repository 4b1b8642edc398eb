// A Unix listener that never accepts and whose accept queue is full, as a
// hung compositor or gamescope leaves its socket: a blocking connect to it
// waits until a place frees up. drain() accepts what is queued, freeing
// such a waiting connect, so a test that finds one stuck can end it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"

namespace sxtest {

class FullListener {
  public:
    explicit FullListener(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        listener_ = strevalix_host::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), 0) != 0) {
            return;
        }
        for (int i = 0; i < 64; ++i) {
            strevalix_host::UniqueFd c(
                ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                full_ = true;
                return;
            }
            queued_.push_back(std::move(c));
        }
    }
    // The queue is full: the next connect would wait.
    bool full() const { return full_; }
    // Accepts every queued connection, and those arriving within a moment.
    void drain() {
        for (int i = 0; i < 200; ++i) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 10) > 0)
                accepted_.emplace_back(::accept(listener_.get(), nullptr, nullptr));
        }
    }

  private:
    strevalix_host::UniqueFd listener_;
    std::vector<strevalix_host::UniqueFd> queued_, accepted_;
    bool full_ = false;
};

// Runs F on a thread. True when it returned within LIMIT; otherwise frees
// LISTENER (so that a connect stuck on it returns), waits for F and gives
// false.
inline bool returns_within(std::chrono::milliseconds limit, FullListener& listener,
                           const std::function<void()>& f) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(limit) == std::future_status::ready) return true;
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        listener.drain();
    }
    return false;
}

}  // namespace sxtest
