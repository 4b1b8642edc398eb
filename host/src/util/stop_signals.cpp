/*
 * Waits for SIGINT and SIGTERM on one strand and turns the first into a callback and the next into
 * the end of the process. The constructor starts a wait, and a wait that delivers the first signal
 * starts its successor, so one is pending at a time. Each pending handler shares ownership of the
 * state, which keeps the signal set alive until that handler has finished.
 */
#include "util/stop_signals.hpp"

#include <csignal>
#include <cstdlib>
#include <future>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "strevalix/log.hpp"

namespace strevalix_host {

namespace asio = boost::asio;

struct StopSignals::State {
    explicit State(asio::any_io_executor ex)
        : strand(asio::make_strand(ex)), set(strand, SIGINT, SIGTERM) {}
    asio::strand<asio::any_io_executor> strand;
    asio::signal_set set;
    OnFirst on_first;
    bool seen_first = false;
};

namespace {

void end_now(int signal_number) {
    // The default action of SIGINT and SIGTERM ends the process; the parent
    // sees it ended by that signal.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    // Reached only when the raise did not end the process, for example because this thread blocks
    // the signal. The status follows the shell convention: SIGINT is 2, which gives 130.
    std::_Exit(128 + signal_number);
}

void arm(const std::shared_ptr<StopSignals::State>& state) {
    state->set.async_wait(asio::bind_executor(
        state->strand, [state](const boost::system::error_code& ec, int signal_number) {
            if (ec) return;  // let go
            if (state->seen_first) end_now(signal_number);
            state->seen_first = true;
            // The next wait starts before the callback, so it is in place even if the callback
            // throws. The strand still holds the second signal's handler back until the callback
            // has returned.
            arm(state);
            if (state->on_first) state->on_first(signal_number);
        }));
}

}  // namespace

StopSignals::StopSignals(asio::any_io_executor executor, OnFirst on_first)
    : state_(std::make_shared<State>(std::move(executor))) {
    state_->on_first = std::move(on_first);
    arm(state_);
}

StopSignals::~StopSignals() {
    std::promise<void> done;
    auto released = done.get_future();
    // Runs on the strand because a signal set must not be used from two threads at once. `done` is
    // captured by reference, which holds only because the destructor blocks until the lambda has
    // set it.
    asio::dispatch(state_->strand, [state = state_, &done] {
        boost::system::error_code ignored;
        state->set.clear(ignored);
        state->set.cancel(ignored);
        done.set_value();
    });
    released.wait();
}

const char* stop_signal_name(int signal_number) {
    switch (signal_number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "signal";
    }
}

}  // namespace strevalix_host

namespace strevalix_host {

void log_stop_request(std::string_view target, int signal_number) {
    SX_INFO(target,
            "stop requested — closing listeners and ending sessions (signal again to exit at once)",
            strevalix::log::kv("signal", stop_signal_name(signal_number)));
}

}  // namespace strevalix_host
