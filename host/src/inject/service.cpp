#include "inject/service.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "inject/coalesce.hpp"
#include "inject/open.hpp"
#include "strevalix/log.hpp"
#include "util/named_thread.hpp"

namespace strevalix_host::inject {
namespace {

constexpr std::string_view kLogTarget = "strevalix_host::inject";
constexpr auto kRetryAfter = std::chrono::seconds(2);

using strevalix::log::kv;
using Clock = ServiceHooks::Clock;

std::string optional_name(const std::optional<Backend>& b) {
    return b ? std::string(backend_name(*b)) : std::string("none");
}

// The state of the service thread: at most one open injector, the back-end
// it was built for, and the time of the last failed open or inject.
class ServiceLoop {
  public:
    explicit ServiceLoop(ServiceHooks hooks) : hooks_(std::move(hooks)) {}

    void run(const chan::Receiver<InputEvent>& rx) {
        for (;;) {
            auto first = rx.recv();
            if (!first) break;
            std::vector<InputEvent> batch{*first};
            while (auto more = rx.try_recv()) batch.push_back(*more);
            handle_batch(batch);
        }
        SX_DEBUG(kLogTarget, "injector service stopped (host shutting down)");
        injector_.reset();
    }

  private:
    void handle_batch(const std::vector<InputEvent>& batch) {
        const Backend want = hooks_.choose();
        if (injector_) {
            if (want != open_backend_) {
                SX_INFO(kLogTarget,
                        "input: backend changed — reopening injector for the active session",
                        kv("open_backend", optional_name(open_backend_)),
                        kv("want", backend_name(want)));
                injector_.reset();
                if (!open(want)) return;
            }
        } else {
            if (last_failure_ && hooks_.now() - *last_failure_ < kRetryAfter) return;
            if (!open(want)) return;
        }
        for (const auto& ev : coalesce(batch)) {
            if (auto r = injector_->inject(ev); !r) {
                SX_WARN(kLogTarget, "inject failed — reopening injector",
                        kv("error", r.error().message()));
                injector_.reset();
                open_backend_.reset();
                last_failure_ = hooks_.now();
                return;
            }
        }
    }

    bool open(Backend want) {
        auto opened = hooks_.open(want);
        if (!opened) {
            SX_ERROR(kLogTarget, "pointer/keyboard injection unavailable — will retry",
                     kv("error", opened.error().message()));
            open_backend_.reset();
            last_failure_ = hooks_.now();
            return false;
        }
        SX_INFO(kLogTarget, "input injector ready (host-lifetime)",
                kv("backend", backend_name(want)));
        injector_ = std::move(*opened);
        open_backend_ = want;
        last_failure_.reset();
        return true;
    }

    ServiceHooks hooks_;
    InjectorPtr injector_;
    std::optional<Backend> open_backend_;
    std::optional<Clock::time_point> last_failure_;
};

ServiceHooks with_defaults(ServiceHooks hooks) {
    if (!hooks.choose) hooks.choose = [] { return default_backend(); };
    if (!hooks.open) hooks.open = [](Backend b) { return inject::open(b); };
    if (!hooks.now) hooks.now = [] { return Clock::now(); };
    return hooks;
}

}  // namespace

std::expected<void, InputEvent> InputSender::send(const InputEvent& ev) const {
    if (!sender_) return std::unexpected(ev);
    const auto status = sender_.try_send(ev);
    if (status == chan::SendStatus::full) {
        // Logged at the 1st, 2nd, 4th, 8th… drop: a stuck injector does not
        // flood the log.
        static std::atomic<std::uint64_t> dropped{0};
        const auto n = dropped.fetch_add(1, std::memory_order_relaxed) + 1;
        if ((n & (n - 1)) == 0) {
            SX_WARN(kLogTarget, "input events dropped — the injector is falling behind",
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
    auto [tx, rx] = chan::bounded<InputEvent>(kInjectorQueue);
    try {
        NamedThread thread(
            "strevalix-injector",
            [rx = std::move(rx), hooks = with_defaults(std::move(hooks))](std::stop_token) mutable {
                ServiceLoop loop(std::move(hooks));
                loop.run(rx);
                rx.reset();
            });
        thread.detach();
    } catch (const std::system_error& e) {
        SX_ERROR(kLogTarget,
                 "injector service thread spawn failed — pointer/keyboard input disabled",
                 kv("error", e.what()));
    }
    return InjectorService(InputSender(std::move(tx)));
}

}  // namespace strevalix_host::inject
