/*
 * Plays input events from many senders through injectors owned by one thread. InputSender::send()
 * queues an event with its session's route; ServiceLoop takes whatever has piled up as a batch,
 * groups it by target and plays each group through that target's Slot. Slots are touched by the
 * service thread alone and need no lock, whereas an InputRoute is shared with the session's stream
 * and guards its path with a mutex. Injectors are opened when input arrives, and failures are
 * retried on later input, not by a timer.
 */
#include "inject/service.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "inject/coalesce.hpp"
#include "inject/open.hpp"
#include "strevalix/log.hpp"
#include "util/named_thread.hpp"

namespace strevalix_host::inject {
namespace {

constexpr std::string_view kServiceLogTarget = "strevalix_host::inject";
// The pause after a failure before a slot tries to open again; events reaching the slot meanwhile
// are discarded, not kept.
constexpr auto kRetryAfter = std::chrono::seconds(2);

using strevalix::log::kv;
using Clock = ServiceHooks::Clock;

std::string optional_name(const std::optional<Backend>& b) {
    return b ? std::string(backend_name(*b)) : std::string("none");
}

// One injector of the service thread: the back-end it was built for and
// the time of its last failed open or inject. A routed slot serves the one
// session whose gamescope relay file it is keyed by.
struct Slot {
    InjectorPtr injector;
    // What play() compares with the wanted back-end to decide on reopening.
    std::optional<Backend> open_backend;
    // Cleared by a successful open; while empty, an open may be tried at once.
    std::optional<Clock::time_point> last_failure;
    // Weak, so that the slot does not keep an ended session's route alive; drop_stale() recognises
    // the end by lock() failing.
    std::weak_ptr<const InputRoute> owner;  // routed slots only
};

// The state of the service thread: the shared slot (key "") and one slot
// per session with a gamescope of its own (keyed by its relay file).
class ServiceLoop {
  public:
    explicit ServiceLoop(ServiceHooks hooks) : hooks_(std::move(hooks)) {}

    void run(const chan::Receiver<RoutedEvent>& rx) {
        for (;;) {
            // Waits for one event, then drains the queue without waiting, so that coalesce() gets
            // the whole backlog to work on. An empty result means that every sender is gone.
            auto first = rx.recv();
            if (!first) break;
            std::vector<RoutedEvent> batch{std::move(*first)};
            while (auto more = rx.try_recv()) batch.push_back(std::move(*more));
            handle_batch(batch);
        }
        SX_DEBUG(kServiceLogTarget, "injector service stopped (host shutting down)");
        slots_.clear();
    }

  private:
    struct Group {
        std::string key;
        std::shared_ptr<const InputRoute> route;
        std::vector<InputEvent> events;
    };

    void handle_batch(const std::vector<RoutedEvent>& batch) {
        // Chosen once per batch, so all its events are sorted and played for the same back-end.
        // Stale slots go before any event is played, which closes the injector of a gamescope the
        // session has left.
        const Backend want = hooks_.choose();
        drop_stale(want);
        // Each target's events in their order.
        std::vector<Group> groups;
        for (const auto& r : batch) {
            const auto key = key_of(want, r);
            if (!key) {
                SX_DEBUG(kServiceLogTarget,
                         "input dropped — the session's gamescope is not up yet");
                continue;
            }
            auto g = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group& x) { return x.key == *key; });
            if (g == groups.end()) {
                // The shared group carries no route, even if its first event had one, because the
                // shared slot belongs to no session.
                groups.push_back({*key, key->empty() ? nullptr : r.route, {}});
                g = std::prev(groups.end());
            }
            g->events.push_back(r.event);
        }
        for (const auto& g : groups) {
            // An existing slot is kept with its open injector and failure time; the owner is
            // recorded just once, on creation.
            auto [it, added] = slots_.try_emplace(g.key);
            if (added) it->second.owner = g.route;
            play(it->second, want, g.key, g.events);
        }
    }

    // The slot an event goes to: "" for the shared one, the relay file of
    // the session's own gamescope, or nothing while that is not known.
    static std::optional<std::string> key_of(Backend want, const RoutedEvent& r) {
        // Routes matter for GamescopeEi alone; with any other back-end all events share one slot.
        if (want != Backend::GamescopeEi || !r.route) return std::string();
        const auto relay = r.route->eis_relay();
        if (!relay) return std::nullopt;
        // An empty path gives the key "", which is the shared slot. A path such as "/tmp/a" gets a
        // slot of its own, while a route not yet set returned nothing above.
        return relay->string();
    }

    // Lets go of the slots of sessions that have ended or moved to another
    // gamescope, and of every routed slot once gamescope is not wanted.
    void drop_stale(Backend want) {
        std::erase_if(slots_, [&](const auto& entry) {
            // The shared slot has no owner and would otherwise be erased with each batch.
            if (entry.first.empty()) return false;
            const auto owner = entry.second.owner.lock();
            return want != Backend::GamescopeEi || !owner ||
                   owner->eis_relay() != std::filesystem::path(entry.first);
        });
    }

