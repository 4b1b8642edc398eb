#include "util/runtime.hpp"

#include <algorithm>

namespace strevalix_host {

namespace {

thread_local Runtime* t_current = nullptr;

void run_until_stopped(boost::asio::io_context& io) {
    // A handler that throws would end this thread's run(); the exception is
    // dropped and the thread goes on serving.
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
        }
    }
}

}  // namespace

Runtime::Runtime(Options options) {
    io_work_.emplace(io_.get_executor());
    blocking_work_.emplace(blocking_.get_executor());
    try {
        for (std::size_t i = 0; i < std::max<std::size_t>(options.workers, 1); ++i) {
            workers_.emplace_back(options.worker_name, [this](std::stop_token) {
                t_current = this;
                run_until_stopped(io_);
            });
            ids_.push_back(workers_.back().get_id());
        }
        for (std::size_t i = 0; i < std::max<std::size_t>(options.blocking_threads, 1); ++i) {
            pool_.emplace_back(options.blocking_name, [this](std::stop_token) {
                t_current = this;
                run_until_stopped(blocking_);
            });
            ids_.push_back(pool_.back().get_id());
        }
    } catch (...) {
        stop();
        throw;
    }
}

Runtime* Runtime::current() {
    return t_current;
}

Runtime::~Runtime() {
    stop();
}

bool Runtime::on_own_thread() const {
    return std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end();
}

void Runtime::stop() {
    {
        std::lock_guard lock(stop_mu_);
        io_work_.reset();
        blocking_work_.reset();
        io_.stop();
        blocking_.stop();
    }
    if (on_own_thread()) return;
    // A runtime thread that calls stop() never takes this lock, so a join
    // here cannot wait on a thread that waits for the lock.
    std::lock_guard lock(join_mu_);
    join_all();
}

void Runtime::join_all() {
    // Workers first: once they are gone no coroutine hands a new job to the
    // pool; then the pool finishes the job it runs.
    for (auto& t : workers_) {
        if (t.get_id() != std::this_thread::get_id()) t.join();
    }
    for (auto& t : pool_) {
        if (t.get_id() != std::this_thread::get_id()) t.join();
    }
}

}  // namespace strevalix_host
