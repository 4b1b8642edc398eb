// Mutter's display configuration (org.gnome.Mutter.DisplayConfig): reading
// the current state and making a freshly created virtual monitor the only,
// primary monitor of the desktop.
//
// Everything here runs on the Mutter output worker's thread; the D-Bus
// connection of a DisplayConfig belongs to that thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "error.hpp"
#include "strevalix/config.hpp"

namespace strevalix_host::vdisplay::mutter {

using VariantMap = std::map<std::string, sdbus::Variant>;

inline constexpr std::string_view kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
inline constexpr std::string_view kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
inline constexpr std::string_view kDisplayConfigInterface = "org.gnome.Mutter.DisplayConfig";

// How long make_virtual_primary() waits for the new monitor, and how often it
// looks.
inline constexpr std::chrono::milliseconds kMonitorAppearDeadline{6000};
inline constexpr std::chrono::milliseconds kMonitorPollInterval{250};

// The reply of GetCurrentState,
// (ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}), fields in wire
// order.
struct MonitorSpec {
    std::string connector;
    std::string vendor;
    std::string product;
    std::string serial;
};

struct MonitorMode {
    std::string id;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double refresh_rate = 0;
    double preferred_scale = 0;
    std::vector<double> supported_scales;
    VariantMap properties;  // "is-current", "is-preferred", ...
};

struct MonitorState {
    MonitorSpec spec;
    std::vector<MonitorMode> modes;
    VariantMap properties;
};

struct LogicalMonitorState {
    std::int32_t x = 0;
    std::int32_t y = 0;
    double scale = 0;
    std::uint32_t transform = 0;
    bool primary = false;
    std::vector<MonitorSpec> monitors;
    VariantMap properties;
};

struct DisplayState {
    std::uint32_t serial = 0;
    std::vector<MonitorState> monitors;
    std::vector<LogicalMonitorState> logical_monitors;
    VariantMap properties;
};

// A DisplayConfig proxy on a session-bus connection of its own. Move-only;
// the proxy is released before its connection.
class DisplayConfig {
  public:
    DisplayConfig(std::unique_ptr<sdbus::IConnection> connection,
                  std::unique_ptr<sdbus::IProxy> proxy)
        : connection_(std::move(connection)), proxy_(std::move(proxy)) {}
    DisplayConfig(DisplayConfig&&) noexcept = default;
    DisplayConfig& operator=(DisplayConfig&&) = delete;
    ~DisplayConfig() { proxy_.reset(); }

    sdbus::IProxy& proxy() { return *proxy_; }

  private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

// Opens a session-bus connection (the bus the session environment names)
// and makes the DisplayConfig proxy. Errors: "connect session D-Bus
// (DisplayConfig)" or "DisplayConfig proxy", each followed by the bus error.
Result<DisplayConfig> display_config();

// A GetCurrentState reply read whole from MESSAGE. Throws sdbus::Error for
// a message of another type, one that ends early or one with a value left.
DisplayState decode_state(sdbus::Message& message);

// GetCurrentState, decoded whole. Error context "DisplayConfig.GetCurrentState"
// for a failed call and for a reply of another type.
Result<DisplayState> get_state(DisplayConfig& config);

// How long make_virtual_primary() waits for this process's other virtual
// monitors to go before it lays the new one out beside them.
inline constexpr std::chrono::milliseconds kOwnMonitorsGoneDeadline{10000};

// The virtual monitors this process's workers have found in the layout and
// still stream, by connector (process-wide). Mutter (48) crashes painting
// a virtual monitor's stream once a layout has left that monitor out, so a
// layout we apply never leaves one of these out. A claim is released when
// its owner (the worker) ends.
class MonitorClaim {
  public:
    MonitorClaim() = default;
    MonitorClaim(const MonitorClaim&) = delete;
    MonitorClaim& operator=(const MonitorClaim&) = delete;
    ~MonitorClaim();

    void claim(const std::string& connector);
    // The connectors claimed by the other claims of this process.
    std::vector<std::string> others() const;

  private:
    std::string connector_;
};

// One logical monitor of a layout request: where it goes and which mode of
// which monitor it shows.
struct LayoutEntry {
    std::int32_t x = 0;
    bool primary = false;
    std::string connector;
    std::string mode_id;
};

// The layout that makes MONITOR (in MODE) the primary monitor at the origin:
// alone, or, followed left to right by KEPT (each in its current, else its
// chosen mode), when monitors must stay.
std::vector<LayoutEntry> primary_layout(const MonitorState& monitor, const MonitorMode& mode,
                                        const std::vector<const MonitorState*>& kept);

// Waits (up to kMonitorAppearDeadline, reading every kMonitorPollInterval)
// for a monitor whose connector BEFORE did not have, and claims it in
// CLAIM. Then, while a monitor claimed by another worker of this process is
// still in the layout (a mode switch drops the old monitor once the new one
// streams), waits up to kOwnMonitorsGoneDeadline (not once STOPPING says
// so). Then picks the new monitor's mode for REQUESTED and applies a
// temporary layout whose primary logical monitor is that one, at the
// origin: alone, or beside the claimed monitors that are still there. The
// serial sent is the one of the last read.
Result<void> make_virtual_primary(DisplayConfig& config, const DisplayState& before,
                                  const strevalix::Mode& requested, MonitorClaim& claim,
                                  const std::function<bool()>& stopping);

// True only when KEY is present and holds the boolean true.
bool mode_flag(const VariantMap& properties, std::string_view key);

// The first monitor of NOW (in Mutter's order) whose connector BEFORE does
// not list; with no monitors before, the first monitor of NOW. Null when
// there is none.
const MonitorState* find_new_monitor(const DisplayState& before, const DisplayState& now);

// The mode to use for REQUESTED: the first of the requested size (refresh
// rate not compared), else the first current one, else the first preferred
// one, else the first. Null only when MONITOR has no modes.
const MonitorMode* choose_mode(const MonitorState& monitor, const strevalix::Mode& requested);

}  // namespace strevalix_host::vdisplay::mutter
