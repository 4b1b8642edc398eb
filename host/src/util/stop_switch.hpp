// A request to stop something that may not be running yet: `request` runs
// the stop action when one is armed, and otherwise keeps the request so that
// arming runs the action at once. Every call may come from any thread; the
// action runs at most once.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace strevalix_host {

class StopSwitch {
  public:
    void arm(std::function<void()> action) {
        std::unique_lock lock(mu_);
        if (fired_) return;
        if (requested_) {
            fired_ = true;
            lock.unlock();
            action();
            return;
        }
        action_ = std::move(action);
    }

    void request() {
        std::function<void()> action;
        {
            std::lock_guard lock(mu_);
            requested_ = true;
            if (fired_ || !action_) return;
            fired_ = true;
            action = std::move(action_);
        }
        action();
    }

    bool requested() const {
        std::lock_guard lock(mu_);
        return requested_;
    }

  private:
    mutable std::mutex mu_;
    std::function<void()> action_;
    bool requested_ = false;
    bool fired_ = false;
};

}  // namespace strevalix_host
