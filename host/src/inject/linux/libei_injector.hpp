// The EI injector: plays input through an EIS server (Mutter, the
// RemoteDesktop portal or gamescope) from a worker thread of its own that
// holds one EI session. inject only queues; once the worker has ended every
// inject fails, and the owner opens a new injector.
#pragma once

#include <memory>

#include "error.hpp"
#include "inject/ei/sources.hpp"
#include "inject/injector.hpp"

namespace strevalix_host::inject {

namespace ei {
class InputQueue;
}

class LibeiInjector : public InputInjector {
  public:
    // Spawns the "strevalix-libei" worker for SOURCE and returns at once.
    [[nodiscard]] static Result<InjectorPtr> open_with(ei::EisSource source,
                                                       ei::EiLimits limits = {});

    // Closes the queue: the session releases what it holds and ends.
    ~LibeiInjector() override;

    [[nodiscard]] Result<> inject(const InputEvent& ev) override;

  private:
    explicit LibeiInjector(std::shared_ptr<ei::InputQueue> queue) : queue_(std::move(queue)) {}

    std::shared_ptr<ei::InputQueue> queue_;
};

}  // namespace strevalix_host::inject
