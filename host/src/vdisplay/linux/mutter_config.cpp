/*
 * Reads GNOME's monitor layout through DisplayConfig and sends back one with the new virtual
 * monitor as primary. get_state turns a reply into plain structs, from which the new monitor, its
 * mode and the layout entries are derived; make_virtual_primary runs these steps, polling where
 * Mutter needs time. Connector names claimed by workers sit in one process-wide collection behind
 * a mutex, so that one worker keeps the virtual monitors of the others in its layout. Pointers to
 * monitors and modes lead into a DisplayState and must be looked up again whenever that state is
 * replaced.
 */
#include "vdisplay/linux/mutter_config.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "vdisplay/linux/session_bus.hpp"

namespace strevalix_host::vdisplay::mutter {

namespace {

// Wire forms of the GetCurrentState reply.
using WireSpec = sdbus::Struct<std::string, std::string, std::string, std::string>;
using WireMode = sdbus::Struct<std::string, std::int32_t, std::int32_t, double, double,
                               std::vector<double>, VariantMap>;
using WireMonitor = sdbus::Struct<WireSpec, std::vector<WireMode>, VariantMap>;
using WireLogical = sdbus::Struct<std::int32_t, std::int32_t, double, std::uint32_t, bool,
                                  std::vector<WireSpec>, VariantMap>;

// The ApplyMonitorsConfig request: a(iiduba(ssa{sv})).
using WireMonitorConfig = sdbus::Struct<std::string, std::string, VariantMap>;
using WireLogicalConfig = sdbus::Struct<std::int32_t, std::int32_t, double, std::uint32_t, bool,
                                        std::vector<WireMonitorConfig>>;

// Sent as the method of ApplyMonitorsConfig: the layout takes effect without being saved as the
// user's configuration.
constexpr std::uint32_t kMethodTemporary = 1;

// Filled by position from four strings, so a changed field order in MonitorSpec would still
// compile and silently swap them.
MonitorSpec to_spec(WireSpec&& w) {
    return {std::move(std::get<0>(w)), std::move(std::get<1>(w)), std::move(std::get<2>(w)),
            std::move(std::get<3>(w))};
}

}  // namespace

// Throws sdbus::Error for a reply of another shape; get_state catches it together with failures of
// the call itself.
DisplayState decode_state(sdbus::Message& reply) {
    DisplayState state;
    std::vector<WireMonitor> monitors;
    std::vector<WireLogical> logical;
    // The order and the types must match the reply exactly, since extraction reads one value after
    // the other.
    reply >> state.serial >> monitors >> logical >> state.properties;
    // A reply that ends early leaves the message's flag down instead of
    // throwing.
    if (!reply) throw sdbus::Error("org.strevalix.Error.Decode", "reply too short");
    std::string type, contents;
    reply.peekType(type, contents);
    // At the end of the message there is no next type; an empty string and one that starts with a
    // NUL both count as that. Anything else means the reply has more fields than are understood
    // here.
    if (!type.empty() && type[0] != '\0') {
        throw sdbus::Error("org.strevalix.Error.Decode", "unexpected trailing value");
    }

    state.monitors.reserve(monitors.size());
    for (auto& m : monitors) {
        MonitorState out;
        out.spec = to_spec(std::move(std::get<0>(m)));
        for (auto& wm : std::get<1>(m)) {
            out.modes.push_back(MonitorMode{
                std::move(std::get<0>(wm)), std::get<1>(wm), std::get<2>(wm), std::get<3>(wm),
                std::get<4>(wm), std::move(std::get<5>(wm)), std::move(std::get<6>(wm))});
        }
        out.properties = std::move(std::get<2>(m));
        state.monitors.push_back(std::move(out));
    }
    state.logical_monitors.reserve(logical.size());
    for (auto& l : logical) {
        LogicalMonitorState out;
        out.x = std::get<0>(l);
        out.y = std::get<1>(l);
        out.scale = std::get<2>(l);
        out.transform = std::get<3>(l);
        out.primary = std::get<4>(l);
        // One logical monitor can show on several physical ones (mirroring), hence a list of
        // specs.
        for (auto& s : std::get<5>(l)) out.monitors.push_back(to_spec(std::move(s)));
        out.properties = std::move(std::get<6>(l));
        state.logical_monitors.push_back(std::move(out));
    }
    return state;
}

Result<DisplayConfig> display_config() {
    auto opened = open_session_bus();
    if (!opened) {
        return err(std::move(opened.error()).context("connect session D-Bus (DisplayConfig)"));
    }
    // Declared before the proxy so that it is destroyed after it on an early return. The proxy
    // refers to the connection object on the heap, which stays where it is when the pointer is
    // moved below.
    std::unique_ptr<sdbus::IConnection> connection = std::move(*opened);
    std::unique_ptr<sdbus::IProxy> proxy;
    try {
        proxy = sdbus::createProxy(*connection, std::string(kDisplayConfigName),
                                   std::string(kDisplayConfigPath));
    } catch (const sdbus::Error& e) {
        return err(bus_error(e).context("DisplayConfig proxy"));
    }
    return DisplayConfig(std::move(connection), std::move(proxy));
}

Result<DisplayState> get_state(DisplayConfig& config) {
    try {
        auto call = config.proxy().createMethodCall(std::string(kDisplayConfigInterface),
                                                    "GetCurrentState");
        auto reply = config.proxy().callMethod(call);
        return decode_state(reply);
    } catch (const sdbus::Error& e) {
        return err(bus_error(e).context("DisplayConfig.GetCurrentState"));
    }
}

// A missing key, a value of another type and a failing read all count as false, so callers need no
// error path.
bool mode_flag(const VariantMap& properties, std::string_view key) {
    const auto it = properties.find(std::string(key));
    if (it == properties.end()) return false;
    try {
        return it->second.containsValueOfType<bool>() && it->second.get<bool>();
    } catch (const sdbus::Error&) {
        return false;
    }
}

// Compares connector names only: with DP-1 before and DP-1, Meta-0 now, the result is Meta-0. If
// several are new, the first in the list wins. The pointer leads into now.
const MonitorState* find_new_monitor(const DisplayState& before, const DisplayState& now) {
    if (before.monitors.empty()) return now.monitors.empty() ? nullptr : &now.monitors.front();
    // The views refer to strings in before, which outlives this call, so no name is copied.
    std::set<std::string_view> known;
    for (const auto& m : before.monitors) known.insert(m.spec.connector);
    for (const auto& m : now.monitors) {
        if (!known.contains(m.spec.connector)) return &m;
    }
    return nullptr;
}

// Falls through four choices: the requested size, the current mode, the preferred mode, the first
// listed. The refresh rate is not compared, so the first mode of the right size wins. Null only
// for a monitor without modes.
const MonitorMode* choose_mode(const MonitorState& monitor, const strevalix::Mode& requested) {
    for (const auto& m : monitor.modes) {
        // A negative size is ruled out before the cast, which would turn -1 into 4294967295.
        if (m.width >= 0 && m.height >= 0 &&
            static_cast<std::uint32_t>(m.width) == requested.width &&
            static_cast<std::uint32_t>(m.height) == requested.height) {
            return &m;
        }
    }
    for (const auto& m : monitor.modes)
        if (mode_flag(m.properties, "is-current")) return &m;
    for (const auto& m : monitor.modes)
        if (mode_flag(m.properties, "is-preferred")) return &m;
    return monitor.modes.empty() ? nullptr : &monitor.modes.front();
}

namespace {

// Must be held around each use of claims(), since workers run on threads of their own.
std::mutex& claims_mutex() {
    static std::mutex m;
    return m;
}
// A multiset, because a connector name can be claimed again before its old claim is released.
// Releasing one then removes one entry, and the newer claim survives.
std::multiset<std::string>& claims() {
    static std::multiset<std::string> c;
    return c;
}

const MonitorState* find_connector(const DisplayState& state, const std::string& connector) {
    for (const auto& m : state.monitors) {
        if (m.spec.connector == connector) return &m;
    }
    return nullptr;
}

// The monitors of STATE claimed by other workers.
std::vector<const MonitorState*> claimed_others(const DisplayState& state,
                                                const MonitorClaim& claim) {
    std::vector<const MonitorState*> kept;
    // others() returns a copy, so the lock is not held during the lookups. A claimed connector
    // that STATE no longer lists is skipped: its monitor has already gone.
    for (const auto& connector : claim.others()) {
        if (const auto* m = find_connector(state, connector)) kept.push_back(m);
    }
    return kept;
}

// Null when the monitor is not showing a picture, which primary_layout handles with a mode of its
// own choice.
const MonitorMode* current_mode(const MonitorState& monitor) {
    for (const auto& m : monitor.modes)
        if (mode_flag(m.properties, "is-current")) return &m;
    return nullptr;
}

}  // namespace

MonitorClaim::~MonitorClaim() {
    if (connector_.empty()) return;
    std::lock_guard lock(claims_mutex());
    // Erases through the iterator to remove a single entry; erasing by value would also drop an
    // equal claim held by another worker.
    if (auto it = claims().find(connector_); it != claims().end()) claims().erase(it);
}

// An object holds at most one claim. A second call swaps the names under one lock, so other
// threads do not see the moment between the two.
void MonitorClaim::claim(const std::string& connector) {
    std::lock_guard lock(claims_mutex());
    if (!connector_.empty()) {
        if (auto it = claims().find(connector_); it != claims().end()) claims().erase(it);
    }
    connector_ = connector;
    claims().insert(connector_);
}

std::vector<std::string> MonitorClaim::others() const {
    std::lock_guard lock(claims_mutex());
    std::vector<std::string> out;
    for (const auto& c : claims()) {
        // Compared by name, so another worker's claim on the same connector is left out as well.
        if (c != connector_) out.push_back(c);
    }
    return out;
}

// Places the monitors left to right without gaps, the virtual one first at x = 0. With a width of
// 1920 and kept monitors 1280 and 800 wide, they start at 0, 1920 and 3200. Plain mode widths are
// right as offsets only because make_virtual_primary applies a scale of 1.0 to each entry.
// Monitors that are not listed are switched off.
std::vector<LayoutEntry> primary_layout(const MonitorState& monitor, const MonitorMode& mode,
                                        const std::vector<const MonitorState*>& kept) {
    std::vector<LayoutEntry> layout{LayoutEntry{0, true, monitor.spec.connector, mode.id}};
    std::int32_t x = std::max(mode.width, 0);
    for (const auto* m : kept) {
        const MonitorMode* shown = current_mode(*m);
        if (!shown) shown = choose_mode(*m, strevalix::Mode{});
        if (!shown) continue;  // no mode: Mutter cannot lay it out either
        layout.push_back(LayoutEntry{x, false, m->spec.connector, shown->id});
        x += std::max(shown->width, 0);
    }
    return layout;
}

// Waits for the new monitor, then for older claimed ones to leave, and then applies one layout.
// Running out of time is an error in the first wait only; the second just goes on with what is
// there.
Result<void> make_virtual_primary(DisplayConfig& config, const DisplayState& before,
                                  const strevalix::Mode& requested, MonitorClaim& claim,
                                  const std::function<bool()>& stopping) {
    auto deadline = std::chrono::steady_clock::now() + kMonitorAppearDeadline;
    DisplayState state;
    const MonitorState* monitor = nullptr;
    for (;;) {
        auto read = get_state(config);
        if (!read) return err(std::move(read.error()));
        state = std::move(*read);
        monitor = find_new_monitor(before, state);
        if (monitor) break;
        // Checked after the read, so the state is looked at once more after the last sleep.
        if (std::chrono::steady_clock::now() >= deadline) {
            return err("the virtual monitor did not appear in DisplayConfig within 6s");
        }
        std::this_thread::sleep_for(kMonitorPollInterval);
    }
    // A copy, because state is replaced in the loop below and monitor would then point to freed
    // memory.
    const std::string connector = monitor->spec.connector;
    // Claimed as soon as the name is known, before the second wait, so that another worker
    // building its layout meanwhile keeps this monitor.
    claim.claim(connector);

    // Our older monitors (the one a mode switch replaces) are left to go
    // first; the ones still there then stay in the layout.
    deadline = std::chrono::steady_clock::now() + kOwnMonitorsGoneDeadline;
    // A stop request ends the waiting but not the function: the layout is still applied once.
    while (!claimed_others(state, claim).empty() && !stopping() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kMonitorPollInterval);
        auto read = get_state(config);
        if (!read) return err(std::move(read.error()));
        state = std::move(*read);
        // Looked up by name this time: other monitors may have appeared since before was read, and
        // the search for a new one could pick one of those.
        monitor = find_connector(state, connector);
        if (!monitor) return errf("virtual monitor {} left the layout", connector);
    }

    const MonitorMode* mode = choose_mode(*monitor, requested);
    if (!mode) return errf("virtual monitor {} has no usable mode yet", monitor->spec.connector);

    std::vector<WireLogicalConfig> logical;
    // The kept monitors are taken from the final state, so the layout and the serial sent with it
    // describe the same moment.
    for (const auto& e : primary_layout(*monitor, *mode, claimed_others(state, claim))) {
        logical.push_back(WireLogicalConfig{
            e.x, 0, 1.0, 0u, e.primary,
            std::vector<WireMonitorConfig>{WireMonitorConfig{e.connector, e.mode_id, {}}}});
    }
    try {
        auto call = config.proxy().createMethodCall(std::string(kDisplayConfigInterface),
                                                    "ApplyMonitorsConfig");
        // Mutter rejects a serial that is out of date, so a layout that changed after the last
        // read makes this call fail instead of being overwritten.
        call << state.serial << kMethodTemporary << logical << VariantMap{};
        (void)config.proxy().callMethod(call);
    } catch (const sdbus::Error& e) {
        return err(bus_error(e).context("DisplayConfig.ApplyMonitorsConfig (set virtual primary)"));
    }
    return {};
}

}  // namespace strevalix_host::vdisplay::mutter
