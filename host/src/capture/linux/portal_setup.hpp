// Turning a source of pixels into a PortalCapturer: a monitor of the running
// desktop through the ScreenCast portal, or a virtual output of the
// virtual-display back-ends.
#pragma once

#include <chrono>
#include <memory>

#include "capture/capturer.hpp"
#include "capture/linux/portal_capturer.hpp"
#include "error.hpp"
#include "vdisplay/vdisplay.hpp"

namespace strevalix_host::capture {

// Test seams of the set-up (never from the command line).
struct PortalSetupOptions {
    // How long the opener waits for the portal thread's hand-over.
    std::chrono::milliseconds handover_wait{20000};
    // Refuse the PipeWire thread start.
    bool fail_stream_start = false;
    PortalTiming timing;
};

// Captures the monitor the desktop's portal grants. Blocks up to 20 s for
// the portal, then starts the PipeWire thread. Dropping the capturer stops
// the stream and then closes the portal session. REMOTE_DESKTOP opens the
// combined RemoteDesktop + ScreenCast session, which input played through
// EI on the portal needs; otherwise a ScreenCast session alone.
Result<std::unique_ptr<Capturer>> open_portal_monitor(bool remote_desktop);
Result<std::unique_ptr<Capturer>> open_portal_monitor(bool remote_desktop,
                                                      const PortalSetupOptions& options);

// Captures a virtual output: its node (through its remote fd, or the
// default PipeWire daemon), its mode as the preferred size and rate. The
// output's keep-alive guard is held until the capture thread has ended;
// when the stream cannot start, the output is torn down before the error
// is returned.
Result<std::unique_ptr<Capturer>> capture_virtual_output(vdisplay::VirtualOutput output,
                                                         bool allow_zerocopy);
Result<std::unique_ptr<Capturer>> capture_virtual_output(vdisplay::VirtualOutput output,
                                                         bool allow_zerocopy,
                                                         const PortalSetupOptions& options);

}  // namespace strevalix_host::capture
