// Collects log lines written while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "strevalix/log.hpp"

namespace sxtest {

// Registers itself as the logger's test sink on construction and clears the sink on destruction,
// so tests can search the lines logged in between; sink() appends and lines() copies under one
// mutex.
class LogCapture {
  public:
    LogCapture() { strevalix::log::set_sink_for_tests(&LogCapture::sink, this); }
    ~LogCapture() { strevalix::log::set_sink_for_tests(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Counts matching lines, not matches: a line that holds the needle twice adds 1.
    std::size_t count(std::string_view needle) {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }

  private:
    static void sink(std::string_view line, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard lock(self->mu_);
        self->lines_.emplace_back(line);
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace sxtest
