// A thread with a name. Linux keeps at most 15 bytes of a thread's name, so
// the OS thread gets the first 15 bytes while the full name stays available
// for log lines (`current_thread_name()` inside the thread, `name()` outside).
// The thread gets a stop token; on destruction the owner asks it to stop and
// joins it unless it was explicitly detached.
#pragma once

#include <concepts>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace strevalix_host {

// The full name of the calling thread: the name given to its NamedThread (or
// to `set_current_thread_name`), empty for threads started otherwise.
const std::string& current_thread_name();

// Names the calling thread: the full name for logs, its first 15 bytes on the
// OS thread.
void set_current_thread_name(std::string_view name);

class NamedThread {
  public:
    NamedThread() = default;

    // Starts `body(std::stop_token)` on a new thread called `name`. Throws
    // std::system_error when no thread can be started, as std::jthread does.
    template <class F>
    requires std::invocable<F&, std::stop_token> NamedThread(std::string name, F body)
        : name_(std::move(name)),
          thread_([name = name_, body = std::move(body)](std::stop_token stop) mutable {
              set_current_thread_name(name);
              body(std::move(stop));
          }) {}

    NamedThread(NamedThread&&) noexcept = default;
    NamedThread& operator=(NamedThread&&) noexcept = default;

    const std::string& name() const { return name_; }
    bool joinable() const { return thread_.joinable(); }
    std::thread::id get_id() const { return thread_.get_id(); }
    // The OS thread, valid until the thread is joined or detached.
    std::jthread::native_handle_type native_handle() { return thread_.native_handle(); }
    std::stop_source stop_source() { return thread_.get_stop_source(); }
    std::stop_token stop_token() const { return thread_.get_stop_token(); }
    bool request_stop() { return thread_.request_stop(); }

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Lets the thread run on without an owner; it is then neither stopped nor
    // joined by this object.
    void detach() {
        if (thread_.joinable()) thread_.detach();
    }

    // Asks the thread to stop and joins it (std::jthread's destructor).
    ~NamedThread() = default;

  private:
    std::string name_;
    std::jthread thread_;
};

}  // namespace strevalix_host
