// Collects log lines written while it lives.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "strevalix/log.hpp"

namespace sxtest {

// Registers itself as the log's test sink and stores each line it is handed, under a mutex because
// lines may come from several threads. The sink is a static function, so the object travels along
// as the user pointer. Don't nest captures: the destructor clears the sink and does not restore an
// earlier one.
class LogCapture {
  public:
    // Captures what the installed filter lets through; with `level`, installs
    // that default level for the capture's lifetime (back to Info after).
    LogCapture() : LogCapture(std::nullopt) {}
    explicit LogCapture(std::optional<strevalix::log::Level> level) : level_(level) {
        if (level_) strevalix::log::install(strevalix::log::Filter(*level_), false);
        strevalix::log::set_sink_for_tests(&LogCapture::sink, this);
    }
    ~LogCapture() {
        // Unhooked first, so that the install below no longer logs into this object.
        strevalix::log::set_sink_for_tests(nullptr, nullptr);
        if (level_) {
            strevalix::log::install(strevalix::log::Filter(strevalix::log::Level::Info), false);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::size_t count(std::string_view needle) {
        std::size_t n = 0;
        // Counts matching lines, not occurrences. It works on the copy from lines(), which takes
        // mu_ itself, so mu_ must not be held here.
        for (const auto& l : lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }
    bool saw(std::string_view needle) { return count(needle) != 0; }
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

  private:
    static void sink(std::string_view line, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard lock(self->mu_);
        self->lines_.emplace_back(line);
    }
    std::optional<strevalix::log::Level> level_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace sxtest
