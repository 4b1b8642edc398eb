/*
 * Lets one thread wake another's loop through a non-blocking pipe, counting requests under a mutex
 * both ends share. A byte waits in the pipe only while the count is above zero: send writes for
 * the first request alone, and take reads that byte and resets the count.
 */
#include "capture/linux/quit_channel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace strevalix_host::capture::pw {

void QuitSender::send() const {
    std::lock_guard lock(s_->mu);
    if (s_->queued == 0) {
        const char byte = 1;
        // A failed write leaves the count at zero, so the next send tries the pipe again.
        if (::write(s_->write_end.get(), &byte, 1) != 1) return;
    }
    ++s_->queued;
}

std::size_t QuitReceiver::take() {
    std::lock_guard lock(s_->mu);
    char byte;
    (void)::read(s_->read_end.get(), &byte, 1);
    return std::exchange(s_->queued, 0);
}

Result<QuitChannel> quit_channel() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return errf("quit pipe: {}", std::strerror(errno));
    }
    auto s = std::make_shared<QuitState>();
    s->read_end.reset(fds[0]);
    s->write_end.reset(fds[1]);
    return QuitChannel{QuitSender(s), QuitReceiver(s)};
}

}  // namespace strevalix_host::capture::pw
