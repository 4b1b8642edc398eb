// The GNOME back-end: a virtual monitor of the client's mode made by Mutter
// through its RemoteDesktop and ScreenCast D-Bus services, streamed over a
// PipeWire node.
//
// create() starts a worker thread ("strevalix-mutter-vout") that owns every
// D-Bus connection it opens:
//   - with STREVALIX_MUTTER_VIRTUAL_PRIMARY on, it first reads the display
//     state through DisplayConfig (a connection of its own);
//   - it creates a remote-desktop session and a screen-cast session linked
//     to it, asks RecordVirtual for the virtual monitor, subscribes to the
//     stream's PipeWireStreamAdded, starts the remote-desktop session and
//     waits up to 10 s for the node id, which it reports to create();
//   - then it makes the new monitor the only, primary one (when the state
//     was read) and keeps the sessions until the keep-alive guard drops,
//     when it stops the remote-desktop session, which removes the monitor.
// A worker whose create() already timed out stops its session at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <sdbus-c++/sdbus-c++.h>

#include "error.hpp"
#include "strevalix/config.hpp"
#include "vdisplay/linux/mutter_config.hpp"
#include "vdisplay/vdisplay.hpp"

namespace strevalix_host::vdisplay {

class MutterDisplay final : public VirtualDisplay {
  public:
    std::string_view name() const override { return "mutter"; }
    // The achieved mode is the requested one (Mutter may pick another size
    // when no mode list is sent; that is not read back).
    Result<VirtualOutput> create(const strevalix::Mode& mode) override;
};

namespace mutter {

inline constexpr std::string_view kLogTarget = "strevalix_host::vdisplay::mutter";
inline constexpr std::chrono::seconds kStreamAddedTimeout{10};

// The RecordVirtual properties for MODE: "cursor-mode" = 1 (embedded), plus
// one "modes" entry of MODE when STREVALIX_MUTTER_VIRTUAL_REFRESH is on and
// the rate is at least 61 Hz.
VariantMap record_virtual_properties(const strevalix::Mode& mode);

// What keeps a virtual monitor alive. The proxies go before their
// connection.
struct MutterSession {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> remote_desktop;  // the remote-desktop session object
    std::unique_ptr<sdbus::IProxy> screen_cast;     // the screen-cast session object
    std::uint32_t node_id = 0;

    MutterSession() = default;
    MutterSession(MutterSession&&) noexcept = default;
    MutterSession& operator=(MutterSession&&) = delete;
    ~MutterSession() {
        screen_cast.reset();
        remote_desktop.reset();
    }
};

// Sets up the sessions and waits for the stream's node id. The error chain
// names the failing step ("RemoteDesktop.CreateSession: ...", ...).
Result<MutterSession> connect(const strevalix::Mode& mode);

// Stops the remote-desktop session (which removes the virtual monitor);
// the outcome is ignored.
void stop_session(MutterSession& session);

// The worker body.
void session_thread(OutputWorker& worker, const strevalix::Mode& mode);

}  // namespace mutter
}  // namespace strevalix_host::vdisplay
