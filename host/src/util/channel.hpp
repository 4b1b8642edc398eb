// Channels between threads: a queue shared by any number of senders and
// receivers, in four kinds.
//
//   unbounded<T>()    send never blocks.
//   bounded<T>(n)     at most n items wait; send blocks while the channel is
//                     full, try_send drops the new item instead.
//   latest<T>()       a slot holding the latest value: send replaces a value
//                     that was not received yet.
//
// A channel closes when every Sender is gone, when every Receiver is gone, or
// when either side calls close(). Once closed, sends fail at once; receivers
// still take what is queued and then see `closed`. Receiving waits forever
// (recv), until a deadline (recv_until / recv_for) or not at all (try_recv).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace strevalix_host::chan {

enum class SendStatus {
    sent,
    replaced,  // latest-value slot: an unreceived value was overwritten
    full,      // try_send on a full bounded channel: the new item was dropped
    closed,    // the channel is closed: the item was dropped
};

enum class RecvError {
    empty,    // try_recv: nothing queued
    timeout,  // the deadline passed with nothing queued
    closed,   // closed and drained
};

namespace detail {

enum class Kind { unbounded, bounded, latest };

template <class T>
class State {
  public:
    using Clock = std::chrono::steady_clock;

    State(Kind kind, std::size_t capacity) : kind_(kind), capacity_(capacity) {}

    SendStatus push(T&& value, bool wait_for_room) {
        std::unique_lock lock(mu_);
        if (kind_ == Kind::bounded) {
            if (wait_for_room) {
                room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
            } else if (!closed_ && items_.size() >= capacity_) {
                return SendStatus::full;
            }
        }
        if (closed_) return SendStatus::closed;
        auto status = SendStatus::sent;
        if (kind_ == Kind::latest && !items_.empty()) {
            items_.clear();
            status = SendStatus::replaced;
        }
        items_.push_back(std::move(value));
        lock.unlock();
        ready_.notify_one();
        return status;
    }

    std::expected<T, RecvError> pop(std::unique_lock<std::mutex>& lock) {
        if (!items_.empty()) {
            T value = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            room_.notify_one();
            return value;
        }
        return std::unexpected(closed_ ? RecvError::closed : RecvError::empty);
    }

    std::expected<T, RecvError> try_pop() {
        std::unique_lock lock(mu_);
        return pop(lock);
    }

    std::expected<T, RecvError> pop_wait() {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return pop(lock);
    }

    std::expected<T, RecvError> pop_until(Clock::time_point deadline) {
        std::unique_lock lock(mu_);
        if (!ready_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); })) {
            return std::unexpected(RecvError::timeout);
        }
        return pop(lock);
    }

    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
    }

    bool is_closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

    void add_sender() {
        std::lock_guard lock(mu_);
        ++senders_;
    }
    void add_receiver() {
        std::lock_guard lock(mu_);
        ++receivers_;
    }
    void drop_sender() {
        std::unique_lock lock(mu_);
        if (--senders_ == 0) {
            lock.unlock();
            close();
        }
    }
    void drop_receiver() {
        std::unique_lock lock(mu_);
        if (--receivers_ == 0) {
            lock.unlock();
            close();
        }
    }

  private:
    const Kind kind_;
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable ready_;  // an item arrived or the channel closed
    std::condition_variable room_;   // an item left or the channel closed
    std::deque<T> items_;
    std::size_t senders_ = 0;
    std::size_t receivers_ = 0;
    bool closed_ = false;
};

// Keeps one count of a side's handles on the shared state.
template <class T, bool IsSender>
class Handle {
  public:
    Handle() = default;
    explicit Handle(std::shared_ptr<State<T>> state) : state_(std::move(state)) { add(); }
    Handle(const Handle& other) : state_(other.state_) { add(); }
    Handle(Handle&& other) noexcept : state_(std::move(other.state_)) {}
    Handle& operator=(Handle other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Handle() { reset(); }

    // Gives up this handle; the channel closes when it was the last of its side.
    void reset() {
        if (!state_) return;
        if constexpr (IsSender) {
            state_->drop_sender();
        } else {
            state_->drop_receiver();
        }
        state_.reset();
    }

    explicit operator bool() const { return state_ != nullptr; }
    void close() const { state_->close(); }
    bool is_closed() const { return state_->is_closed(); }
    std::size_t size() const { return state_->size(); }

  protected:
    State<T>& state() const { return *state_; }

  private:
    void add() {
        if (!state_) return;
        if constexpr (IsSender) {
            state_->add_sender();
        } else {
            state_->add_receiver();
        }
    }

    std::shared_ptr<State<T>> state_;
};

}  // namespace detail

template <class T>
class Sender : public detail::Handle<T, true> {
  public:
    using detail::Handle<T, true>::Handle;

    // Queues the value; on a full bounded channel waits for room or close.
    [[nodiscard]] SendStatus send(T value) const {
        return this->state().push(std::move(value), true);
    }
    // Queues the value without waiting; on a full bounded channel the value
    // is dropped and `full` returned.
    [[nodiscard]] SendStatus try_send(T value) const {
        return this->state().push(std::move(value), false);
    }
};

template <class T>
class Receiver : public detail::Handle<T, false> {
  public:
    using Clock = std::chrono::steady_clock;
    using detail::Handle<T, false>::Handle;

    // Waits for an item; `closed` once the channel is closed and drained.
    [[nodiscard]] std::expected<T, RecvError> recv() const { return this->state().pop_wait(); }
    [[nodiscard]] std::expected<T, RecvError> recv_until(Clock::time_point deadline) const {
        return this->state().pop_until(deadline);
    }
    template <class Rep, class Period>
    [[nodiscard]] std::expected<T, RecvError> recv_for(
        std::chrono::duration<Rep, Period> timeout) const {
        return recv_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
    }
    [[nodiscard]] std::expected<T, RecvError> try_recv() const { return this->state().try_pop(); }
};

template <class T>
struct Pair {
    Sender<T> sender;
    Receiver<T> receiver;
};

namespace detail {
template <class T>
Pair<T> make(Kind kind, std::size_t capacity) {
    auto state = std::make_shared<State<T>>(kind, capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}
}  // namespace detail

template <class T>
Pair<T> unbounded() {
    return detail::make<T>(detail::Kind::unbounded, 0);
}
// A capacity of 0 is taken as 1.
template <class T>
Pair<T> bounded(std::size_t capacity) {
    return detail::make<T>(detail::Kind::bounded, capacity == 0 ? 1 : capacity);
}
template <class T>
Pair<T> latest() {
    return detail::make<T>(detail::Kind::latest, 1);
}

}  // namespace strevalix_host::chan
