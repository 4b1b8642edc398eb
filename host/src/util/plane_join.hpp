// Runs a host's long-lived planes (listeners and accept loops) side by side
// until the first one fails.
//
// Each plane is a coroutine on its own strand of the runtime; they start in
// the order they were added, and what they spawn runs on the runtime. The
// thread that calls `run` waits between wake-ups and sees each plane end:
// the first plane that returns an error ends the join — every other plane
// still running is cancelled and waited for, and that error is the result;
// a plane that returns success is set aside; when all have returned success
// the result is success. `stop`, from any thread, cancels every plane still
// running; the result is then success unless a plane had failed before.
//
// Cancelling a plane emits a terminal Asio cancellation on its coroutine
// (on its strand) and runs the plane's own cancel action, for planes whose
// waits do not follow Asio cancellation.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace strevalix_host {

class PlaneJoin {
  public:
    using Body = std::function<boost::asio::awaitable<Result<void>>()>;

    explicit PlaneJoin(boost::asio::any_io_executor executor);
    PlaneJoin(const PlaneJoin&) = delete;
    PlaneJoin& operator=(const PlaneJoin&) = delete;
    ~PlaneJoin();

    // Before `run`. `cancel` runs on the joining thread.
    void add(Body body, std::function<void()> cancel = {});

    // Blocks the calling thread (which must not be one of the runtime's)
    // until every plane has ended. Called once.
    Result<void> run();

    void stop();

    struct Plane;

  private:
    void cancel_running(std::unique_lock<std::mutex>& lock);

    boost::asio::any_io_executor executor_;
    std::vector<std::shared_ptr<Plane>> planes_;

    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<std::size_t> ended_;  // planes whose end is not handled yet
    std::size_t running_ = 0;
    bool stop_requested_ = false;
};

}  // namespace strevalix_host
