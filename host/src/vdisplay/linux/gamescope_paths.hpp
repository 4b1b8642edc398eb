// Where the gamescope back-end keeps its files, the system paths it looks
// at, and its waiting times.
//
// Every file the back-end writes or runs (the EIS relay file, the log of its
// own gamescope, the GAMESCOPE_BIN wrapper, the SteamOS shim directory) lives
// in the user's private runtime directory: XDG_RUNTIME_DIR, or, when that is
// unset or empty, a 0700 directory of the host's own. Never a shared
// temporary directory, where another user could plant or swap them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "vdisplay/session_scan.hpp"

namespace strevalix_host::vdisplay::gamescope {

struct SystemPaths {
    // Present on SteamOS.
    std::filesystem::path steamos_marker = "/usr/lib/steamos/gamescope-session";
    // The gamescope-session-plus launcher.
    std::filesystem::path session_plus_launcher =
        "/usr/share/gamescope-session-plus/gamescope-session-plus";
    // NVIDIA's proprietary driver publishes this directory.
    std::filesystem::path nvidia_driver_dir = "/proc/driver/nvidia";
    // DRM devices; a card whose device/vendor is 0x10de is an NVIDIA GPU.
    std::filesystem::path drm_class_dir = "/sys/class/drm";
    // Where the private directory is made when XDG_RUNTIME_DIR is unset.
    std::filesystem::path private_dir_base = "/tmp";
};

struct Timings {
    std::chrono::seconds spawn_node_wait{15};            // own headless gamescope
    std::chrono::milliseconds relaunch_wait{45000};      // box session relaunch
    std::chrono::milliseconds session_plus_wait{45000};  // managed session-plus unit
    std::chrono::seconds steamos_node_wait{30};          // SteamOS takeover
    std::chrono::milliseconds restore_debounce{5000};    // TV-session restore delay
    std::chrono::milliseconds restore_tick{100};         // restore worker's poll
};

struct Settings {
    SystemPaths paths;
    Timings timings;
    // The compositor family of the live session (the restore skips the TV
    // session while a desktop is active). Defaults to the live-session scan.
    std::function<std::optional<SessionKind>()> live_session_kind;
};

// The process-wide settings. Defaults suit a real system; tests change them
// before starting the code under test.
Settings& settings();

// XDG_RUNTIME_DIR when set and not empty; otherwise the host's own 0700
// directory "strevalix-<uid>" below the private-directory base (one made with
// mkdtemp instead when that name is taken by something that is not a 0700
// directory of this user). Empty when no private directory can be had;
// every file below an empty directory then fails to open.
std::filesystem::path private_runtime_dir();

// The host's own 0700 directory that private_runtime_dir falls back to
// (whatever XDG_RUNTIME_DIR says); empty when none can be had.
std::filesystem::path host_private_dir();

// The EIS relay file "strevalix-gamescope-ei" in the private runtime
// directory: the injector connects to the socket path it holds.
std::filesystem::path ei_socket_file();

// The files of one headless gamescope the host starts, named after its
// session tag so that gamescopes running at the same time never share one:
//   log      "strevalix-gamescope-<session>.log": gamescope's own standard
//            output and error (where it announces its PipeWire node);
//   app_log  "strevalix-gamescope-<session>-app.log": the output of the
//            application run inside it;
//   relay    "strevalix-gamescope-ei-<session>": its EIS socket path.
// All empty when there is no private directory.
struct HeadlessFiles {
    std::filesystem::path log;
    std::filesystem::path app_log;
    std::filesystem::path relay;
};
HeadlessFiles headless_files(std::string_view session);

// The GAMESCOPE_BIN wrapper handed to gamescope-session-plus.
std::filesystem::path gamescope_bin_wrapper_path();

// The directory of the SteamOS "gamescope" shim.
std::filesystem::path steamos_shim_dir();

// The systemd user drop-in of the SteamOS gaming session, below HOME (or
// "/home/deck" when HOME is unset or not valid UTF-8).
std::filesystem::path steamos_dropin_path();

// An NVIDIA GPU is present: the proprietary driver is loaded or a DRM card
// has PCI vendor 0x10de.
bool nvidia_gpu_present();

}  // namespace strevalix_host::vdisplay::gamescope
