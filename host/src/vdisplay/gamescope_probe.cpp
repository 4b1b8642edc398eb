/*
 * Finds which PipeWire node carries gamescope's picture, and how large that picture is, from what
 * can be seen outside the process: a log file, pw-dump's JSON and /proc. wait_for_node polls the
 * log through node_from_log and falls back to find_gamescope_node, which runs pw-dump and hands
 * its text to pick_gamescope_node. Separately, current_gamescope_output_size walks /proc and gives
 * command lines to output_size_from_args. The three text-parsing functions take their input as
 * arguments, so they work without a running gamescope. No state is kept between calls.
 */
#include "vdisplay/gamescope_probe.hpp"

#include <dirent.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "json_util/strict_json.hpp"
#include "strevalix/log.hpp"
#include "util/child_process.hpp"
#include "util/parse_unsigned.hpp"
#include "util/text.hpp"
#include "vdisplay/gamescope_paths.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay::gamescope {
namespace {

constexpr const char* kLogTarget = "strevalix_host::vdisplay::gamescope";
constexpr std::string_view kNodeMarker = "stream available on node ID:";

// One node of the dump with a usable id, kept so that the two selection passes need not walk the
// JSON again.
struct Candidate {
    std::uint32_t id;
    std::string name;
    std::string media_class;
};

// Follows element.info.props[key] and checks the type at each step, because a dump may hold nodes
// without info or props. A missing or non-string value gives an empty string, which matches
// neither selection rule.
std::string prop_text(const nlohmann::json& element, const char* key) {
    const auto info = element.find("info");
    if (info == element.end() || !info->is_object()) return {};
    const auto props = info->find("props");
    if (props == info->end() || !props->is_object()) return {};
    const auto value = props->find(key);
    if (value == props->end() || !value->is_string()) return {};
    return value->get<std::string>();
}

}  // namespace

