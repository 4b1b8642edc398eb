// Shaping KWin's virtual output with KDE's `kscreen-doctor`: the custom
// refresh mode, the switch that makes it the only desktop output, and the
// restore of the outputs that switch disabled.
//
// None of these can fail: every problem is logged and replaced by a default.
// All run synchronously on the calling thread, one child process at a time;
// a kscreen-doctor run that hangs is killed after 10 s and counts as failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strevalix_host::vdisplay::kwin {

// The millihertz value of a refresh rate: hz * 1000, saturating at
// 4294967295.
std::uint32_t millihertz(std::uint32_t hz);

// The refresh rate (Hz) of the current mode of the output called OUTPUT in
// the text of `kscreen-doctor -j`: the first output of that name, its
// "currentModeId", the first mode whose "id" matches it, that mode's
// "refreshRate" rounded (halves away from zero) and saturated to 32 bits.
// Absent when the text is not JSON or anything on that path is missing or
// of another type.
std::optional<std::uint32_t> current_refresh_from_json(std::string_view json,
                                                       std::string_view output);

// The names of the enabled outputs other than OUTPUT, in the order of the
// "outputs" array of `kscreen-doctor -j`; empty when the text gives none.
// A name with characters other than ASCII letters, digits, '_' and '-' is
// left out with a warning (kscreen-doctor splits its arguments at '.').
std::vector<std::string> enabled_other_outputs_from_json(std::string_view json,
                                                         std::string_view output);

// Installs and selects a custom mode of WIDTHxHEIGHT at REQUESTED_HZ on
// OUTPUT and returns the rate KWin really applied (60 when it cannot be read
// back; at least 1).
std::uint32_t set_custom_refresh(std::string_view output, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t requested_hz);

// Makes OUTPUT the primary output and disables every other enabled output
// except those in LEAVE_ENABLED (the host's other virtual outputs); returns
// the names it disabled (possibly none).
std::vector<std::string> apply_virtual_primary(std::string_view output,
                                               const std::vector<std::string>& leave_enabled = {});

// Enables again the outputs `apply_virtual_primary` disabled, then pauses
// 200 ms. Does nothing for an empty list.
void restore_outputs(const std::vector<std::string>& disabled);

}  // namespace strevalix_host::vdisplay::kwin
