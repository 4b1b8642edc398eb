// A notifier that wakes every task waiting on it at the moment it is
// notified and keeps no wake-up for later waiters. A waiter takes a ticket
// first and then waits with it, so a notification that happens between the
// two is not lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace strevalix_host {

class DecisionNotifier {
  public:
    using Ticket = std::uint64_t;
    using Clock = std::chrono::steady_clock;

    DecisionNotifier() = default;
    DecisionNotifier(const DecisionNotifier&) = delete;
    DecisionNotifier& operator=(const DecisionNotifier&) = delete;

    // The current notification count; a wait with this ticket completes at
    // the next notification.
    Ticket ticket() {
        std::lock_guard lock(mu_);
        return generation_;
    }

    // Wakes every current waiter.
    void notify_all() {
        std::vector<std::weak_ptr<Waiter>> waiters;
        {
            std::lock_guard lock(mu_);
            ++generation_;
            waiters.swap(waiters_);
        }
        for (auto& w : waiters) {
            if (auto s = w.lock()) Waiter::finish(std::move(s), {}, true);
        }
    }

    // Number of waits currently registered (tests and diagnostics).
    std::size_t waiting() {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (auto& w : waiters_) n += w.expired() ? 0 : 1;
        return n;
    }

    // Completes with (success, true) once a notification has happened after
    // `ticket` was taken (at once when one already has), with (success,
    // false) when `deadline` passes first, and with operation_aborted when
    // the operation is cancelled through its cancellation slot. The timer
    // runs on `ex`.
    template <class Token>
    auto async_wait(boost::asio::any_io_executor ex, Ticket ticket, Clock::time_point deadline,
                    Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
            [this, ex, ticket, deadline](auto handler) {
                this->initiate(std::move(ex), ticket, deadline, std::move(handler));
            },
            token);
    }

  private:
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor ex) : timer(boost::asio::make_strand(ex)) {}

        // Completes the wait once; later calls do nothing. The caller's
        // reference goes with the timer's cancellation onto the timer's
        // strand, so that a notifying thread is never the one that destroys
        // the timer: its io_context may be gone by the time that thread
        // would let go.
        static void finish(std::shared_ptr<Waiter> self, boost::system::error_code ec, bool woken) {
            std::function<void(boost::system::error_code, bool)> done;
            {
                std::lock_guard lock(self->mu);
                if (self->finished) return;
                self->finished = true;
                done = std::move(self->complete);
            }
            done(ec, woken);
            auto& timer = self->timer;
            boost::asio::post(timer.get_executor(),
                              [self = std::move(self)] { self->timer.cancel(); });
        }

        std::mutex mu;
        bool finished = false;
        std::function<void(boost::system::error_code, bool)> complete;
        boost::asio::steady_timer timer;  // touched only on its strand
    };

    template <class Handler>
    void initiate(boost::asio::any_io_executor ex, Ticket ticket, Clock::time_point deadline,
                  Handler handler) {
        auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler, ex),
                                        boost::asio::execution::outstanding_work.tracked);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        // std::function needs a copyable target: the handler lives behind a
        // shared pointer and is invoked once.
        auto shared_handler = std::make_shared<Handler>(std::move(handler));
        auto complete = [shared_handler, work](boost::system::error_code ec, bool woken) {
            boost::asio::post(
                work, [shared_handler, ec, woken]() mutable { (*shared_handler)(ec, woken); });
        };

        auto waiter = std::make_shared<Waiter>(ex);
        waiter->complete = complete;
        // The slot is connected before the wait becomes visible to
        // notifiers: once registered, another thread may complete it (and
        // the completion clears the slot).
        if (slot.is_connected()) {
            std::weak_ptr<Waiter> weak = waiter;
            slot.assign([weak](boost::asio::cancellation_type) {
                if (auto s = weak.lock()) {
                    Waiter::finish(std::move(s), boost::asio::error::operation_aborted, false);
                }
            });
        }
        bool already_notified = false;
        {
            std::lock_guard lock(mu_);
            if (generation_ != ticket) {
                already_notified = true;
            } else {
                std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
                waiters_.push_back(waiter);
            }
        }
        if (already_notified) {
            Waiter::finish(std::move(waiter), {}, true);
            return;
        }
        boost::asio::post(waiter->timer.get_executor(), [waiter, deadline] {
            {
                std::lock_guard lock(waiter->mu);
                if (waiter->finished) return;
            }
            waiter->timer.expires_at(deadline);
            waiter->timer.async_wait([waiter](boost::system::error_code ec) {
                if (!ec) Waiter::finish(waiter, {}, false);
            });
        });
    }

    std::mutex mu_;
    Ticket generation_ = 0;
    std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace strevalix_host
