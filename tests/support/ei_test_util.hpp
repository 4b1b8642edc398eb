// Shared helpers of the EI tests: bounded waits on the log and on the
// injector's end.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "inject/injector.hpp"
#include "log_capture.hpp"

namespace eitest {

// Waits (up to 10 s) until the log holds NEEDLE at least COUNT times.
inline bool wait_log(sxtest::LogCapture& log, const std::string& needle, std::size_t count = 1) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.count(needle) < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The log line holding NEEDLE, or empty.
inline std::string log_line(sxtest::LogCapture& log, const std::string& needle) {
    for (const auto& l : log.lines()) {
        if (l.find(needle) != std::string::npos) return l;
    }
    return {};
}

// Waits (up to 10 s) for inject to fail, as it does once the worker ended;
// the error text, or empty when it never failed.
inline std::string wait_inject_error(strevalix_host::inject::InputInjector& inj) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        auto r = inj.inject({strevalix::InputEvent::MouseMove, 0, 1, 1, 0});
        if (!r) return r.error().message();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
}

}  // namespace eitest
