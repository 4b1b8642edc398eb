// The nice level of the calling thread, for the threads of a stream.
#pragma once

#include <optional>
#include <string_view>

namespace strevalix_host {

// nice −10 for `critical` threads, −5 otherwise; a refusal only logs DEBUG
// (under `log_target`).
void boost_thread_priority(bool critical, std::string_view log_target);

// Puts the calling thread's nice level back to what it was at construction.
class ThreadNiceRestore {
  public:
    ThreadNiceRestore();
    ~ThreadNiceRestore();
    ThreadNiceRestore(const ThreadNiceRestore&) = delete;
    ThreadNiceRestore& operator=(const ThreadNiceRestore&) = delete;

  private:
    std::optional<int> nice_;
};

}  // namespace strevalix_host
