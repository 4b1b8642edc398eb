/*
 * Runs coroutines side by side, each on its own strand, and joins them on the thread that calls
 * `run`. Each completion handler stores its result and puts its index into `ended_` under `mu_`,
 * where `run` collects it. The first error or a stop request triggers `cancel_running` once, and
 * the loop goes on until no plane is running. The handlers look planes up by index without the
 * lock, so `planes_` must not change once `run` has begun.
 */
#include "util/plane_join.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace strevalix_host {

namespace asio = boost::asio;

struct PlaneJoin::Plane {
    Plane(Body b, std::function<void()> c, asio::strand<asio::any_io_executor> s)
        : body(std::move(b)), cancel(std::move(c)), strand(std::move(s)) {}

    Body body;
    std::function<void()> cancel;
    asio::strand<asio::any_io_executor> strand;
    // On the strand only: the signal, and whether the coroutine has ended
    // (a signal is never emitted into a finished one).
    asio::cancellation_signal signal;
    bool ended = false;
    // Under the join's lock.
    bool running = false;
    bool cancelled = false;
    // Empty until the coroutine ends; set before the index enters `ended_`, so `run` can
    // dereference it.
    std::optional<Result<void>> result;
};

PlaneJoin::PlaneJoin(asio::any_io_executor executor) : executor_(std::move(executor)) {}

PlaneJoin::~PlaneJoin() = default;

void PlaneJoin::add(Body body, std::function<void()> cancel) {
    planes_.push_back(
        std::make_shared<Plane>(std::move(body), std::move(cancel), asio::make_strand(executor_)));
}

void PlaneJoin::stop() {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
    wake_.notify_all();
}

// Entered and left with the lock held, but gives it up in between: the cancel actions are the
// planes' own code, and completion handlers need the lock to record an end.
void PlaneJoin::cancel_running(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Plane>> to_cancel;
    for (auto& p : planes_) {
        if (p->running && !p->cancelled) {
            p->cancelled = true;
            to_cancel.push_back(p);
        }
    }
    lock.unlock();
    for (auto& p : to_cancel) {
        // The signal is not thread-safe, so it is emitted on the strand the coroutine runs on.
        // This handler may run after `run` has returned, so it holds the plane by shared pointer.
        asio::post(p->strand, [p] {
            if (!p->ended) p->signal.emit(asio::cancellation_type::terminal);
        });
        if (p->cancel) p->cancel();
    }
    lock.lock();
}

Result<void> PlaneJoin::run() {
    std::unique_lock lock(mu_);
    // A stop that came first means no plane is started. One that comes during the loop below does
    // not break it: the rest still start and are then cancelled.
    if (stop_requested_) return {};
    for (std::size_t i = 0; i < planes_.size(); ++i) {
        Plane& plane = *planes_[i];
        // Marked and counted before the spawn, so that a plane that ends at once is already in
        // `running_`.
        plane.running = true;
        ++running_;
        // The plane's end is recorded under the join's lock, which this
        // thread gives up while it waits.
        lock.unlock();
        asio::co_spawn(plane.strand, plane.body(),
                       asio::bind_cancellation_slot(
                           plane.signal.slot(), [this, i](std::exception_ptr e, Result<void> r) {
                               // Runs on the plane's strand.
                               Plane& p = *planes_[i];
                               p.ended = true;
                               {
                                   // Notified under the lock: once it is
                                   // given up, `run` may return and the join
                                   // be gone.
                                   std::lock_guard ended_lock(mu_);
                                   // An exception that leaves the coroutine becomes an error
                                   // result, so it ends the join as a returned error does.
                                   if (e) {
                                       try {
                                           std::rethrow_exception(e);
                                       } catch (const std::exception& ex) {
                                           r = err(ex.what());
                                       } catch (...) {
                                           r = err("unknown exception");
                                       }
                                   }
                                   p.result = std::move(r);
                                   ended_.push_back(i);
                                   wake_.notify_all();
                               }
                           }));
        lock.lock();
    }

    std::optional<Error> failure;
    bool cancelling = false;
    while (running_ > 0) {
        // `stop_requested_` stays true, so it counts only until cancelling begins; otherwise this
        // wait would return at once and spin until the last plane ended.
        wake_.wait(lock, [&] { return !ended_.empty() || (stop_requested_ && !cancelling); });
        for (std::size_t i : ended_) {
            Plane& p = *planes_[i];
            p.running = false;
            --running_;
            // Errors that arrive once cancelling has begun are ignored, as cancelled planes may
            // end with one. If two planes fail in the same batch, the one that ended first gives
            // the result.
            if (!*p.result && !failure && !cancelling) failure = p.result->error();
        }
        // Cleared before `cancel_running` gives up the lock: an index added meanwhile would be
        // wiped by a later clear, and `running_` would never reach zero.
        ended_.clear();
        if (!cancelling && (failure || stop_requested_)) {
            cancelling = true;
            cancel_running(lock);
        }
    }
    if (failure) return err(std::move(*failure));
    return {};
}

}  // namespace strevalix_host
