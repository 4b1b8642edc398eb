/*
 * Builds log lines, decides by target and level which are wanted, and writes them to stderr or to
 * a sink. Filter::parse turns a text spec into a filter, install() publishes it in one
 * process-wide state, and enabled() reads it there without a lock. write() formats and emits its
 * line without asking the filter, so the enabled() check is up to the caller. Message text and
 * field values are escaped on the way into the line.
 */
#include "strevalix/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <forward_list>
#include <mutex>

#include "strevalix/ascii.hpp"

namespace strevalix::log {
namespace {

// Threads that outlive main may still log while the process exits, so the
// state is never destroyed. Each installed filter is kept too: a thread may
// still be reading the one before.
struct State {
    // Puts a filter in place before the state can be used, so enabled() may dereference the
    // pointer without a null check. The body runs after all members are initialised, so
    // `installed` is ready although it is declared after `filter`.
    State() { filter.store(&installed.emplace_front(Level::Info)); }
    std::atomic<const Filter*> filter;
    std::atomic<bool> colour{false};
    std::mutex install_mu;
    // List nodes never move, so the pointer held in `filter` stays valid when another filter is
    // put in front.
    std::forward_list<Filter> installed;  // guarded by install_mu
    Sink sink = nullptr;
    void* sink_user = nullptr;
    std::mutex write_mu;
};

State& state() {
    // Initialised once, even when several threads log for the first time together.
    static auto* s = new State;
    return *s;
}

// Only these six words are levels. "warning" or a number gives nullopt, and Filter::parse then
// rejects the whole spec.
std::optional<Level> parse_level(std::string_view s) {
    const std::string l = ascii_lower(s);
    if (l == "off") return Level::Off;
    if (l == "error") return Level::Error;
    if (l == "warn") return Level::Warn;
    if (l == "info") return Level::Info;
    if (l == "debug") return Level::Debug;
    if (l == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    // all_of is true for an empty range, so without this test "=debug" would pass as a directive.
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
    });
}

// `target` is covered by `prefix` when equal or when it continues with "::".
bool covers(std::string_view prefix, std::string_view target) {
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    // "net" covers "net" and "net::udp" but not "network", where "wo" follows the prefix.
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// Each word is five characters wide, the blank one included, so the targets after it line up.
const char* level_word(Level l) {
    switch (l) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "     ";
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
        case Level::Off:
            break;
    }
    return "";
}

// The length of the valid UTF-8 sequence at the start of `s` that is not a
// C1 control character, or 0 when it is not one.
std::size_t printable_utf8_length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The bounds test makes a sequence cut off by the end of `s` invalid instead of reading past
    // it. `s` itself must not be empty, as b(0) is read unconditionally.
    const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
        return i < s.size() && b(i) >= lo && b(i) <= hi;
    };
    const unsigned c = b(0);
    if (c == 0xc2) return cont(1, 0xa0) ? 2 : 0;  // U+0080..U+009F are controls
    if (c >= 0xc3 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        // After 0xe0 the raised lower limit excludes overlong forms; after 0xed the lowered upper
        // limit excludes the surrogates U+D800..U+DFFF.
        const unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        // The limits after 0xf0 exclude overlong forms, and those after 0xf4 anything above
        // U+10FFFF.
        const unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// How one byte that may not reach the log as it is gets written.
std::string escaped_byte(unsigned char c) {
    switch (c) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return fmt::format("\\x{:02x}", c);
    }
}

