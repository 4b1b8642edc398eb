/*
 * Hands input events from one thread to another under a single mutex, with an eventfd as the
 * signal that poll can wait on. The descriptor stays readable while there is something left to
 * take or the sender has gone, and it is reset when the queue runs empty.
 */
#include "inject/linux/ei_input_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "inject/linux/ei_state.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::inject::ei {

void InputQueue::signal_locked() {
    // Before open_wakeup there is nobody to wake; the events simply wait in items_.
    if (!wakeup_) return;
    const std::uint64_t one = 1;
    // A full counter still wakes the reader; nothing else can fail here.
    (void)!::write(wakeup_.get(), &one, sizeof one);
}

InputQueue::Push InputQueue::push(const strevalix::InputEvent& ev) {
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(mu_);
        if (receiver_gone_) return Push::Closed;
        if (items_.size() < kInputQueueLimit) {
            items_.push_back(ev);
            signal_locked();
            return Push::Queued;
        }
        dropped = ++dropped_;
    }
    // Only a power of two shares no bit with the number below it: 4 & 3 is 0, but 6 & 5 is 4. The
    // count was copied so that logging happens outside the lock.
    if ((dropped & (dropped - 1)) == 0) {
        SX_WARN(kLogTarget, "libei: input events dropped — the EI session is not taking them",
                strevalix::log::kv("dropped", dropped));
    }
    return Push::Dropped;
}

std::uint64_t InputQueue::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

void InputQueue::close_sender() {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
    signal_locked();
}

Result<> InputQueue::open_wakeup() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return errf("eventfd: {}", std::strerror(errno));
    std::lock_guard lock(mu_);
    wakeup_ = std::move(fd);
    // Covers events and a close that came before the eventfd existed and so could not signal it.
    if (!items_.empty() || sender_gone_) signal_locked();
    return {};
}

void InputQueue::take(std::vector<strevalix::InputEvent>& out, std::size_t max, bool& closed) {
    std::lock_guard lock(mu_);
    while (!items_.empty() && max-- > 0) {
        out.push_back(items_.front());
        items_.pop_front();
    }
    closed = items_.empty() && sender_gone_;
    // Reading resets the counter. With events left over or the sender gone it is not read, so the
    // next poll returns at once.
    if (items_.empty() && !sender_gone_ && wakeup_) {
        std::uint64_t count;
        (void)!::read(wakeup_.get(), &count, sizeof count);
    }
}

void InputQueue::close_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    items_.clear();
}

}  // namespace strevalix_host::inject::ei
