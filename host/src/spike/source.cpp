/*
 * Turns the source chosen in the options into a capturer behind one interface. open_source selects
 * a helper, which logs the choice, opens its backend and hands back an owned capturer or an error.
 * The portal and virtual output helpers add the failed step to the error as context.
 */
#include "spike/source.hpp"

#include "capture/linux/portal_setup.hpp"
#include "capture/synthetic.hpp"
#include "inject/backend.hpp"
#include "spike/log_target.hpp"
#include "strevalix/log.hpp"
#include "vdisplay/compositor.hpp"
#include "vdisplay/linux/displays.hpp"

namespace strevalix_host::spike {

namespace {

using strevalix::log::kv;
using CapturerPtr = std::unique_ptr<capture::Capturer>;

Result<CapturerPtr> open_synthetic(const SpikeOptions& o) {
    SX_INFO(kTarget, "spike source: synthetic BGRx test pattern", kv("width", o.width),
            kv("height", o.height), kv("fps", o.fps));
    auto synthetic = capture::SyntheticCapturer::create(o.width, o.height, o.fps);
    if (!synthetic) return err(std::move(synthetic.error()));
    // Converts the result to the interface pointer the other helpers return as well.
    return CapturerPtr(std::move(*synthetic));
}

// Takes no options, so the requested size and rate have no effect on this source.
Result<CapturerPtr> open_portal() {
    SX_INFO(kTarget, "spike source: xdg ScreenCast portal (live monitor)");
    // Input through EI on the portal needs the RemoteDesktop half of its session.
    auto portal = capture::open_portal_monitor(inject::default_backend() == inject::Backend::Libei);
    if (!portal) return err(std::move(portal.error()).context("open portal capturer"));
    return std::move(*portal);
}

Result<CapturerPtr> open_virtual(const SpikeOptions& o) {
    // A failed detection does not end the run: its error is dropped, and the log line below shows
    // which compositor was used instead.
    const auto detected = vdisplay::detect();
    const auto compositor = detected ? *detected : vdisplay::Compositor::Kwin;
    SX_INFO(kTarget, "spike source: virtual output (STREVALIX_COMPOSITOR)", kv("width", o.width),
            kv("height", o.height), kv("compositor", vdisplay::compositor_name(compositor)));
    auto output =
        vdisplay::display_for(compositor)->create(strevalix::Mode{o.width, o.height, o.fps});
    if (!output) return err(std::move(output.error()).context("create virtual output"));
    // The output is moved into the capture call, so this function keeps no handle to it
    // afterwards.
    auto capturer = capture::capture_virtual_output(std::move(*output), true);
    if (!capturer) return err(std::move(capturer.error()).context("capture virtual output"));
    return std::move(*capturer);
}

}  // namespace

Result<CapturerPtr> open_source(const SpikeOptions& options) {
    switch (options.source) {
        case SpikeSource::Synthetic:
            return open_synthetic(options);
        case SpikeSource::Portal:
            return open_portal();
        // Despite its name, this choice uses whichever compositor detection finds. It leaves the
        // switch to share the final return, which also gives values outside the enumerators a
        // result.
        case SpikeSource::KwinVirtual:
            break;
    }
    return open_virtual(options);
}

}  // namespace strevalix_host::spike
