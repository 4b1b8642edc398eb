// Input for KDE Plasma through KWin's fake-input protocol: pointer, buttons,
// scrolling, keys and touch, with absolute positions mapped onto KWin's
// logical desktop through the outputs' modes and xdg-output geometry.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "error.hpp"
#include "inject/injector.hpp"

namespace strevalix_host::inject {

class WaylandQueue;
struct KwinState;

class KwinFakeInjector : public InputInjector {
  public:
    using Clock = std::chrono::steady_clock;

    // Connects, binds org_kde_kwin_fake_input (which KWin offers only to
    // clients its desktop file authorises), authenticates and reads the
    // output geometry.
    [[nodiscard]] static Result<InjectorPtr> open();

    // Releases held keys and buttons and lifts held touches (while the
    // connection works), then closes the connection.
    ~KwinFakeInjector() override;

    [[nodiscard]] Result<> inject(const InputEvent& ev) override;

    // Brings the output geometry up to date: at most once per 500 ms, at
    // most 3 roundtrips; errors are left to the next inject.
    void refresh_geometry();

  private:
    KwinFakeInjector();
    void play(const InputEvent& ev);
    struct Point {
        double x, y;
    };
    std::optional<Point> map_absolute(const InputEvent& ev);
    bool allowed(std::uint32_t since, const char* request);
    void release_held();

    std::unique_ptr<WaylandQueue> queue_;
    std::unique_ptr<KwinState> state_;
    std::optional<Clock::time_point> last_refresh_;
    std::set<std::uint32_t> held_keys_;
    std::set<std::uint32_t> held_buttons_;
    std::set<std::uint32_t> held_touches_;
    bool warned_version_ = false;
};

}  // namespace strevalix_host::inject
