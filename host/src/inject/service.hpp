// The host-lifetime injector service: producers send input events without
// waiting; one detached thread, "strevalix-injector", plays them through the
// injector of the back-end wanted at the time, opened on the first input.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>

#include "error.hpp"
#include "inject/backend.hpp"
#include "inject/injector.hpp"
#include "util/channel.hpp"

namespace strevalix_host::inject {

// The most input events waiting for the injector. Input arrives from the
// network; a desktop that stops taking it must not grow the host without
// limit. A client sends at most a few thousand events a second (a 1 kHz
// mouse with a keyboard and pads), so this is many seconds of input: it
// fills only when the injector is stuck, and the newest events are dropped
// then.
inline constexpr std::size_t kInjectorQueue = 65'536;

// A sending end of the service's channel; copies are further senders. The
// thread ends once every sender is gone.
class InputSender {
  public:
    InputSender() = default;
    explicit InputSender(chan::Sender<InputEvent> sender) : sender_(std::move(sender)) {}

    // Queues the event without blocking. Once the service thread has ended
    // (or never started), or while its queue is full, the event is handed
    // back; drops for a full queue are counted and logged.
    std::expected<void, InputEvent> send(const InputEvent& ev) const;

  private:
    chan::Sender<InputEvent> sender_;
};

// What the service thread uses of the outside world; tests replace parts.
struct ServiceHooks {
    using Clock = std::chrono::steady_clock;
    std::function<Backend()> choose;                   // default_backend
    std::function<Result<InjectorPtr>(Backend)> open;  // inject::open
    std::function<Clock::time_point()> now;            // the monotonic clock
};

class InjectorService {
  public:
    // Creates the channel and spawns the detached service thread. Never
    // fails: when the thread cannot start, logs ERROR and every send fails.
    static InjectorService start();
    static InjectorService start_with(ServiceHooks hooks);

    const InputSender& sender() const { return sender_; }
    std::expected<void, InputEvent> send(const InputEvent& ev) const { return sender_.send(ev); }

  private:
    explicit InjectorService(InputSender sender) : sender_(std::move(sender)) {}
    InputSender sender_;
};

}  // namespace strevalix_host::inject
