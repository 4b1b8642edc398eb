/*
 * Finds the PipeWire node of a gamescope, and the output size of a running one, from pw-dump
 * listings, gamescope's log and /proc. wait_for_node takes announced ids from the log, newest
 * first, and accepts one once the graph shows it belongs to the expected process; at its deadline
 * it searches the graph by name instead. Listings are parsed into a small graph of nodes and
 * client pids, which pick_gamescope_node and node_owner query. Input that cannot be read counts as
 * nothing found.
 */
#include "vdisplay/linux/gamescope_probe.hpp"

#include <dirent.h>

#include <algorithm>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "json_util/strict_json.hpp"
#include "strevalix/log.hpp"
#include "util/child_process.hpp"
#include "util/parse_unsigned.hpp"
#include "util/text.hpp"
#include "vdisplay/linux/gamescope_paths.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay::gamescope {
namespace {

constexpr const char* kProbeLogTarget = "strevalix_host::vdisplay::gamescope";
constexpr std::string_view kNodeMarker = "stream available on node ID:";

struct Candidate {
    std::uint32_t id;
    std::string name;
    std::string media_class;
    std::optional<std::uint32_t> client;
};

// The PipeWire objects that matter here: nodes in document order and each
// client's process.
struct Graph {
    std::vector<Candidate> nodes;
    // Kept apart from the nodes because a client may be listed after a node that refers to it;
    // owner_of joins the two once the whole document is read.
    std::map<std::uint32_t, pid_t> client_pids;
};

// The pointer leads into the caller's document and is valid only while that lives. Null stands for
// an "info" or "props" that is missing or not an object.
const nlohmann::json* props_of(const nlohmann::json& element) {
    const auto info = element.find("info");
    if (info == element.end() || !info->is_object()) return nullptr;
    const auto props = info->find("props");
    if (props == info->end() || !props->is_object()) return nullptr;
    return &*props;
}

std::string prop_text(const nlohmann::json& element, const char* key) {
    const auto* props = props_of(element);
    if (props == nullptr) return {};
    const auto value = props->find(key);
    if (value == props->end() || !value->is_string()) return {};
    return value->get<std::string>();
}

// A non-negative 32-bit integer, given as a JSON number or as its digits.
std::optional<std::uint32_t> u32_of(const nlohmann::json& v) {
    if (v.is_string()) return parse_unsigned<std::uint32_t>(v.get<std::string>());
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // The range is tested on the 64-bit value before narrowing: 4294967295 passes, while
        // 4294967296 would otherwise turn into 0.
        if (u > UINT32_MAX) return std::nullopt;
        return static_cast<std::uint32_t>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < 0 || i > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(i);
}

std::optional<std::uint32_t> prop_u32(const nlohmann::json& element, const char* key) {
    const auto* props = props_of(element);
    if (props == nullptr) return std::nullopt;
    const auto value = props->find(key);
    if (value == props->end()) return std::nullopt;
    return u32_of(*value);
}

std::optional<Graph> parse_graph(std::string_view pw_dump_json) {
    // With exceptions off, bad JSON comes back as a discarded value. Malformed elements are
    // skipped further down, so one odd object does not cost the whole listing.
    const auto doc = nlohmann::json::parse(pw_dump_json, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    Graph graph;
    for (const auto& element : doc) {
        if (!element.is_object()) continue;
        const auto type = element.find("type");
        if (type == element.end() || !type->is_string()) continue;
        const auto id_member = element.find("id");
        if (id_member == element.end() || !id_member->is_number_integer()) continue;
        const auto id = u32_of(*id_member);
        if (!id) continue;
        const auto& type_name = type->get_ref<const std::string&>();
        if (type_name == "PipeWire:Interface:Node") {
            // Ids are unique in a real graph; should one repeat, the first
            // object is the node, for every question asked of the graph.
            const auto seen = std::find_if(graph.nodes.begin(), graph.nodes.end(),
                                           [&](const Candidate& c) { return c.id == *id; });
            if (seen != graph.nodes.end()) continue;
            graph.nodes.push_back({*id, prop_text(element, "node.name"),
                                   prop_text(element, "media.class"),
                                   prop_u32(element, "client.id")});
        } else if (type_name == "PipeWire:Interface:Client") {
            // The PipeWire server fills in pipewire.sec.pid, while application.process.id is the
            // client's own statement, so the second is only a fallback. A value of 0 or above
            // INT32_MAX leaves the client without a process, and its nodes then match no owner.
            auto pid = prop_u32(element, "pipewire.sec.pid");
            if (!pid) pid = prop_u32(element, "application.process.id");
            if (pid && *pid > 0 && *pid <= static_cast<std::uint32_t>(INT32_MAX)) {
                graph.client_pids[*id] = static_cast<pid_t>(*pid);
            }
        }
    }
    return graph;
}

std::optional<pid_t> owner_of(const Graph& graph, const Candidate& node) {
    if (!node.client) return std::nullopt;
    const auto it = graph.client_pids.find(*node.client);
    if (it == graph.client_pids.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> run_pw_dump() {
    proc::Command cmd;
    cmd.argv = {"pw-dump"};
    cmd.env = child_environment();
    cmd.timeout = std::chrono::seconds(10);  // a hung pw-dump counts as no node
    auto output = proc::run_capture(std::move(cmd));
    if (!output) return std::nullopt;
    return std::move(output->out);
}

}  // namespace

// With an owner, only nodes whose process is known and equal to it are considered. Tagged nodes
// are searched to the end before the name alone is tried: with an untagged "gamescope" as node 40
// and a tagged one further down as node 57, the result is 57. The fallback wants the exact name,
// where the first search accepts a name containing it.
std::optional<std::uint32_t> pick_gamescope_node(std::string_view pw_dump_json,
                                                 std::optional<pid_t> owner) {
    const auto graph = parse_graph(pw_dump_json);
    if (!graph) return std::nullopt;
    std::vector<const Candidate*> candidates;
    for (const auto& c : graph->nodes) {
        if (!owner || owner_of(*graph, c) == owner) candidates.push_back(&c);
    }
    for (const auto* c : candidates) {
        if (c->media_class == "Video/Source" && c->name.find("gamescope") != std::string::npos) {
            return c->id;
        }
    }
    for (const auto* c : candidates) {
        if (c->name == "gamescope") {
            SX_WARN(kProbeLogTarget,
                    "gamescope node has no media.class=Video/Source tag — capturing it anyway",
                    strevalix::log::kv("node_id", c->id));
            return c->id;
        }
    }
    return std::nullopt;
}

// An unknown node and a node without a known process both give an empty result, so comparing with
// a real pid refuses both.
std::optional<pid_t> node_owner(std::string_view pw_dump_json, std::uint32_t node) {
    const auto graph = parse_graph(pw_dump_json);
    if (!graph) return std::nullopt;
    for (const auto& c : graph->nodes) {
        if (c.id == node) return owner_of(*graph, c);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> find_gamescope_node(std::optional<pid_t> owner) {
    const auto dump = run_pw_dump();
    if (!dump) return std::nullopt;
    return pick_gamescope_node(*dump, owner);
}

// A log can hold several announcements, so lines are walked from the end and the latest id comes
// first. For "a\nb\n" the lines seen are an empty one, "b" and "a".
std::vector<std::uint32_t> nodes_from_log(std::string_view log) {
    std::vector<std::uint32_t> nodes;
    std::size_t end = log.size();
    while (true) {
        // The line ending at END (exclusive), walking from the last line up.
        const std::size_t nl = end == 0 ? std::string_view::npos : log.rfind('\n', end - 1);
        const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = log.substr(begin, end - begin);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const auto at = line.find(kNodeMarker); at != std::string_view::npos) {
            std::string digits;
            for (const char c : line.substr(at + kNodeMarker.size())) {
                if (c >= '0' && c <= '9') digits.push_back(c);
            }
            // A line with no digits, or with a number too big for 32 bits, is passed over, and
            // older lines still count.
            if (auto n = parse_unsigned<std::uint32_t>(digits); n && !digits.empty()) {
                nodes.push_back(*n);
            }
        }
        if (begin == 0) return nodes;
        // The newline before this line becomes the exclusive end of the next line up. That is 0
        // when the text starts with a newline, which is why the search above guards end - 1.
        end = begin - 1;
    }
}

std::optional<std::uint32_t> node_from_log(std::string_view log) {
    const auto nodes = nodes_from_log(log);
    if (nodes.empty()) return std::nullopt;
    return nodes.front();
}

namespace {

// The first of the announced NODES that OWNER owns (any of them without an
// owner to check), by one `pw-dump` listing.
std::optional<std::uint32_t> confirmed(const std::vector<std::uint32_t>& nodes,
                                       std::optional<pid_t> owner) {
    if (nodes.empty()) return std::nullopt;
    // Without a pid to compare, the newest announcement is taken as it stands and pw-dump is not
    // run.
    if (!owner) return nodes.front();
    const auto dump = run_pw_dump();
    // A failed listing is no final answer here: wait_for_node asks again on its next round.
    if (!dump) return std::nullopt;
    for (const auto node : nodes) {
        if (node_owner(*dump, node) == owner) return node;
    }
    return std::nullopt;
}

}  // namespace

// Looks at least once, even with a zero timeout, then pauses 300 ms between rounds. The timeout
// limits when polling stops and not the whole call, since a round and the final search may each
// wait for pw-dump as well. With an empty or unreadable log path, only the final search can
// succeed.
std::optional<std::uint32_t> wait_for_node(std::chrono::seconds timeout,
                                           const std::filesystem::path& log,
                                           std::optional<pid_t> owner) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (!log.empty()) {
            if (auto text = json_util::read_whole_file(log)) {
                if (auto n = confirmed(nodes_from_log(*text), owner)) return n;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return find_gamescope_node(owner);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

// The program's last path part has to be exactly "gamescope", so "gamescope-session" is refused.
// {"/usr/bin/gamescope", "-W", "1920", "-H", "1080"} gives 1920 and 1080; when either value is
// missing the result is empty, not a default.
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
        // Stops one short of the end so that args[i + 1] exists. A flag followed by something that
        // is not a number is passed over and the search goes on.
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
        const auto cmdline =
            json_util::read_whole_file(std::filesystem::path("/proc") / name / "cmdline");
        // A process can end between the listing and this read, so a missing cmdline is normal.
        if (!cmdline) continue;
        std::vector<std::string> args;
        std::size_t pos = 0;
        while (pos < cmdline->size()) {
            // The kernel separates the arguments with NUL bytes: "gamescope\0-W\0001920\0" is cut
            // into "gamescope", "-W" and "1920". A last argument without a NUL runs to the end of
            // the text.
            std::size_t nul = cmdline->find('\0', pos);
            if (nul == std::string::npos) nul = cmdline->size();
            if (nul > pos) args.push_back(text::to_lossy_utf8(cmdline->substr(pos, nul - pos)));
            pos = nul + 1;
        }
        // The first match in directory order wins. Leaving by break rather than return lets the
        // directory be closed below.
        if ((found = output_size_from_args(args))) break;
    }
    ::closedir(dir);
    return found;
}

}  // namespace strevalix_host::vdisplay::gamescope
