// The input-test command: a pointer square and key and button taps played
// through the desktop's injector, to watch in a focused window.
#pragma once

#include <chrono>

#include "error.hpp"
#include "inject/injector.hpp"

namespace strevalix_host::inject {

struct InputTestTiming {
    std::chrono::milliseconds focus_wait{4000};  // before the first event
    std::chrono::milliseconds step{50};          // after each of the 160 steps
};

// Opens the injector of the default back-end, waits, plays the script and
// closes it. Only opening the injector can fail.
Result<void> run_input_test();
Result<void> run_input_test(const InputTestTiming& timing);

// The script: 160 steps of 12-unit relative moves, ten per side of a square
// drawn clockwise four times; every 20th step also taps A and the left
// button. A failed move is logged and the script goes on; failed taps are
// ignored.
void play_input_test(InputInjector& injector, std::chrono::milliseconds step);

}  // namespace strevalix_host::inject
