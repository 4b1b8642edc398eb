// xdg-desktop-portal-wlr set-up for the wlroots back-end: the portal's
// configuration file kept in a managed form whose chooser prints the output
// named in a per-user chooser file, so a ScreenCast session casts exactly
// the headless output the host just made.
//
// The managed configuration (4 lines):
//   # managed by strevalix (vdisplay/wlroots) — per-session output selection.
//   [screencast]
//   chooser_type=simple
//   chooser_cmd=cat '<chooser file>' 2>/dev/null || echo '<line for HEADLESS-1>'
// The chooser file path is shell-quoted (the portal hands chooser_cmd to
// /bin/sh). A configuration that is not ours (no managed first line) is
// renamed to "config.strevalix-user" (or ".1", ".2" ... when taken) once,
// never deleted.
//
// The chooser line depends on the installed portal: 0.8 and later read
// "Monitor: NAME"; the 0.7 series (Debian 12 and 13) takes only the bare
// output name and treats anything else as a cancelled selection.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "util/child_process.hpp"

namespace strevalix_host::vdisplay::xdpw {

enum class ChooserFormat {
    MonitorPrefix,  // "Monitor: HEADLESS-2" (xdg-desktop-portal-wlr >= 0.8)
    BareName,       // "HEADLESS-2" (0.7.x)
};

// "strevalix-xdpw-output" in XDG_RUNTIME_DIR (when set, non-empty and valid
// UTF-8), else in the host's own private directory (never in a shared
// temporary directory, where another user could choose the output or block
// the portal). Error when there is no such directory.
Result<std::filesystem::path> chooser_file();

// "xdg-desktop-portal-wlr/config" under XDG_CONFIG_HOME when present (any
// value), else under $HOME/.config. Error: "neither XDG_CONFIG_HOME nor HOME
// set".
Result<std::filesystem::path> config_path();

// The line the chooser prints for OUTPUT, without the line feed.
std::string chooser_line(std::string_view output, ChooserFormat format);

// The managed configuration for a chooser file.
std::string managed_config(const std::filesystem::path& chooser, ChooserFormat format);

// The format an installed portal understands, from a run of
// `xdg-desktop-portal-wlr --version` (nullopt: no portal binary found). A
// reported version below 0.8, or a binary that rejects --version (0.7 has
// no such option), reads bare names; everything else "Monitor: NAME".
ChooserFormat format_for(const std::optional<proc::Output>& version_run);

// The format for a version text ("0.7.1", "xdg-desktop-portal-wlr
// 0.8.0-1"): below 0.8 bare names; nullopt without a version number.
std::optional<ChooserFormat> format_for_version_text(std::string_view text);

// The installed portal's format, found once per process: the first call
// runs the portal binary (session PATH, then /usr/libexec and /usr/lib) with
// --version; when the binary rejects the option, the package manager's
// version (dpkg-query, pacman, rpm) decides, else format_for.
ChooserFormat installed_format();

// Puts the managed configuration in place for FORMAT. Nothing is written
// when it is already there; otherwise a user's own file is moved aside, the
// file written, "wrote managed xdg-desktop-portal-wlr config" logged and
// `systemctl --user try-restart xdg-desktop-portal-wlr.service` run (its
// outcome ignored). Errors: "mkdir {dir}", "write {file}" (with causes),
// "move aside {file}", "neither XDG_CONFIG_HOME nor HOME set", and a
// chooser file path holding a control character (nothing is written).
Result<void> ensure_config(ChooserFormat format);

// Replaces the chooser file's content with the line for OUTPUT. Error:
// "write {chooser file}".
Result<void> write_chooser(std::string_view output, ChooserFormat format);

// The name a user's own configuration is moved to: "<config>.strevalix-user",
// or with ".1", ".2" ... appended when that exists.
std::filesystem::path aside_name(const std::filesystem::path& config);

}  // namespace strevalix_host::vdisplay::xdpw
