/*
 * Opens the default back-end's injector, waits, and then plays a fixed script of pointer moves and
 * taps through it on the calling thread. Each step is computed from its number alone, so the
 * script keeps no state between steps. The injector belongs to run_input_test and is destroyed
 * when that returns.
 */
#include "inject/input_test.hpp"

#include <cstdint>
#include <thread>

#include "inject/backend.hpp"
#include "inject/open.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::inject {

namespace {

using strevalix::log::kv;

constexpr std::string_view kTarget = "strevalix_host";
constexpr int kSteps = 160;
constexpr std::int32_t kStride = 12;
constexpr std::uint32_t kKeyA = 0x41;

// Signed deltas travel in the unsigned fields b and c as their 32-bit pattern: -12 is stored as
// 4294967284, and the receiving side casts it back.
InputEvent event(std::uint8_t kind, std::uint32_t a = 0, std::int32_t dx = 0, std::int32_t dy = 0) {
    InputEvent e;
    e.kind = kind;
    e.a = a;
    e.b = static_cast<std::uint32_t>(dx);
    e.c = static_cast<std::uint32_t>(dy);
    return e;
}

InputEvent move_for(int step) {
    // Ten steps make one side of 10 * 12 = 120 units, and the side repeats every 40 steps. Step 47
    // gives 47 / 10 = 4 and 4 % 4 = 0, so it moves right again.
    switch ((step / 10) % 4) {
        case 0:
            return event(InputEvent::MouseMove, 0, kStride, 0);
        case 1:
            return event(InputEvent::MouseMove, 0, 0, kStride);
        case 2:
            return event(InputEvent::MouseMove, 0, -kStride, 0);
        default:
            return event(InputEvent::MouseMove, 0, 0, -kStride);
    }
}

}  // namespace

void play_input_test(InputInjector& injector, std::chrono::milliseconds step) {
    for (int i = 0; i < kSteps; ++i) {
        if (auto r = injector.inject(move_for(i)); !r) {
            SX_WARN(kTarget, "input-test: inject failed", kv("error", r.error().message()));
        }
        // True for 8 of the 160 steps (0, 20, 40 and so on). Each press is followed by its
        // release, so the script leaves nothing held down.
        if (i % 20 == 0) {
            for (const auto& tap :
                 {event(InputEvent::KeyDown, kKeyA), event(InputEvent::KeyUp, kKeyA),
                  event(InputEvent::MouseButtonDown, strevalix::mouse_button::kLeft),
                  event(InputEvent::MouseButtonUp, strevalix::mouse_button::kLeft)}) {
                (void)injector.inject(tap);
            }
        }
        std::this_thread::sleep_for(step);
    }
}

Result<void> run_input_test() {
    return run_input_test(InputTestTiming{});
}

Result<void> run_input_test(const InputTestTiming& timing) {
    const Backend backend = default_backend();
    SX_INFO(kTarget, "input-test: opening injector", kv("backend", backend_name(backend)));
    auto injector = open(backend);
    if (!injector) return err(std::move(injector.error()));
    // The injector is already open during this wait, which gives the user time to focus the window
    // to watch.
    std::this_thread::sleep_for(timing.focus_wait);
    SX_INFO(kTarget,
            "input-test: injecting a mouse square + 'A'/click taps for ~8s (watch wev / focused "
            "app)");
    play_input_test(**injector, timing.step);
    SX_INFO(kTarget, "input-test: done");
    return {};
}

}  // namespace strevalix_host::inject