    // Opens or replaces the slot's injector as needed, then plays the events in order. When no
    // injector can be had, the events are dropped.
    void play(Slot& slot, Backend want, const std::filesystem::path& relay,
              const std::vector<InputEvent>& events) {
        if (slot.injector) {
            if (want != slot.open_backend) {
                SX_INFO(kServiceLogTarget,
                        "input: backend changed — reopening injector for the active session",
                        kv("open_backend", optional_name(slot.open_backend)),
                        kv("want", backend_name(want)));
                // The old injector is closed before the new one opens. A changed back-end is tried
                // at once, without the retry pause.
                slot.injector.reset();
                if (!open(slot, want, relay)) return;
            }
        } else {
            // After a failure at 10.0 s, input at 11.5 s is dropped and input at 12.0 s tries
            // again.
            if (slot.last_failure && hooks_.now() - *slot.last_failure < kRetryAfter) return;
            if (!open(slot, want, relay)) return;
        }
        // The list holds one target's events, so coalescing cannot mix sessions.
        for (const auto& ev : coalesce(events)) {
            if (auto r = slot.injector->inject(ev); !r) {
                SX_WARN(kServiceLogTarget, "inject failed — reopening injector",
                        kv("error", r.error().message()));
                slot.injector.reset();
                slot.open_backend.reset();
                // A failed inject starts the same pause as a failed open, so a back-end that opens
                // but then fails is not reopened for every batch. The rest of this list is given
                // up.
                slot.last_failure = hooks_.now();
                return;
            }
        }
    }

    // Expects a slot without an injector, and sets injector and back-end together so that play()
    // sees them agree.
    bool open(Slot& slot, Backend want, const std::filesystem::path& relay) {
        auto opened = hooks_.open(want, relay);
        if (!opened) {
            SX_ERROR(kServiceLogTarget, "pointer/keyboard injection unavailable — will retry",
                     kv("error", opened.error().message()));
            slot.open_backend.reset();
            slot.last_failure = hooks_.now();
            return false;
        }
        if (relay.empty()) {
            SX_INFO(kServiceLogTarget, "input injector ready (host-lifetime)",
                    kv("backend", backend_name(want)));
        } else {
            SX_INFO(kServiceLogTarget, "input injector ready (host-lifetime)",
                    kv("backend", backend_name(want)), kv("eis_relay", relay.string()));
        }
        slot.injector = std::move(*opened);
        slot.open_backend = want;
        slot.last_failure.reset();
        return true;
    }

    ServiceHooks hooks_;
    std::map<std::string, Slot> slots_;
};

// Fills in just the hooks left empty, so a test can replace one and ServiceLoop can call all three
// unchecked.
ServiceHooks with_defaults(ServiceHooks hooks) {
    if (!hooks.choose) hooks.choose = [] { return default_backend(); };
    if (!hooks.open) {
        hooks.open = [](Backend b, const std::filesystem::path& relay) {
            return inject::open(b, relay);
        };
    }
    if (!hooks.now) hooks.now = [] { return Clock::now(); };
    return hooks;
}

}  // namespace

void InputRoute::set_eis_relay(std::filesystem::path relay) {
    std::lock_guard lock(mu_);
    relay_ = std::move(relay);
}

std::optional<std::filesystem::path> InputRoute::eis_relay() const {
    // Hands out a copy made under the lock, since the stream may set a new path while the service
    // thread uses this one.
    std::lock_guard lock(mu_);
    return relay_;
}

InputSender InputSender::for_route(std::shared_ptr<const InputRoute> route) const {
    // Works on a copy: the original sender keeps its own route.
    InputSender routed = *this;
    routed.route_ = std::move(route);
    return routed;
}

std::expected<void, InputEvent> InputSender::send(const InputEvent& ev) const {
    chan::SendStatus status;
    if (routed_) {
        status = routed_.try_send(RoutedEvent{ev, route_});
    } else if (plain_) {
        status = plain_.try_send(ev);
    } else {
        return std::unexpected(ev);
    }
    if (status == chan::SendStatus::full) {
        // Logged at the 1st, 2nd, 4th, 8th… drop: a stuck injector does not
        // flood the log.
        static std::atomic<std::uint64_t> dropped{0};
        const auto n = dropped.fetch_add(1, std::memory_order_relaxed) + 1;
        // True for powers of two: 8 & 7 is 0 and gets logged, 6 & 5 is 4 and does not. The count
        // is shared by all senders in the process.
        if ((n & (n - 1)) == 0) {
            SX_WARN(kServiceLogTarget, "input events dropped — the injector is falling behind",
                    kv("dropped", n));
        }
    }
    if (status != chan::SendStatus::sent) return std::unexpected(ev);
    return {};
}

InjectorService InjectorService::start() {
    return start_with({});
}

InjectorService InjectorService::start_with(ServiceHooks hooks) {
    auto [tx, rx] = chan::bounded<RoutedEvent>(kInjectorQueue);
    try {
        // The closure owns the receiver. If the thread cannot start, both are destroyed during
        // unwinding, and later sends find the channel closed.
        NamedThread thread(
            "strevalix-injector",
            [rx = std::move(rx), hooks = with_defaults(std::move(hooks))](std::stop_token) mutable {
                ServiceLoop loop(std::move(hooks));
                loop.run(rx);
                rx.reset();
            });
        thread.detach();
    } catch (const std::system_error& e) {
        SX_ERROR(kServiceLogTarget,
                 "injector service thread spawn failed — pointer/keyboard input disabled",
                 kv("error", e.what()));
    }
    return InjectorService(InputSender(std::move(tx)));
}

}  // namespace strevalix_host::inject
