// The pointer, keyboard and touch injector interface: one compositor-side
// input protocol behind one operation.
#pragma once

#include <memory>

#include "error.hpp"
#include "strevalix/input.hpp"

namespace strevalix_host::inject {

using strevalix::InputEvent;

class InputInjector {
  public:
    virtual ~InputInjector() = default;

    // Plays one event. An error means the injector is broken: its owner
    // destroys it and opens a new one later. Destroying an injector releases
    // its compositor connection.
    [[nodiscard]] virtual Result<> inject(const InputEvent& ev) = 0;
};

using InjectorPtr = std::unique_ptr<InputInjector>;

}  // namespace strevalix_host::inject
