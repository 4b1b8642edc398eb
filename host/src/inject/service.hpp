// The host-lifetime injector service: producers send input events without
// waiting; one detached thread, "strevalix-injector", plays them through the
// injector of the back-end wanted at the time, opened on the first input.
// A session streaming a gamescope of its own has its input played into that
// gamescope only, through an injector of its own; every other input shares
// one injector.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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

// Where one session's input goes when the session has a desktop of its own:
// the relay file naming the EIS socket of the gamescope it streams, known
// once that output exists. Set by the session's stream, read by the service
// thread.
// Until the session's output exists the route is not known, and the
// session's input to gamescope is dropped rather than sent where another
// session's gamescope could get it.
class InputRoute {
  public:
    // RELAY, or empty when the output has no relay file of its own (its input
    // goes through the shared relay file).
    void set_eis_relay(std::filesystem::path relay);
    // Nothing until set.
    std::optional<std::filesystem::path> eis_relay() const;

  private:
    mutable std::mutex mu_;
    std::optional<std::filesystem::path> relay_;
};

// An event with the route of the session that sent it (none for input that
// belongs to no session).
struct RoutedEvent {
    InputEvent event;
    std::shared_ptr<const InputRoute> route;
};

// A sending end of the service's channel; copies are further senders. The
// thread ends once every sender is gone.
class InputSender {
  public:
    InputSender() = default;
    explicit InputSender(chan::Sender<RoutedEvent> sender) : routed_(std::move(sender)) {}
    // A sender onto a plain channel of events: routes are not passed on.
    explicit InputSender(chan::Sender<InputEvent> sender) : plain_(std::move(sender)) {}

    // The same channel, with the events tagged with ROUTE: one session's
    // sender.
    InputSender for_route(std::shared_ptr<const InputRoute> route) const;

    // Queues the event without blocking. Once the service thread has ended
    // (or never started), or while its queue is full, the event is handed
    // back; drops for a full queue are counted and logged.
    std::expected<void, InputEvent> send(const InputEvent& ev) const;

  private:
    chan::Sender<RoutedEvent> routed_;
    chan::Sender<InputEvent> plain_;
    std::shared_ptr<const InputRoute> route_;
};

// What the service thread uses of the outside world; tests replace parts.
struct ServiceHooks {
    using Clock = std::chrono::steady_clock;
    std::function<Backend()> choose;  // default_backend
    // inject::open: the back-end, and for GamescopeEi the relay file of the
    // session's own gamescope (empty: the shared relay file).
    std::function<Result<InjectorPtr>(Backend, const std::filesystem::path& eis_relay)> open;
    std::function<Clock::time_point()> now;  // the monotonic clock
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
