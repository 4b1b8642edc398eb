// The wake-up channel that stops a capture loop: a mutex-guarded queue of
// quit messages plus a close-on-exec pipe whose read end the loop watches.
// A sender writes one byte when the queue was empty, then appends.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "error.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::capture::pw {

struct QuitState {
    std::mutex mu;
    std::size_t queued = 0;
    UniqueFd read_end;
    UniqueFd write_end;
};

class QuitSender {
  public:
    explicit QuitSender(std::shared_ptr<QuitState> s) : s_(std::move(s)) {}
    // Queues one quit message; a failed pipe write leaves it out.
    void send() const;

  private:
    std::shared_ptr<QuitState> s_;
};

class QuitReceiver {
  public:
    explicit QuitReceiver(std::shared_ptr<QuitState> s) : s_(std::move(s)) {}
    int fd() const { return s_->read_end.get(); }
    // Reads the wake-up byte and takes every queued message; returns how many.
    std::size_t take();

  private:
    std::shared_ptr<QuitState> s_;
};

struct QuitChannel {
    QuitSender sender;
    QuitReceiver receiver;
};

Result<QuitChannel> quit_channel();

}  // namespace strevalix_host::capture::pw
