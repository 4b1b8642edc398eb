/*
 * Carries a quit request from another thread into a running PipeWire main loop.
 * `make_quit_channel` pairs a message queue with an eventfd; `send` fills the queue and then bumps
 * the eventfd, which wakes the loop and has `on_wake` quit it.
 */
#include "audio/linux/quit_channel.hpp"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <pipewire/pipewire.h>

namespace strevalix_host::audio {

bool QuitSender::send() const {
    // The message is queued before the wake-up, so a woken loop finds it.
    if (!tx_ || tx_.try_send(Terminate{}) != chan::SendStatus::sent) return false;
    const std::uint64_t one = 1;
    // The counter only overflows after 2^64 - 1 unread messages.
    (void)!::write(wake_->fd.get(), &one, sizeof one);
    return true;
}

Result<QuitChannel> make_quit_channel() {
    // Shared, so the descriptor stays open for a late `send` after the loop side is gone.
    auto wake = std::make_shared<QuitWake>();
    wake->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake->fd) return errf("eventfd: {}", std::strerror(errno));
    auto [tx, rx] = chan::unbounded<Terminate>();
    return QuitChannel{QuitSender(std::move(tx), wake), QuitReceiver(std::move(rx), wake)};
}

Result<std::unique_ptr<QuitWatch>> QuitWatch::attach(QuitReceiver receiver, pw_main_loop* loop) {
    std::unique_ptr<QuitWatch> watch(new QuitWatch(std::move(receiver), loop));
    // The `false` keeps the loop from closing the descriptor, which `QuitWake` owns.
    watch->source_ = pw_loop_add_io(pw_main_loop_get_loop(loop), watch->receiver_.wake_->fd.get(),
                                    SPA_IO_IN, false, &QuitWatch::on_wake, watch.get());
    if (!watch->source_) return errf("add quit source: {}", std::strerror(errno));
    return watch;
}

QuitWatch::~QuitWatch() {
    if (source_) pw_loop_destroy_source(pw_main_loop_get_loop(loop_), source_);
}

void QuitWatch::on_wake(void* data, int fd, std::uint32_t /*mask*/) {
    auto* self = static_cast<QuitWatch*>(data);
    // The read resets the counter; otherwise the loop would wake again and again. Two sends may
    // arrive as one wake-up, hence the loop over the queue.
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
    while (self->receiver_.rx_.try_recv()) pw_main_loop_quit(self->loop_);
}

}  // namespace strevalix_host::audio
