// The KDE Plasma back-end: a virtual output made by KWin through its
// screencast Wayland protocol (zkde_screencast_unstable_v1), streamed as a
// PipeWire node, shaped afterwards with kscreen-doctor (vdisplay/linux/kwin_config.hpp).
//
// A worker thread "strevalix-kwin-vout" owns the Wayland connection for the
// whole life of the output; the output exists until the worker closes its
// stream or its connection ends. Dropping the keep-alive guard
// (kwin::StopGuard) tells the worker to re-enable the outputs the primary
// switch disabled and then to close the stream.
//
// The session environment (WAYLAND_DISPLAY under XDG_RUNTIME_DIR, or
// WAYLAND_SOCKET) must already name the KWin session. KWin grants the
// protocol only to programs whose desktop file lists it in
// X-KDE-Wayland-Interfaces (see kwin::desktop_file_name()), or to everyone
// when it runs with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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
// While another output of the host is live, a new one is named
// "strevalix-2", "strevalix-3", ... (output "Virtual-strevalix-2", ...).
inline constexpr std::string_view kStreamName = "strevalix";
inline constexpr std::string_view kOutputPrefix = "Virtual-";
inline constexpr std::string_view kOutputName = "Virtual-strevalix";

// The highest zkde_screencast_unstable_v1 version the host binds.
inline constexpr std::uint32_t kScreencastMaxVersion = 5;
// Pointer mode of the stream: the cursor is drawn into the frames.
inline constexpr std::uint32_t kPointerEmbedded = 2;

// How long probe() waits for KWin's answer.
inline constexpr std::chrono::milliseconds kProbeLimit{5000};

// Whether KWin is reachable on the session's Wayland display and offers the
// screencast protocol to this client, answered within LIMIT. Leaves no
// connection open.
Result<void> probe(std::chrono::milliseconds limit = kProbeLimit);

// STREVALIX_KWIN_VIRTUAL_PRIMARY is "1", "yes", "true" or "on" (trimmed,
// any letter case).
bool primary_switch_on();

// KwinDisplay::create with the worker settings given (tests shorten the
// report time-out; the back-end uses kwin_worker_spec()).
Result<VirtualOutput> create_output(const strevalix::Mode& mode, WorkerSpec spec);

struct Restore;  // what a KWin output's worker gives back when it ends

// The keep-alive guard of a KWin virtual output. Destroying it only sets the
// worker's stop flag and returns at once; the worker then re-enables the
// outputs in `disabled` that no other live output of the host still holds
// disabled (one kscreen-doctor run and a 200 ms pause, only when there are
// any), closes the stream and ends.
class StopGuard {
  public:
    StopGuard(WorkerStopGuard stop, std::shared_ptr<Restore> restore);
    StopGuard(StopGuard&& other) noexcept;
    StopGuard& operator=(StopGuard&&) = delete;
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;
    ~StopGuard();

    std::vector<std::string> disabled() const;
    void set_disabled(std::vector<std::string> names);

  private:
    WorkerStopGuard stop_;
    std::shared_ptr<Restore> restore_;
};

}  // namespace kwin
}  // namespace strevalix_host::vdisplay
