// SIGINT and SIGTERM as requests to stop in order. The signals are taken by
// an Asio signal set on the runtime, never in a raw handler: the first one
// calls `on_first` with its number on the runtime; a second one ends the
// process at once with that signal's default action. Destroying the object
// gives both signals their default action back.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace strevalix_host {

class StopSignals {
  public:
    using OnFirst = std::function<void(int signal_number)>;

    // Throws boost::system::system_error when the signals cannot be taken.
    StopSignals(boost::asio::any_io_executor executor, OnFirst on_first);
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    // Must run while the runtime's workers still run (it waits for them to
    // let the signals go).
    ~StopSignals();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// "SIGINT", "SIGTERM", else "signal".
const char* stop_signal_name(int signal_number);

// The INFO line of a first stop signal, under the stopping module's target.
void log_stop_request(std::string_view target, int signal_number);

}  // namespace strevalix_host
