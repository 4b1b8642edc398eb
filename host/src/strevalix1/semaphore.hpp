// A counting semaphore for coroutines. A permit is an owned object that gives
// its place back when it is released or destroyed. Waiters are served in
// arrival order; the semaphore is never closed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace strevalix_host::strevalix1 {

class SessionSemaphore;

// Move-only ownership of one place. An empty permit, whether default-made, moved from or released,
// owns nothing and gives nothing back.
class Permit {
  public:
    Permit() = default;
    // Adopts a place that has already been counted; it takes none itself.
    explicit Permit(std::shared_ptr<SessionSemaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&& other) noexcept = default;
    // The place held so far is returned before the new one is adopted. Without the self-check,
    // moving a permit onto itself would give its place away.
    Permit& operator=(Permit&& other) noexcept {
        if (this != &other) {
            release();
            owner_ = std::move(other.owner_);
        }
        return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const { return owner_ != nullptr; }
    void release();

  private:
    // Shared ownership keeps the semaphore alive for as long as a permit must still be returned to
    // it.
    std::shared_ptr<SessionSemaphore> owner_;
};

// The mutex guards both the count and the queue. Waiters exist only while available_ is 0, because
// a returned place goes straight to the first of them.
class SessionSemaphore : public std::enable_shared_from_this<SessionSemaphore> {
  public:
    // The count used for "unlimited".
    static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

    // The constructor is private so that instances always belong to a shared_ptr, which
    // shared_from_this requires.
    static std::shared_ptr<SessionSemaphore> create(std::uint64_t permits) {
        return std::shared_ptr<SessionSemaphore>(new SessionSemaphore(permits));
    }

    // Waits for a free permit.
    boost::asio::awaitable<Permit> acquire() {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler);
                // The work guard keeps the waiter's executor from running out of work while the
                // handler sits in the queue.
                auto work = boost::asio::make_work_guard(ex);
                auto grant = [handler = std::move(handler), work = std::move(work)]() mutable {
                    auto back = work.get_executor();
                    work.reset();
                    // Posting resumes the waiter on its own executor, not inside the call that
                    // released the permit.
                    boost::asio::post(back, std::move(handler));
                };
                std::unique_lock lock(mu_);
                // The empty-queue test keeps a newcomer from overtaking earlier waiters.
                if (available_ > 0 && waiters_.empty()) {
                    --available_;
                    lock.unlock();
                    grant();
                    return;
                }
                waiters_.emplace_back(std::move(grant));
            },
            boost::asio::use_awaitable);
        // The place was already taken or handed over before resumption, so this only wraps it.
        co_return Permit(shared_from_this());
    }

    std::uint64_t available() {
        std::lock_guard lock(mu_);
        return available_;
    }

  private:
    friend class Permit;
    explicit SessionSemaphore(std::uint64_t permits) : available_(permits) {}

    // With a waiter present the count is untouched: if A holds the only permit and B waits, A's
    // release passes it to B and available_ stays 0.
    void give_back() {
        std::move_only_function<void()> next;
        {
            std::lock_guard lock(mu_);
            if (waiters_.empty()) {
                ++available_;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        // Called after the lock is dropped, so the handler's executor is never entered with the
        // mutex held.
        next();
    }

    std::mutex mu_;
    std::uint64_t available_;
    std::deque<std::move_only_function<void()>> waiters_;
};

inline void Permit::release() {
    // Emptying owner_ first makes a second release, or the destructor after a release, do nothing.
    if (auto owner = std::move(owner_)) owner->give_back();
}

}  // namespace strevalix_host::strevalix1
