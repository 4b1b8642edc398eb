// The wlroots back-end, driven through sway's IPC with the external program
// "swaymsg" (which finds sway through SWAYSOCK in the session environment).
//
// create(mode): sway makes a headless output ("create_output"; the host
// never chooses its name), the host gives it the client's mode as a custom
// mode, enables it, points xdg-desktop-portal-wlr's chooser at it
// (vdisplay/linux/xdpw.hpp) and opens a ScreenCast portal session on the worker
// thread "strevalix-wlr-vout" (vdisplay/linux/screencast_portal.hpp). The returned
// VirtualOutput carries the stream's PipeWire node id and the portal's
// PipeWire remote descriptor (capture connects through that descriptor).
//
// Keep-alive: wlr::Keepalive = the worker's stop flag plus an OutputGuard;
// dropping it sets the flag and then unplugs the output at once
// ("swaymsg output NAME unplug"; sway before 1.8 has no unplug, and the
// failure is only logged).
//
// Creates may run at the same time. The new output is recognised as a name
// that was not listed before "create_output" and that no other create has
// taken; the portal's chooser file is one per user, so one create at a time
// holds it, from writing it until its portal worker has reported. Output
// names other than [A-Za-z0-9_.-] are refused: swaymsg joins its arguments
// into one sway command, which sway splits at ';' and ','.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "strevalix/config.hpp"
#include "vdisplay/vdisplay.hpp"

namespace strevalix_host::vdisplay {

class WlrootsDisplay final : public VirtualDisplay {
  public:
    std::string_view name() const override { return "wlroots"; }
    Result<VirtualOutput> create(const strevalix::Mode& mode) override;
};

namespace wlr {

// Runs `swaymsg -- ARGS...` and returns its standard output (invalid UTF-8
// replaced, not trimmed). Errors: "run swaymsg (is sway installed?)" over the
// system error; "swaymsg {args} failed: {stdout}{stderr}" (ARGS in debug
// form, both streams trimmed).
Result<std::string> swaymsg(const std::vector<std::string>& args);

// The names of sway's outputs, in sway's order (`swaymsg -t get_outputs
// --raw`). Errors: "run swaymsg (is sway installed?)", "swaymsg -t
// get_outputs failed: {stderr}", "parse get_outputs: {parser error}",
// "get_outputs: not an array".
Result<std::vector<std::string>> output_names();

// The names in a get_outputs answer: each array element that is an object
// with a string "name"; other elements are skipped.
Result<std::vector<std::string>> parse_output_names(std::string_view json);

// The first name of AFTER not in BEFORE (the first name when BEFORE is
// empty); empty when there is none.
std::string new_output(const std::vector<std::string>& before,
                       const std::vector<std::string>& after);

// "{w}x{h}@{hz}Hz", a refresh rate of 0 written as 1.
std::string mode_text(const strevalix::Mode& mode);

// A list of texts in debug form: ["output", "HEADLESS-1", "unplug"].
std::string debug_list(const std::vector<std::string>& items);

// One text in debug form: "HEADLESS-1", quotes and control characters
// escaped.
std::string debug_text(std::string_view text);

// True for a non-empty name of only ASCII letters, digits, '_', '.' and '-'.
bool is_safe_output_name(std::string_view name);

// Owns one headless output; destroying it unplugs the output. Logs
// "sway headless output unplugged" (INFO) or "unplug failed" (WARN).
class OutputGuard {
  public:
    explicit OutputGuard(std::string name) : name_(std::move(name)) {}
    OutputGuard(OutputGuard&& other) noexcept : name_(std::exchange(other.name_, {})) {}
    OutputGuard& operator=(OutputGuard&&) = delete;
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    ~OutputGuard();

    const std::string& name() const { return name_; }

  private:
    std::string name_;  // empty once moved from
};

// The keep-alive of a wlroots output. Members are destroyed in reverse
// order: the worker's stop flag is set first, then the output unplugged,
// without waiting for the worker.
struct Keepalive {
    OutputGuard output;
    WorkerStopGuard stop;
};

// WlrootsDisplay::create with the worker settings of OUTPUT given by
// MAKE_SPEC (tests shorten the report time-out; the back-end uses
// wlr_worker_spec).
Result<VirtualOutput> create_output(const strevalix::Mode& mode,
                                    WorkerSpec (*make_spec)(std::string_view output));

}  // namespace wlr
}  // namespace strevalix_host::vdisplay
