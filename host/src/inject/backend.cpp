/*
 * Picks the input back-end from words in the environment and the configuration. default_backend
 * passes the configured compositor word to default_backend_with, which asks its sources in turn
 * and returns at the first one that names a back-end. Nothing is cached here, so each call decides
 * afresh.
 */
#include "inject/backend.hpp"

#include "config.hpp"
#include "strevalix/log.hpp"
#include "util/text.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::inject {
namespace {

// The variable when set and valid UTF-8.
std::optional<std::string> unicode_var(std::string_view name) {
    // Invalid UTF-8 counts as unset, so a broken override is skipped without the warning for
    // unknown words.
    auto v = vdisplay::session_var(name);
    if (v && !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

}  // namespace

std::string_view backend_name(Backend b) {
    switch (b) {
        case Backend::WlrVirtual:
            return "WlrVirtual";
        case Backend::KwinFakeInput:
            return "KwinFakeInput";
        case Backend::Libei:
            return "Libei";
        case Backend::GamescopeEi:
            return "GamescopeEi";
        case Backend::Uinput:
            return "Uinput";
        case Backend::SendInput:
            return "SendInput";
    }
    // Reached only by a value cast from outside the enumerators.
    return "?";
}

std::optional<Backend> parse_backend_word(std::string_view word) {
    // Trimming and lower-casing come first, so " KWin " becomes "kwin" and matches; a blank word
    // matches nothing and gives nullopt.
    const std::string w = text::ascii_lower(text::trim(word));
    if (w == "ei" || w == "libei" || w == "portal") return Backend::Libei;
    if (w == "wlr" || w == "wlroots" || w == "wlrvirtual") return Backend::WlrVirtual;
    if (w == "kwin" || w == "fake_input" || w == "kwin-fake-input" || w == "kwinfakeinput") {
        return Backend::KwinFakeInput;
    }
    if (w == "gamescope" || w == "gamescope-ei") return Backend::GamescopeEi;
    if (w == "uinput") return Backend::Uinput;
    if (w == "win" || w == "windows" || w == "sendinput") return Backend::SendInput;
    return std::nullopt;
}

Backend default_backend_with(const std::optional<std::string>& compositor_word) {
    if (auto v = unicode_var("STREVALIX_INPUT_BACKEND")) {
        if (auto b = parse_backend_word(*v)) return *b;
        SX_WARN("strevalix_host::inject", "unknown STREVALIX_INPUT_BACKEND — auto-detecting",
                strevalix::log::kv("value", text::ascii_lower(text::trim(*v))));
    }
    // These words must match in full; one outside this short list, such as "mutter", falls through
    // to the desktop check without a log line.
    if (compositor_word) {
        const std::string w = text::ascii_lower(text::trim(*compositor_word));
        if (w == "sway" || w == "wlroots") return Backend::WlrVirtual;
        if (w == "kwin") return Backend::KwinFakeInput;
        if (w == "gamescope") return Backend::GamescopeEi;
    }
    // The variable may be a colon-separated list, hence the substring search: "ubuntu:GNOME"
    // becomes "UBUNTU:GNOME" and gives Libei. Unset becomes an empty string and ends at
    // WlrVirtual.
    const std::string desktop = text::ascii_upper(unicode_var("XDG_CURRENT_DESKTOP").value_or(""));
    if (desktop.find("KDE") != std::string::npos) return Backend::KwinFakeInput;
    if (desktop.find("GNOME") != std::string::npos) return Backend::Libei;
    return Backend::WlrVirtual;
}

Backend default_backend() {
    return default_backend_with(CFG->compositor);
}

}  // namespace strevalix_host::inject
