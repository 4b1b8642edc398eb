// The gamescope back-end. gamescope cannot be asked for an extra output, so
// each create() gets a capture target in one of three ways:
//  1. STREVALIX_GAMESCOPE_SESSION set: a host-managed gaming session at the
//     client's mode (gamescope_session.hpp);
//  2. STREVALIX_GAMESCOPE_NODE set: attach to a running gamescope, either the
//     given node id or, for "auto", the box's game-mode session, relaunched
//     at the client's resolution when it runs at another one;
//  3. otherwise: a headless gamescope of the host's own at the client's mode,
//     running the launch command (or STREVALIX_GAMESCOPE_APP, or
//     "sleep infinity") inside it. Each has its own log and relay files;
//     its node is the one it announces in its own log, confirmed in the
//     PipeWire graph as owned by that gamescope process.
// Only the host's own gamescope is torn down when the output is dropped;
// attached and managed sessions keep running.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/child_process.hpp"
#include "vdisplay/linux/gamescope_paths.hpp"
#include "vdisplay/vdisplay.hpp"

namespace strevalix_host::vdisplay {

// A gamescope the host started. Destroying it kills the gamescope's whole
// process group (the game inside included), reaps it, ends its EIS relay
// (`drop_session_relay`) and deletes its log files, unless they were kept
// for a failure report.
class GamescopeProc {
  public:
    GamescopeProc(proc::Child child, gamescope::HeadlessFiles files);
    GamescopeProc(GamescopeProc&&) noexcept = default;
    GamescopeProc& operator=(GamescopeProc&&) noexcept = default;
    GamescopeProc(const GamescopeProc&) = delete;
    GamescopeProc& operator=(const GamescopeProc&) = delete;
    ~GamescopeProc();

    pid_t pid() const { return child_.pid(); }
    // Leaves the log files in place at teardown.
    void keep_logs() { keep_logs_ = true; }

  private:
    proc::Child child_;
    gamescope::HeadlessFiles files_;
    bool keep_logs_ = false;
};

class GamescopeDisplay final : public VirtualDisplay {
  public:
    std::string_view name() const override { return "gamescope"; }
    Result<VirtualOutput> create(const strevalix::Mode& mode) override;
    void set_launch_command(std::optional<std::string> command) override {
        launch_command_ = std::move(command);
    }

  private:
    std::optional<std::string> launch_command_;
};

namespace gamescope {

// The first three-part version number in `gamescope --version` output.
std::optional<std::array<std::uint32_t, 3>> parse_gamescope_version(std::string_view text);

// Runs `gamescope --version` and warns when it is older than 3.16.22.
void check_gamescope_version();

// The command line of the host's own headless gamescope: the wrapper
// script, run by "sh -c" with the session's relay file, the shared relay
// file, the app's log and the app's command line as its positional
// arguments, writes gamescope's LIBEI_SOCKET into both relay files and then
// runs the command line through "sh -c" (as every launch command is run),
// its output going to the app's log rather than to gamescope's.
std::vector<std::string> headless_gamescope_argv(std::uint32_t w, std::uint32_t h,
                                                 std::uint32_t refresh, const HeadlessFiles& files,
                                                 const std::string& shared_relay,
                                                 std::string_view app);

inline constexpr std::string_view kRelayWrapperScript =
    "printf %s \"$LIBEI_SOCKET\" > \"$1\"; printf %s \"$LIBEI_SOCKET\" > \"$2\"; "
    "exec sh -c \"$4\" > \"$3\" 2>&1";

}  // namespace gamescope
}  // namespace strevalix_host::vdisplay
