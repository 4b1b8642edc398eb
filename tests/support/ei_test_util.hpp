// Shared helpers of the EI tests: bounded waits on the log and on the
// injector's end.
#pragma once

#include <algorithm>
#include <chrono>
#include <initializer_list>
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

// Waits (up to 10 s) until, for each of NEEDLES, one line holds both it and
// PREFIX: e.g. until devices of each capability were logged as resumed.
inline bool wait_log_each(sxtest::LogCapture& log, const std::string& prefix,
                          std::initializer_list<std::string> needles) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto lines = log.lines();
        bool all = true;
        for (const auto& n : needles) {
            all = all && std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                      return l.find(prefix) != std::string::npos && l.find(n) != std::string::npos;
                  });
        }
        if (all) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
