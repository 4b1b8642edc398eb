// An unbounded queue that any thread sends into without waiting and one
// coroutine (or other asynchronous waiter) receives from.
//
//   auto [tx, rx] = async_queue::make<int>();
//   tx.send(1);                                        // from any thread
//   std::optional<int> v = co_await rx.async_recv(boost::asio::use_awaitable);
//
// The queue closes when every Sender is gone or the Receiver is gone; a
// receiver still takes what is queued and then gets nothing (no value).
// Only one receive may wait at a time. Completions run through the handler's
// associated executor (never inline in `send`).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace strevalix_host::async_queue {

namespace detail {

template <class T>
class State {
  public:
    using Waiter = std::move_only_function<void(std::optional<T>)>;

    bool push(T value) {
        std::unique_lock lock(mu_);
        if (closed_) return false;
        if (waiter_) {
            auto w = std::move(*waiter_);
            waiter_.reset();
            lock.unlock();
            w(std::move(value));
            return true;
        }
        items_.push_back(std::move(value));
        return true;
    }

    void pop(Waiter w) {
        std::unique_lock lock(mu_);
        if (!items_.empty()) {
            T v = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            w(std::move(v));
        } else if (closed_) {
            lock.unlock();
            w(std::nullopt);
        } else {
            waiter_ = std::move(w);
        }
    }

    void close() {
        std::unique_lock lock(mu_);
        closed_ = true;
        auto w = std::move(waiter_);
        waiter_.reset();
        lock.unlock();
        if (w) (*w)(std::nullopt);
    }

    void add_sender() {
        std::lock_guard lock(mu_);
        ++senders_;
    }
    void drop_sender() {
        bool last = false;
        {
            std::lock_guard lock(mu_);
            last = --senders_ == 0;
        }
        if (last) close();
    }

  private:
    std::mutex mu_;
    std::deque<T> items_;
    std::optional<Waiter> waiter_;
    std::size_t senders_ = 0;
    bool closed_ = false;
};

}  // namespace detail

template <class T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {
        if (state_) state_->add_sender();
    }
    Sender(const Sender& o) : Sender(o.state_) {}
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the value; false when the queue is closed (the value is dropped).
    bool send(T value) const { return state_ && state_->push(std::move(value)); }
    void reset() {
        if (state_) state_->drop_sender();
        state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

  private:
    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        reset();
        state_ = std::move(o.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // Completes with the next value, or with nothing once the queue is closed
    // and drained.
    template <class Token>
    auto async_recv(Token&& token) {
        return boost::asio::async_initiate<Token, void(std::optional<T>)>(
            [state = state_](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler);
                state->pop([ex, h = std::move(handler)](std::optional<T> v) mutable {
                    boost::asio::post(ex, [h = std::move(h), v = std::move(v)]() mutable {
                        std::move(h)(std::move(v));
                    });
                });
            },
            token);
    }

    void reset() {
        if (state_) state_->close();
        state_.reset();
    }

  private:
    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
struct Pair {
    Sender<T> sender;
    Receiver<T> receiver;
};

template <class T>
Pair<T> make() {
    auto s = std::make_shared<detail::State<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace strevalix_host::async_queue
