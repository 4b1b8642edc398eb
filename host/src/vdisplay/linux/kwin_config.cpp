/*
 * Drives kscreen-doctor as a child process and reads its JSON listing back, so the refresh rate
 * that counts is the listed one and not what an exit status suggests. The text from run_for_json
 * goes to the two functions that take JSON, which work on the text alone and pass over malformed
 * entries. Nothing is remembered between calls: apply_virtual_primary returns the names it meant
 * to disable, and the caller has to keep that list and hand it to restore_outputs later.
 */
#include "vdisplay/linux/kwin_config.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "strevalix/log.hpp"
#include "util/child_process.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay::kwin {
namespace {

constexpr std::string_view kKwinConfigLogTarget = "strevalix_host::vdisplay::kwin";
constexpr std::string_view kTool = "kscreen-doctor";
// A fixed wait, not a poll: it gives KWin time to act on a change before the listing is read or
// the caller goes on.
constexpr std::chrono::milliseconds kSettlePause{200};
// The warning in set_custom_refresh spells this number out, so the two have to change together.
constexpr std::uint32_t kFallbackHz = 60;
// A kscreen-doctor run that takes longer has hung; it counts as failed.
constexpr std::chrono::seconds kToolLimit{10};

using nlohmann::json;
using strevalix::log::kv;

// Runs the tool with the host's standard streams; true only for a normal
// exit with status 0.
bool run_for_success(const std::vector<std::string>& args) {
    proc::Command cmd{{std::string(kTool)},
                      child_environment(),
                      proc::Stdio::Inherit,
                      proc::Stdio::Inherit,
                      proc::Stdio::Inherit};
    // argv already holds the tool name as its first element, so the arguments must go after it.
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.timeout = kToolLimit;
    auto status = proc::run(cmd);
    return status && status->success();
}

// Captured standard output of `kscreen-doctor -j`; the exit status is not
// consulted. Absent when the tool cannot be started.
std::optional<std::string> run_for_json() {
    // Standard error is captured separately from standard output, so the tool's messages cannot
    // mix with the JSON; only out->out is passed on.
    proc::Command cmd{{std::string(kTool), "-j"},
                      child_environment(),
                      proc::Stdio::Null,
                      proc::Stdio::Capture,
                      proc::Stdio::Capture};
    cmd.timeout = kToolLimit;
    auto out = proc::run_capture(std::move(cmd));
    if (!out) return std::nullopt;
    // A member reached through out is not moved implicitly on return; without std::move the whole
    // listing would be copied.
    return std::move(out->out);
}

// With exceptions off, a syntax error comes back as a discarded value, which is turned into
// nullopt here. Empty text and a listing cut short end the same way.
std::optional<json> parse(std::string_view text) {
    json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// A mode or output id: a string's text, or a non-negative integer's digits.
std::optional<std::string> id_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    // is_number_integer() is also true for unsigned values, so the unsigned test comes first; ids
    // above the signed 64-bit range keep their digits that way. As both forms end as text, 7 and
    // "7" compare equal.
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        return std::to_string(v.get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::uint32_t> refresh_hz(const json& v) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if (v.is_number_float()) {
        const double r = std::round(v.get<double>());  // halves away from zero
        if (!(r > 0)) return 0;
        // Tested before the cast, because converting a double outside the target's range is
        // undefined behaviour.
        if (r >= static_cast<double>(kMax)) return kMax;
        return static_cast<std::uint32_t>(r);
    }
    if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        return u > kMax ? kMax : static_cast<std::uint32_t>(u);
    }
    if (v.is_number_integer()) return 0;  // negative
    return std::nullopt;
}

// The pointer leads into top, so the caller has to keep the parsed document alive while using it.
const json* outputs_array(const json& top) {
    if (!top.is_object()) return nullptr;
    auto it = top.find("outputs");
    if (it == top.end() || !it->is_array()) return nullptr;
    return &*it;
}

// kscreen-doctor splits "output.NAME.verb" at every '.', so only names of
// ASCII letters, digits, '_' and '-' can be given to it.
bool usable_output_name(std::string_view name) {
    // Explicit ranges do not depend on the locale, and the bytes of a non-ASCII UTF-8 name simply
    // fail them. "HDMI-A-1" passes.
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// Builds one argument per name, so a single tool run changes the whole list: "disable" with DP-1
// and DP-2 gives "output.DP-1.disable" and "output.DP-2.disable". Names are not checked here; that
// is done where the list is gathered.
std::vector<std::string> output_args(std::string_view verb, const std::vector<std::string>& names) {
    std::vector<std::string> args;
    args.reserve(names.size());
    for (const auto& n : names) args.push_back(fmt::format("output.{}.{}", n, verb));
    return args;
}

}  // namespace

std::uint32_t millihertz(std::uint32_t hz) {
    // Widened before multiplying, so the product cannot wrap. 4294967 Hz still fits as 4294967000;
    // 4294968 Hz is the first to saturate.
    const std::uint64_t mhz = std::uint64_t{hz} * 1000;
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    return mhz > kMax ? kMax : static_cast<std::uint32_t>(mhz);
}

std::optional<std::uint32_t> current_refresh_from_json(std::string_view text,
                                                       std::string_view output) {
    auto top = parse(text);
    if (!top) return std::nullopt;
    const json* outputs = outputs_array(*top);
    if (!outputs) return std::nullopt;
    const json* found = nullptr;
    for (const auto& o : *outputs) {
        if (!o.is_object()) continue;
        auto name = o.find("name");
        if (name != o.end() && name->is_string() && name->get_ref<const std::string&>() == output) {
            found = &o;
            break;
        }
    }
    if (!found) return std::nullopt;
    auto current = found->find("currentModeId");
    if (current == found->end()) return std::nullopt;
    const auto current_id = id_text(*current);
    if (!current_id) return std::nullopt;
    auto modes = found->find("modes");
    if (modes == found->end() || !modes->is_array()) return std::nullopt;
    for (const auto& m : *modes) {
        if (!m.is_object()) continue;
        auto id = m.find("id");
        // current_id holds a value here, so a mode whose id is unusable (nullopt) compares unequal
        // and is skipped.
        if (id == m.end() || id_text(*id) != current_id) continue;
        auto rate = m.find("refreshRate");
        // The first mode with the matching id decides; a missing rate ends the search and no later
        // duplicate is tried.
        if (rate == m.end()) return std::nullopt;
        return refresh_hz(*rate);
    }
    return std::nullopt;
}

std::vector<std::string> enabled_other_outputs_from_json(std::string_view text,
                                                         std::string_view output) {
    std::vector<std::string> names;
    auto top = parse(text);
    if (!top) return names;
    const json* outputs = outputs_array(*top);
    if (!outputs) return names;
    for (const auto& o : *outputs) {
        if (!o.is_object()) continue;
        auto name = o.find("name");
        if (name == o.end() || !name->is_string()) continue;
        auto enabled = o.find("enabled");
        // Only a boolean true counts. An output whose state is unclear is left out, so it is
        // neither disabled nor enabled again later.
        if (enabled == o.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
        const auto& n = name->get_ref<const std::string&>();
        // Comes before the name check, so the streamed output itself does not cause the warning
        // below.
        if (n == output) continue;
        if (!usable_output_name(n)) {
            SX_WARN(kKwinConfigLogTarget,
                    "KWin: output name cannot be given to kscreen-doctor — leaving that output "
                    "as it is",
                    kv("output", n));
            continue;
        }
        names.push_back(n);
    }
    return names;
}

// The mode is installed before it is selected, and the two arguments use different units: for
// 1920x1080 at 120 Hz they end in "addCustomMode.1920.1080.120000.full" and "mode.1920x1080@120".
// A failed install does not stop the selection, because the listing read afterwards settles the
// result.
std::uint32_t set_custom_refresh(std::string_view output, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t requested_hz) {
    (void)run_for_success({fmt::format("output.{}.addCustomMode.{}.{}.{}.full", output, width,
                                       height, millihertz(requested_hz))});
    // Used only in the warnings; the returned rate does not depend on it.
    const bool applied = run_for_success(
        {fmt::format("output.{}.mode.{}x{}@{}", output, width, height, requested_hz)});

    std::optional<std::uint32_t> achieved;
    if (auto text = run_for_json()) achieved = current_refresh_from_json(*text, output);
    if (!achieved) {
        SX_WARN(kKwinConfigLogTarget,
                "could not read back KWin virtual output refresh — assuming 60 Hz (is "
                "kscreen-doctor installed?)",
                kv("output", output), kv("requested", requested_hz), kv("applied", applied));
        return kFallbackHz;
    }
    // Both sides are whole hertz, so a listed 119.88 counts as a fulfilled request for 120. A
    // higher listed rate is returned as it is.
    if (*achieved >= requested_hz) {
        SX_INFO(kKwinConfigLogTarget, "KWin virtual output: custom refresh applied",
                kv("output", output), kv("requested", requested_hz), kv("achieved", *achieved));
        return *achieved;
    }
    SX_WARN(kKwinConfigLogTarget,
            "KWin virtual output refresh below requested — pacing the encoder to the achieved "
            "rate (custom-mode install rejected? is kscreen-doctor up to date?)",
            kv("output", output), kv("requested", requested_hz), kv("achieved", *achieved),
            kv("applied", applied));
    // A listed 0.4 Hz has been rounded to 0 by now; it is raised to 1 so that the caller does not
    // pace by a zero rate.
    return std::max<std::uint32_t>(*achieved, 1);
}

std::vector<std::string> apply_virtual_primary(std::string_view output,
                                               const std::vector<std::string>& leave_enabled) {
    // Done before the other outputs go off. A failure is only logged, and the steps below still
    // run.
    if (!run_for_success({fmt::format("output.{}.primary", output)})) {
        SX_WARN(kKwinConfigLogTarget,
                "KWin: could not set the virtual output primary; client may see only the "
                "wallpaper",
                kv("output", output));
    }
    std::this_thread::sleep_for(kSettlePause);
    std::vector<std::string> others;
    // Without a listing the list stays empty: nothing is disabled, and a later restore has nothing
    // to do.
    if (auto text = run_for_json()) others = enabled_other_outputs_from_json(*text, output);
    // Removed before both the disable and the return, so restore_outputs will not touch these
    // outputs either.
    std::erase_if(others, [&](const std::string& name) {
        return std::find(leave_enabled.begin(), leave_enabled.end(), name) != leave_enabled.end();
    });
    // An empty list would start the tool with no arguments. The status is dropped and the names
    // are returned regardless, so a disable that was only partly done is still undone in full.
    if (!others.empty()) (void)run_for_success(output_args("disable", others));
    SX_INFO(kKwinConfigLogTarget, "KWin: streamed output set as the sole desktop",
            kv("also_disabled", others));
    return others;
}

void restore_outputs(const std::vector<std::string>& disabled) {
    // Spares a tool run without arguments and the pause after it.
    if (disabled.empty()) return;
    (void)run_for_success(output_args("enable", disabled));
    std::this_thread::sleep_for(kSettlePause);
}

}  // namespace strevalix_host::vdisplay::kwin
