/*
 * Gathers the titles of several sources into one sorted list and starts a title from its launch
 * recipe. launch_command finds an id in a freshly built list, command_for checks the recipe and
 * writes a command line, and launch_gamestream_command hands that line to `sh -c`. Because a shell
 * reads the result, the values of the store recipes are held to narrow character sets before they
 * are joined in, while a "command" recipe is passed on as written.
 */
#include "library/library.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "library/art_fetch.hpp"
#include "library/lutris_heroic.hpp"
#include "library/steam.hpp"
#include "library/text.hpp"
#include "strevalix/log.hpp"
#include "util/child_process.hpp"
#include "util/env_var.hpp"
#include "util/session_store.hpp"
#include "util/text.hpp"

namespace strevalix_host::library {

namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The set has no quote, space, '&' or ':', so an app name can neither end the single quotes
// command_for puts round the URL nor add a parameter to it.
bool heroic_app_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// A `heroic` on PATH wins over the Flatpak. The Flatpak is recognised by its data directory under
// HOME, and its several words go unquoted into the command line so that the shell splits them.
std::optional<std::string> heroic_program() {
    if (auto path = env_var("PATH")) {
        std::string_view rest = *path;
        while (true) {
            const auto colon = rest.find(':');
            // With "/usr/bin:/bin", the first pass takes "/usr/bin" and leaves "/bin". The second
            // finds no colon, so substr takes all that is left and the loop ends after testing it.
            const std::string_view dir = rest.substr(0, colon);
            std::error_code ec;
            // With `ec`, a directory that cannot be examined counts as having no `heroic` instead
            // of throwing.
            if (fs::is_regular_file(fs::path(dir) / "heroic", ec)) return std::string("heroic");
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto home = env_var("HOME")) {
        std::error_code ec;
        if (fs::is_directory(fs::path(*home) / ".var/app/com.heroicgameslauncher.hgl", ec)) {
            return std::string("flatpak run com.heroicgameslauncher.hgl");
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<GameEntry> merge_and_sort(std::vector<GameEntry> steam, std::vector<GameEntry> lutris,
                                      std::vector<GameEntry> heroic,
                                      const std::vector<CustomEntry>& custom) {
    std::vector<GameEntry> all = std::move(steam);
    for (auto& e : lutris) all.push_back(std::move(e));
    for (auto& e : heroic) all.push_back(std::move(e));
    for (const auto& c : custom) {
        // The prefix is part of the id that launch_command compares: entry "7" is found as
        // "custom:7". Custom entries are copied because the caller keeps its list.
        all.push_back(GameEntry{"custom:" + c.id, "custom", c.title, c.art, c.launch});
    }
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(all.size());
    // Each title is lower-cased once here rather than at every comparison, and the sort moves
    // these small pairs instead of whole entries.
    for (std::size_t i = 0; i < all.size(); ++i) keys.emplace_back(unicode_lower(all[i].title), i);
    // Only the keys are compared, so equal titles keep the order of their sources: "Doom" from
    // Steam stays ahead of a custom "DOOM", as both have the key "doom".
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<GameEntry> sorted;
    sorted.reserve(all.size());
    for (const auto& [key, i] : keys) sorted.push_back(std::move(all[i]));
    return sorted;
}

std::vector<GameEntry> all_games() {
    return merge_and_sort(SteamProvider(art_sources().steam_art_base).list(),
                          LutrisProvider().list(), HeroicProvider().list(), load_custom());
}

std::optional<std::string> command_for(const LaunchSpec& launch) {
    const std::string& v = launch.value;
    if (launch.kind == "steam_appid") {
        if (!all_digits(v)) return std::nullopt;
        return "steam steam://rungameid/" + v;
    }
    if (launch.kind == "lutris_id") {
        if (!all_digits(v)) return std::nullopt;
        return "lutris lutris:rungameid/" + v;
    }
    if (launch.kind == "heroic") {
        // Splits at the first colon: "gog:1207" gives the runner "gog" and the app "1207". A
        // further colon would land in the app name and be refused there.
        const auto colon = v.find(':');
        if (colon == std::string::npos) return std::nullopt;
        const std::string runner = v.substr(0, colon);
        const std::string app = v.substr(colon + 1);
        if (runner != "legendary" && runner != "gog" && runner != "nile") return std::nullopt;
        if (app.empty() || !std::all_of(app.begin(), app.end(), heroic_app_char))
            return std::nullopt;
        auto program = heroic_program();
        if (!program) return std::nullopt;
        // The URL holds '?' and '&': quoted, so the shell passes it whole.
        return fmt::format("{} --no-gui 'heroic://launch?appName={}&runner={}'", *program, app,
                           runner);
    }
    if (launch.kind == "command") {
        if (is_blank(v)) return std::nullopt;
        // Returned untrimmed; launch_gamestream_command trims it.
        return v;
    }
    return std::nullopt;
}

// Builds the whole library on each call. If two entries share an id, the first in sorted order is
// taken. An unknown id, a title without a recipe and a refused recipe all give nothing, so the
// caller cannot tell them apart.
std::optional<std::string> launch_command(std::string_view id) {
    const auto games = all_games();
    auto it =
        std::find_if(games.begin(), games.end(), [&](const GameEntry& e) { return e.id == id; });
    if (it == games.end() || !it->launch) return std::nullopt;
    return command_for(*it->launch);
}

// Success means that the shell was started, not that the command worked: a program that does not
// exist shows only in the shell's exit status, which is not passed on.
Result<void> launch_gamestream_command(std::string_view command) {
    const std::string trimmed(text::trim(command));
    if (trimmed.empty()) return err("empty command");
    proc::Command cmd{{"sh", "-c", trimmed},
                      child_environment(),
                      proc::Stdio::Inherit,
                      proc::Stdio::Inherit,
                      proc::Stdio::Inherit};
    auto child = proc::spawn(cmd);
    if (!child) return err(Error(child.error().root()).context("spawn gamestream command"));
    // Read now, because the child is moved into the reaping thread below.
    const pid_t pid = child->pid();
    SX_INFO("strevalix_host::library", "gamestream: launched app into the session",
            strevalix::log::kv("command", trimmed), strevalix::log::kv("pid", pid));
    // The shell is reaped when it ends, on a thread of its own that touches
    // nothing but the child, so the caller does not wait and no zombie stays.
    try {
        std::thread([shell = std::move(*child)]() mutable {
            ::pthread_setname_np(::pthread_self(), "strevalix-reap");
            (void)shell.wait();
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child is left to run on unreaped.
        child->disown();
    }
    return {};
}

Result<void> launch_gamestream_library(std::string_view id) {
    auto command = launch_command(id);
    if (!command) return errf("library id '{}' has no launch recipe", id);
    return launch_gamestream_command(*command);
}

}  // namespace strevalix_host::library

namespace strevalix_host {

Result<void> run_library_command() {
    const std::string text = library::dump_pretty(library::entries_json(library::all_games()));
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed here so that the list has left the buffer before the caller goes on.
    std::fflush(stdout);
    return {};
}

}  // namespace strevalix_host
