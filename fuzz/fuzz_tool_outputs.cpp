// What the host reads from local tools it runs: `pw-dump` documents, the
// gamescope log, `kscreen-doctor -j` and `swaymsg -t get_outputs`. The first
// byte picks the reader, the rest is the tool's output. Besides never
// crashing: the latest announced node is the first of all announced nodes,
// a node picked for an owner belongs to that owner, and every output name
// handed on to kscreen-doctor is one it cannot split.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vdisplay/linux/gamescope_probe.hpp"
#include "vdisplay/linux/kwin_config.hpp"
#include "vdisplay/linux/wlroots.hpp"

namespace {

namespace gs = strevalix_host::vdisplay::gamescope;
namespace kwin = strevalix_host::vdisplay::kwin;
namespace wlr = strevalix_host::vdisplay::wlr;

bool kscreen_safe(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void pw_dump(std::string_view text) {
    (void)gs::pick_gamescope_node(text);
    if (auto node = gs::pick_gamescope_node(text, 4242)) {
        if (gs::node_owner(text, *node) != 4242) __builtin_trap();
    }
    for (std::uint32_t node : {0u, 1u, 42u, 77u}) (void)gs::node_owner(text, node);
}

void gamescope_log(std::string_view text) {
    const auto latest = gs::node_from_log(text);
    const auto all = gs::nodes_from_log(text);
    if (latest.has_value() != !all.empty()) __builtin_trap();
    if (latest && *latest != all.front()) __builtin_trap();
}

void kscreen(std::string_view text) {
    for (std::string_view output : {"Virtual-1", "HDMI-A-1", ""}) {
        (void)kwin::current_refresh_from_json(text, output);
        for (const auto& name : kwin::enabled_other_outputs_from_json(text, output)) {
            if (!kscreen_safe(name) || name == output) __builtin_trap();
        }
    }
}

void swaymsg(std::string_view text) {
    if (auto names = wlr::parse_output_names(text)) {
        for (const auto& n : *names) (void)wlr::is_safe_output_name(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            pw_dump(text);
            break;
        case 1:
            gamescope_log(text);
            break;
        case 2:
            kscreen(text);
            break;
        default:
            swaymsg(text);
            break;
    }
    return 0;
}
