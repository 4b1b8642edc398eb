/*
 * Decides whether a running stream should follow changes of the desktop session, and reports such
 * changes. session_watch_enabled gathers the variable, the os-release text and the forced
 * compositor, and session_watch_wanted weighs them. The watcher loop polls through WatcherOps and
 * sends a SessionSwitch once a different kind has held long enough. Its baseline and candidate are
 * locals, so it shares just the stop flag and the channel with the stream.
 */
#include "strevalix1/session_watch.hpp"

#include <thread>

#include "config.hpp"
#include "strevalix/log.hpp"
#include "strevalix1/log_target.hpp"
#include "util/file_read.hpp"
#include "util/session_store.hpp"
#include "util/text.hpp"

namespace strevalix_host::strevalix1 {

namespace {

using strevalix::log::kv;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Strips the surrounding quotes, then compares whole words regardless of case: "SteamOS arch"
// matches, "steamos-like" does not.
bool names_steam_os(std::string_view value) {
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && is_blank(value[i])) ++i;
        std::size_t end = i;
        while (end < value.size() && !is_blank(value[end])) ++end;
        const std::string word = text::ascii_lower(value.substr(i, end - i));
        if (word == "steamos" || word == "bazzite") return true;
        i = end;
    }
    return false;
}

bool os_release_wants_watch(std::string_view content) {
    std::size_t start = 0;
    // The last line needs no newline: `end` becomes the size, `start` the size plus one, and the
    // loop stops. Empty content is checked as one empty line and gives false.
    while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        const std::string_view line = text::trim(content.substr(start, end - start));
        // Only the beginning of a line counts, so VARIANT_ID=steamos matches neither key.
        for (std::string_view key : {std::string_view("ID="), std::string_view("ID_LIKE=")}) {
            if (line.starts_with(key) && names_steam_os(line.substr(key.size()))) return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string_view watched_kind_name(const WatchedKind& kind) {
    if (!kind) return "None";
    switch (*kind) {
        case vdisplay::SessionKind::Gamescope:
            return "Gaming";
        case vdisplay::SessionKind::Kde:
            return "DesktopKde";
        case vdisplay::SessionKind::Gnome:
            return "DesktopGnome";
        case vdisplay::SessionKind::Wlroots:
            return "DesktopWlroots";
    }
    return "None";
}

WatcherOps WatcherOps::platform() {
    WatcherOps ops;
    ops.detect = [] { return vdisplay::detect_active_session(); };
    ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    ops.now = [] { return std::chrono::steady_clock::now(); };
    return ops;
}

void session_watcher_loop(chan::Sender<SessionSwitch> switches,
                          std::shared_ptr<std::atomic<bool>> stop, const WatcherOps& ops) {
    WatchedKind current = ops.detect().kind;
    // A kind seen since `first_seen` (a plain flag rather than an optional:
    // g++ 12's optimiser misreads the optional's payload as uninitialised).
    struct Candidate {
        bool pending = false;
        WatchedKind kind{};
        std::chrono::steady_clock::time_point first_seen{};
        void reset() { pending = false; }
    };
    Candidate candidate;
    while (!stop->load()) {
        ops.sleep(kWatchPoll);
        if (stop->load()) return;
        vdisplay::ActiveSession seen = ops.detect();
        const WatchedKind kind = seen.kind;
        if (kind == current) {
            candidate.reset();
            continue;
        }
        // A first sighting, or yet another kind while one is pending, starts the hold anew. With
        // Gaming current, a KDE seen once and followed by Gaming is forgotten by the reset above.
        if (!candidate.pending || candidate.kind != kind) {
            candidate = Candidate{true, kind, ops.now()};
            continue;
        }
        // The cast drops fractions: 2.9 s counts as 2 s.
        const auto held =
            std::chrono::duration_cast<std::chrono::seconds>(ops.now() - candidate.first_seen);
        if (held < kWatchHold) continue;
        if (!kind) {
            SX_DEBUG(kTarget,
                     "session watcher: no usable backend for the new session — staying put",
                     kv("to", watched_kind_name(kind)));
            // `current` stays as it is, and a lasting absence has to wait out the hold again
            // before it is logged again.
            candidate.reset();
            continue;
        }
        const auto compositor = vdisplay::compositor_for_kind(*kind);
        SX_INFO(kTarget, "session watcher: mid-stream switch — signaling backend rebuild",
                kv("from", watched_kind_name(current)), kv("to", watched_kind_name(kind)),
                kv("compositor", text::ascii_lower(vdisplay::compositor_name(compositor))));
        // `kind` was copied out earlier, so it outlives the move of `seen`. `current` changes only
        // after a successful send; a failed one ends the watcher.
        if (switches.send(SessionSwitch{std::move(seen), compositor}) != chan::SendStatus::sent) {
            return;
        }
        current = kind;
        candidate.reset();
    }
}

// A forced compositor rules watching out whatever the variable says. Next a present variable
// decides alone: blank, "0", "no", "off" and "false" disable, and another word such as "1" enables
// on any system. Only without it does os-release count.
bool session_watch_wanted(const std::optional<std::string>& watch_var,
                          const std::optional<std::string>& os_release, bool compositor_forced) {
    if (compositor_forced) return false;
    if (watch_var) {
        const std::string word = text::ascii_lower(text::trim(*watch_var));
        return !(word.empty() || word == "0" || word == "no" || word == "off" || word == "false");
    }
    return os_release && os_release_wants_watch(*os_release);
}

bool session_watch_enabled() {
    std::optional<std::string> os_release;
    // The file matters only when the variable is absent, so it is not read otherwise. A failed
    // read leaves `os_release` empty, which means no watching.
    if (!session_var_present("STREVALIX_SESSION_WATCH")) {
        auto content = read_file("/etc/os-release", 1 << 20);
        if (content) os_release = std::move(*content);
    }
    return session_watch_wanted(session_var("STREVALIX_SESSION_WATCH"), os_release,
                                CFG->compositor.has_value());
}

}  // namespace strevalix_host::strevalix1
