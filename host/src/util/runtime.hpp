// The asynchronous runtime: an io_context run by a fixed number of named
// worker threads, and a separate pool of named threads for jobs that block
// (file sync, process runs, waits on devices) so they never hold up a
// worker. Coroutines hand such a job over with `co_await rt.blocking(f)`.
//
// stop() stops both: the workers leave the io_context, a running blocking
// job is waited for, queued ones are dropped. Coroutines still suspended at
// that point are destroyed with the runtime. The destructor stops.
//
// Code that only has a coroutine, not the runtime, hands blocking work over
// with `co_await run_blocking(f)`: the pool of the runtime whose worker runs
// the coroutine takes it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "util/named_thread.hpp"

namespace strevalix_host {

class Runtime {
  public:
    struct Options {
        std::string worker_name = "strevalix-worker";
        std::size_t workers = 2;
        std::string blocking_name = "strevalix-blocking";
        std::size_t blocking_threads = 4;
    };

    // Starts the threads. Throws std::system_error when a thread cannot be
    // started (after stopping the ones already started).
    explicit Runtime(Options options);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    boost::asio::io_context& io_context() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

    // Runs `job` on the blocking pool; nothing waits for it.
    template <class F>
    void post_blocking(F job) {
        boost::asio::post(blocking_, std::move(job));
    }

    // Awaitable: runs `job()` on the blocking pool and resumes the awaiting
    // coroutine on its own executor with the job's result (or exception).
    // g++ 12 destroys a capturing lambda written inside a co_await
    // expression twice, so build the operation first:
    //   auto op = rt.blocking([state] { ... });
    //   auto r = co_await std::move(op);
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F job) {
        using R = std::invoke_result_t<F&>;
        using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
        std::optional<Slot> result;
        std::exception_ptr failure;
        // The coroutine frame outlives the job: the frame is suspended until
        // the handler runs, and stop() joins the pool before the frame can be
        // destroyed with the io_context.
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [&](auto handler) {
                auto work = boost::asio::make_work_guard(
                    boost::asio::get_associated_executor(handler, io_.get_executor()));
                boost::asio::post(blocking_, [&job, &result, &failure, work = std::move(work),
                                              handler = std::move(handler)]() mutable {
                    try {
                        if constexpr (std::is_void_v<R>) {
                            job();
                            result.emplace(true);
                        } else {
                            result.emplace(job());
                        }
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    auto back = work.get_executor();
                    work.reset();
                    boost::asio::post(back, std::move(handler));
                });
            },
            boost::asio::use_awaitable);
        if (failure) std::rethrow_exception(failure);
        if constexpr (std::is_void_v<R>) {
            co_return;
        } else {
            co_return std::move(*result);
        }
    }

    // Runs a coroutine on the workers and waits for its result from a thread
    // that is not one of them (for example main).
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

    // Stops the workers and the blocking pool and joins them. Called from one
    // of the runtime's own threads it only asks them to stop; the owner's
    // stop() or the destructor joins. The runtime must not be destroyed on one
    // of its own threads.
    void stop();
    bool stopping() const { return io_.stopped(); }

    // The runtime whose worker or blocking thread calls this; nullptr on
    // every other thread.
    static Runtime* current();

  private:
    bool on_own_thread() const;
    void join_all();

    boost::asio::io_context io_;
    boost::asio::io_context blocking_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        io_work_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        blocking_work_;
    std::vector<NamedThread> workers_;
    std::vector<NamedThread> pool_;
    std::vector<std::thread::id> ids_;
    std::mutex stop_mu_;
    std::mutex join_mu_;
};

// Awaitable: runs `job()` on the blocking pool of Runtime::current() and
// resumes on the caller's executor with its result. Outside a runtime's
// threads (a bare io_context) there is no pool to hand it to, and the job
// runs on the calling thread.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job) {
    Runtime* rt = Runtime::current();
    if (rt == nullptr) co_return job();
    auto op = rt->blocking(std::move(job));
    co_return co_await std::move(op);
}

}  // namespace strevalix_host
