// The KDE Plasma back-end: a virtual output made by KWin through its
// screencast Wayland protocol (zkde_screencast_unstable_v1), streamed as a
// PipeWire node, shaped afterwards with kscreen-doctor (vdisplay/kwin_config.hpp).
//
// A worker thread "strevalix-kwin-vout" owns the Wayland connection for the
// whole life of the output; the output exists until the worker closes its
// stream or its connection ends. The keep-alive guard (kwin::StopGuard)
// re-enables the outputs the primary switch disabled and then tells the
// worker to close the stream.
//
// The session environment (WAYLAND_DISPLAY under XDG_RUNTIME_DIR, or
// WAYLAND_SOCKET) must already name the KWin session. KWin grants the
// protocol only to programs whose desktop file lists it in
// X-KDE-Wayland-Interfaces (see kwin::desktop_file_name()), or to everyone
// when it runs with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "strevalix/config.hpp"
#include "vdisplay/vdisplay.hpp"

namespace strevalix_host::vdisplay {

class KwinDisplay final : public VirtualDisplay {
  public:
    std::string_view name() const override { return "kwin"; }
    Result<VirtualOutput> create(const strevalix::Mode& mode) override;
};

namespace kwin {

// The host's application id; KWin finds the host's desktop file by it.
inline constexpr std::string_view kHostAppId = "io.strevalix.Host";
// "io.strevalix.Host.desktop"
std::string desktop_file_name();

// The stream name of the virtual output, and the output name KWin gives it.
inline constexpr std::string_view kStreamName = "strevalix";
inline constexpr std::string_view kOutputName = "Virtual-strevalix";

// The highest zkde_screencast_unstable_v1 version the host binds.
inline constexpr std::uint32_t kScreencastMaxVersion = 5;
// Pointer mode of the stream: the cursor is drawn into the frames.
inline constexpr std::uint32_t kPointerEmbedded = 2;

// Whether KWin is reachable on the session's Wayland display and offers the
// screencast protocol to this client. Leaves no connection open.
Result<void> probe();

// STREVALIX_KWIN_VIRTUAL_PRIMARY is "1", "yes", "true" or "on" (trimmed,
// any letter case).
bool primary_switch_on();

// KwinDisplay::create with the worker settings given (tests shorten the
// report time-out; the back-end uses kwin_worker_spec()).
Result<VirtualOutput> create_output(const strevalix::Mode& mode, WorkerSpec spec);

// The keep-alive guard of a KWin virtual output. Destroying it re-enables
// the outputs in `disabled` (one kscreen-doctor run and a 200 ms pause, only
// when there are any), then sets the worker's stop flag; it does not wait
// for the worker.
class StopGuard {
  public:
    StopGuard(WorkerStopGuard stop, std::vector<std::string> disabled)
        : stop_(std::move(stop)), disabled_(std::move(disabled)) {}
    StopGuard(StopGuard&& other) noexcept
        : stop_(std::move(other.stop_)), disabled_(std::exchange(other.disabled_, {})) {}
    StopGuard& operator=(StopGuard&&) = delete;
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;
    ~StopGuard();

    const std::vector<std::string>& disabled() const { return disabled_; }
    void set_disabled(std::vector<std::string> names) { disabled_ = std::move(names); }

  private:
    WorkerStopGuard stop_;  // destroyed after the destructor body's restore
    std::vector<std::string> disabled_;
};

}  // namespace kwin
}  // namespace strevalix_host::vdisplay