// Appends `text` so that it can neither end the line nor reach a terminal as
// a control sequence: control characters and bytes that are not UTF-8 are
// written as escapes. Past `bound` bytes of output the rest is left out and
// the text's full length is noted instead.
void append_safe(std::string& line, std::string_view text, std::size_t bound) {
    std::size_t written = 0;
    std::size_t i = 0;
    std::string piece;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t used = 1;
        if (c >= 0x20 && c < 0x7f) {
            piece.assign(1, static_cast<char>(c));
        } else if (c >= 0x80 && (used = printable_utf8_length(text.substr(i))) != 0) {
            piece.assign(text.substr(i, used));
        } else {
            // The failed UTF-8 check has set `used` to 0; left so, the loop would never advance.
            used = 1;
            piece = escaped_byte(c);
        }
        // A piece goes in whole or not at all, so no escape or character is split. With bound 5,
        // "abc" and two newlines give abc\n...(5 bytes): the first newline fills the bound as two
        // characters. The note comes on top of the bound.
        if (written + piece.size() > bound) break;
        line += piece;
        written += piece.size();
        i += used;
    }
    if (i < text.size()) line += fmt::format("...({} bytes)", text.size());
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
    // Targets that no directive names stay off unless a bare level is given: "net=debug" alone
    // silences all others.
    Filter f(Level::Off);
    bool any_default = false;
    std::size_t pos = 0;
    while (pos <= spec.size()) {
        std::size_t comma = spec.find(',', pos);
        if (comma == std::string_view::npos) comma = spec.size();
        std::string_view d = trim(spec.substr(pos, comma - pos));
        // For the last piece `comma` is spec.size(), so this moves `pos` past the end and stops
        // the loop.
        pos = comma + 1;
        if (d.empty()) continue;
        const std::size_t eq = d.find('=');
        if (eq == std::string_view::npos) {
            // A word alone is a level; a mistyped level must not silence
            // every target, errors included.
            auto l = parse_level(d);
            if (!l) return std::nullopt;
            f.default_ = *l;
            any_default = true;
        } else {
            std::string_view target = trim(d.substr(0, eq));
            auto l = parse_level(trim(d.substr(eq + 1)));
            if (!l || !valid_target(target)) return std::nullopt;
            f.targets_.emplace_back(std::string(target), *l);
        }
    }
    // A spec of only blanks and commas is refused, while "off" is a valid default.
    if (!any_default && f.targets_.empty()) return std::nullopt;
    // Longest targets first so the most specific directive wins.
    std::stable_sort(f.targets_.begin(), f.targets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return f;
}

Level Filter::level_for(std::string_view target) const {
    for (const auto& [prefix, level] : targets_) {
        // The order set by parse() makes the first match the longest: with
        // "net=info,net::udp=trace", "net::udp::rx" gets trace. Of two directives for the same
        // target, the stable sort keeps the earlier one in front, and it wins.
        if (covers(prefix, target)) return level;
    }
    return default_;
}

void install(Filter filter, bool colour) {
    State& s = state();
    std::lock_guard lock(s.install_mu);
    // The release store pairs with the acquire load in enabled(), so a thread that sees the new
    // pointer also sees the finished filter.
    s.filter.store(&s.installed.emplace_front(std::move(filter)), std::memory_order_release);
    s.colour.store(colour, std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
    return state().filter.load(std::memory_order_acquire)->enabled(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour, Bounds bounds) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto secs = time_point_cast<seconds>(now);
    // For times since 1970 the cast rounds down, so this is 0 to 999999 and fits the six digits
    // printed below.
    const auto micros = duration_cast<microseconds>(now - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char ts[128];
    std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long>(micros));
    std::string line;
    line.reserve(64 + target.size() + message.size());
    if (colour) {
        line += "\x1b[2m";
        line += ts;
        line += "\x1b[0m ";
        line += level_colour(level);
        line += level_word(level);
        line += "\x1b[0m \x1b[2m";
        line += target;
        line += ":\x1b[0m ";
    } else {
        line += ts;
        line += ' ';
        line += level_word(level);
        line += ' ';
        line += target;
        line += ": ";
    }
    append_safe(line, message, bounds.message);
    for (const Field& f : fields) {
        line += ' ';
        if (colour) line += "\x1b[3m";
        line += f.name;
        if (colour) line += "\x1b[0m";
        line += '=';
        append_safe(line, f.value, bounds.field);
    }
    line += '\n';
    return line;
}

std::string make_line(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields, Bounds bounds) {
    return format_line(level, target, message, fields,
                       state().colour.load(std::memory_order_relaxed), bounds);
}

void write_line(std::string_view line) {
    State& s = state();
    // Held for the whole line, so lines from different threads do not mix. The sink runs under
    // this lock too and must not log or change the sink itself, since the mutex is not recursive.
    std::lock_guard lock(s.write_mu);
    if (s.sink != nullptr) {
        s.sink(line, s.sink_user);
        return;
    }
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // write() may take only part of the line; the loop sends the rest. An interrupted call is
        // repeated, and on other errors the remainder is dropped.
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    write_line(make_line(level, target, message, fields));
}

void set_sink_for_tests(Sink sink, void* user) {
    State& s = state();
    // Taking write_mu changes sink and user as a pair and waits for a running sink call, so the
    // old `user` is no longer in use by the sink once this returns. A null sink brings stderr
    // back.
    std::lock_guard lock(s.write_mu);
    s.sink = sink;
    s.sink_user = user;
}

}  // namespace strevalix::log