std::optional<std::uint32_t> pick_gamescope_node(std::string_view pw_dump_json) {
    // The third argument turns parse exceptions off: malformed text, including empty output, gives
    // a discarded value, which the next line turns into nullopt.
    const auto doc = nlohmann::json::parse(pw_dump_json, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    std::vector<Candidate> candidates;
    for (const auto& element : doc) {
        if (!element.is_object()) continue;
        const auto type = element.find("type");
        if (type == element.end() || !type->is_string() ||
            type->get<std::string>() != "PipeWire:Interface:Node") {
            continue;
        }
        const auto id = element.find("id");
        if (id == element.end() || !id->is_number_integer()) continue;
        std::uint32_t node_id = 0;
        // The JSON library keeps unsigned and signed integers apart, so each kind is range-checked
        // in its own type before narrowing. Without the check, 4294967338 would wrap to node 42.
        if (id->is_number_unsigned()) {
            const auto v = id->get<std::uint64_t>();
            if (v > UINT32_MAX) continue;
            node_id = static_cast<std::uint32_t>(v);
        } else {
            const auto v = id->get<std::int64_t>();
            if (v < 0 || v > UINT32_MAX) continue;
            node_id = static_cast<std::uint32_t>(v);
        }
        candidates.push_back(
            {node_id, prop_text(element, "node.name"), prop_text(element, "media.class")});
    }
    // The tagged match gets a full pass of its own, so it wins whatever the order. With node 40
    // named "gamescope" without a class, followed by node 52 named "gamescope" with Video/Source,
    // the answer is 52.
    for (const auto& c : candidates) {
        if (c.media_class == "Video/Source" && c.name.find("gamescope") != std::string::npos) {
            return c.id;
        }
    }
    for (const auto& c : candidates) {
        if (c.name == "gamescope") {
            SX_WARN(kLogTarget,
                    "gamescope node has no media.class=Video/Source tag — capturing it anyway",
                    strevalix::log::kv("node_id", c.id));
            return c.id;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> find_gamescope_node() {
    proc::Command cmd;
    cmd.argv = {"pw-dump"};
    cmd.env = child_environment();
    cmd.timeout = std::chrono::seconds(10);  // a hung pw-dump counts as no node
    auto output = proc::run_capture(std::move(cmd));
    if (!output) return std::nullopt;
    return pick_gamescope_node(output->out);
}

std::optional<std::uint32_t> node_from_log(std::string_view log) {
    std::size_t end = log.size();
    while (true) {
        // The line ending at END (exclusive), walking from the last line up.
        const std::size_t nl = end == 0 ? std::string_view::npos : log.rfind('\n', end - 1);
        // For "a\nb\n" the lines come out as "", "b", "a": end goes 4, 3, 1, and begin 4, 2, 0.
        // Setting end to begin - 1 steps over the line feed itself.
        const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = log.substr(begin, end - begin);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const auto at = line.find(kNodeMarker); at != std::string_view::npos) {
            std::string digits;
            for (const char c : line.substr(at + kNodeMarker.size())) {
                if (c >= '0' && c <= '9') digits.push_back(c);
            }
            // A marker line without digits, or with a number beyond 32 bits, does not end the
            // search; the walk goes on to older lines.
            if (auto n = parse_unsigned<std::uint32_t>(digits); n && !digits.empty()) return n;
        }
        if (begin == 0) return std::nullopt;
        end = begin - 1;
    }
}

std::optional<std::uint32_t> wait_for_node(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto path = log_file();
    while (true) {
        // An unreadable log is not an error here, as gamescope may not have created it yet; the
        // loop tries again.
        if (auto log = json_util::read_whole_file(path)) {
            if (auto n = node_from_log(*log)) return n;
        }
        // The deadline is tested after the read, so a zero timeout still looks at the log once.
        // The pw-dump fallback comes on top of the timeout and can add its own limit of 10
        // seconds.
        if (std::chrono::steady_clock::now() >= deadline) return find_gamescope_node();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> output_size_from_args(
    const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    const std::string& program = args.front();
    const auto slash = program.rfind('/');
    const std::string_view base = slash == std::string::npos
                                      ? std::string_view(program)
                                      : std::string_view(program).substr(slash + 1);
    if (base != "gamescope") return std::nullopt;
    auto flag_value = [&](std::string_view short_flag,
                          std::string_view long_flag) -> std::optional<std::uint32_t> {
        // The bound i + 1 keeps a flag in last place from reading past the end. A value that does
        // not parse is skipped, so a later repeat of the flag can still count.
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] != short_flag && args[i] != long_flag) continue;
            if (auto v = parse_unsigned<std::uint32_t>(args[i + 1])) return v;
        }
        return std::nullopt;
    };
    const auto w = flag_value("-W", "--output-width");
    const auto h = flag_value("-H", "--output-height");
    if (!w || !h) return std::nullopt;
    return std::pair{*w, *h};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> current_gamescope_output_size() {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return std::nullopt;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || !text::is_valid_utf8(name) ||
            name.find_first_not_of("0123456789") != std::string_view::npos) {
            continue;
        }
        // A process can exit between the directory read and this one, so a failed read just moves
        // on to the next entry.
        const auto cmdline =
            json_util::read_whole_file(std::filesystem::path("/proc") / name / "cmdline");
        if (!cmdline) continue;
        std::vector<std::string> args;
        std::size_t pos = 0;
        while (pos < cmdline->size()) {
            std::size_t nul = cmdline->find('\0', pos);
            if (nul == std::string::npos) nul = cmdline->size();
            // The kernel separates arguments with NUL bytes: "gamescope\0-W\0" becomes two
            // arguments. Empty arguments are dropped, and a last one without its NUL is still
            // taken.
            if (nul > pos) args.push_back(text::to_lossy_utf8(cmdline->substr(pos, nul - pos)));
            pos = nul + 1;
        }
        // Leaves the loop instead of returning, so that closedir runs on this path too. A process
        // that does not match sets found back to nullopt.
        if ((found = output_size_from_args(args))) break;
    }
    ::closedir(dir);
    return found;
}

}  // namespace strevalix_host::vdisplay::gamescope
