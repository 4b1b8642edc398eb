// Structured logging on standard error, shared by the core library and the
// host. One line per event:
//   2026-01-02T03:04:05.678901Z  INFO strevalix_host: message key=value ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace strevalix::log {

// Most to least severe. Off disables a target.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
    std::string_view name;
    std::string value;
};

// A field with any fmt-formattable value.
template <class T>
Field kv(std::string_view name, const T& value) {
    return Field{name, fmt::format("{}", value)};
}

// A parsed filter: a default level plus per-target levels. A target directive
// covers the target and every module below it (`a::b` covers `a::b::c`); the
// longest matching target wins.
class Filter {
  public:
    Filter() = default;
    explicit Filter(Level default_level) : default_(default_level) {}

    // Comma-separated directives: "level" or "target=level"; empty ones are
    // skipped. Returns nothing when any directive fails (a bare word that is
    // not a level included) or none is given.
    static std::optional<Filter> parse(std::string_view spec);

    Level level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const {
        return level != Level::Off && level <= level_for(target);
    }

  private:
    Level default_ = Level::Info;
    std::vector<std::pair<std::string, Level>> targets_;
};

// Installs the process-wide filter and colour choice; the default is "info"
// with colour off. The program entry calls it once; tests call it while
// other threads may be logging, which then see the old or the new filter.
// Every installed filter stays in memory for the process's life.
void install(Filter filter, bool colour);

bool enabled(Level level, std::string_view target);

// Writes one event as one whole line.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Messages and field values may carry text from peers. Written into a line,
// control characters and bytes that are not UTF-8 are escaped ("\n",
// "\x1b"), and text past these bounds is cut, its full length noted as
// "...(N bytes)".
inline constexpr std::size_t kFieldBound = 512;
inline constexpr std::size_t kMessageBound = 4096;

// How much of the message and of each field value a line keeps.
struct Bounds {
    std::size_t message = kMessageBound;
    std::size_t field = kFieldBound;
};

// Formats a line without writing it (used by the writer and its tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour, Bounds bounds = {});

// The line `write` would write now, with the installed colour choice, and
// the writing of such a line: for a caller that weighs a line before it
// lets it out.
std::string make_line(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields, Bounds bounds = {});
void write_line(std::string_view line);

// Redirects output to a callback instead of standard error (tests only);
// pass an empty function to restore standard error.
using Sink = void (*)(std::string_view line, void* user);
void set_sink_for_tests(Sink sink, void* user);

}  // namespace strevalix::log

#define SX_LOG(level, target, msg, ...)                                       \
    do {                                                                      \
        if (::strevalix::log::enabled((level), (target)))                     \
            ::strevalix::log::write((level), (target), (msg), {__VA_ARGS__}); \
    } while (0)

#define SX_ERROR(target, msg, ...) \
    SX_LOG(::strevalix::log::Level::Error, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define SX_WARN(target, msg, ...) \
    SX_LOG(::strevalix::log::Level::Warn, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define SX_INFO(target, msg, ...) \
    SX_LOG(::strevalix::log::Level::Info, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define SX_DEBUG(target, msg, ...) \
    SX_LOG(::strevalix::log::Level::Debug, target, msg __VA_OPT__(, ) __VA_ARGS__)
#define SX_TRACE(target, msg, ...) \
    SX_LOG(::strevalix::log::Level::Trace, target, msg __VA_OPT__(, ) __VA_ARGS__)
