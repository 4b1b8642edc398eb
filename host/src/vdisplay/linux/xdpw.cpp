#include "vdisplay/linux/xdpw.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>

#include "strevalix/log.hpp"
#include "util/config_files.hpp"
#include "util/file_read.hpp"
#include "util/text.hpp"
#include "vdisplay/linux/gamescope_paths.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay::xdpw {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kXdpwTarget = "strevalix_host::vdisplay::wlroots";
constexpr std::string_view kMarker =
    "# managed by strevalix (vdisplay/wlroots) — per-session output selection.";
constexpr std::string_view kFallbackOutput = "HEADLESS-1";
constexpr std::string_view kChooserName = "strevalix-xdpw-output";
// Far above any configuration file of the portal.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// Single-quoted for /bin/sh: every quote inside becomes '\''.
std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// The first "MAJOR.MINOR" in TEXT.
std::optional<std::pair<unsigned, unsigned>> find_version(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) continue;
        if (i > 0 && std::isdigit(static_cast<unsigned char>(text[i - 1]))) continue;
        unsigned major = 0, minor = 0;
        const char* end = text.data() + text.size();
        auto a = std::from_chars(text.data() + i, end, major);
        if (a.ec != std::errc() || a.ptr == end || *a.ptr != '.') continue;
        auto b = std::from_chars(a.ptr + 1, end, minor);
        if (b.ec != std::errc() || b.ptr == a.ptr + 1) continue;
        return std::pair{major, minor};
    }
    return std::nullopt;
}

std::optional<proc::Output> run_version() {
    auto env = child_environment();
    std::vector<std::string> candidates;
    if (auto p = proc::find_program("xdg-desktop-portal-wlr", env))
        candidates.push_back(p->string());
    for (const char* p : {"/usr/libexec/xdg-desktop-portal-wlr", "/usr/lib/xdg-desktop-portal-wlr",
                          "/usr/local/libexec/xdg-desktop-portal-wlr"}) {
        candidates.emplace_back(p);
    }
    for (const auto& program : candidates) {
        if (::access(program.c_str(), X_OK) != 0) continue;
        proc::Command cmd{{program, "--version"}, env, proc::Stdio::Null};
        if (auto out = proc::run_capture(std::move(cmd))) return std::move(*out);
    }
    return std::nullopt;
}

// The installed package's version line from the system's package manager.
std::optional<std::string> package_version() {
    auto env = child_environment();
    const std::vector<std::vector<std::string>> queries = {
        {"dpkg-query", "-W", "-f=${db:Status-Abbrev}${Version}", "xdg-desktop-portal-wlr"},
        {"pacman", "-Q", "xdg-desktop-portal-wlr"},
        {"rpm", "-q", "--qf", "%{VERSION}", "xdg-desktop-portal-wlr"},
    };
    for (const auto& argv : queries) {
        if (!proc::find_program(argv.front(), env)) continue;
        proc::Command cmd{argv, env, proc::Stdio::Null};
        auto out = proc::run_capture(std::move(cmd));
        if (!out || !out->status.success() || !find_version(out->out)) continue;
        // dpkg also knows removed packages whose configuration stayed ("rc").
        if (argv.front() == "dpkg-query" && !out->out.starts_with("ii")) continue;
        return out->out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ChooserFormat> format_for_version_text(std::string_view text) {
    auto v = find_version(text);
    if (!v) return std::nullopt;
    return (v->first == 0 && v->second < 8) ? ChooserFormat::BareName
                                            : ChooserFormat::MonitorPrefix;
}

Result<fs::path> chooser_file() {
    auto dir = session_var("XDG_RUNTIME_DIR");
    if (dir && !dir->empty() && text::is_valid_utf8(*dir)) {
        return fs::path(*dir) / kChooserName;
    }
    const fs::path own = gamescope::host_private_dir();
    if (own.empty() || !text::is_valid_utf8(own.string())) {
        return err(
            "XDG_RUNTIME_DIR is not set and no private directory of this user could be made "
            "for the output chooser file");
    }
    return own / kChooserName;
}

Result<fs::path> config_path() {
    fs::path base;
    if (auto xdg = session_var("XDG_CONFIG_HOME")) {
        base = *xdg;
    } else if (auto home = session_var("HOME")) {
        base = fs::path(*home) / ".config";
    } else {
        return err("neither XDG_CONFIG_HOME nor HOME set");
    }
    return base / "xdg-desktop-portal-wlr" / "config";
}

std::string chooser_line(std::string_view output, ChooserFormat format) {
    if (format == ChooserFormat::BareName) return std::string(output);
    return fmt::format("Monitor: {}", output);
}

std::string managed_config(const fs::path& chooser, ChooserFormat format) {
    return fmt::format(
        "{}\n[screencast]\nchooser_type=simple\nchooser_cmd=cat {} 2>/dev/null || echo {}\n",
        kMarker, shell_quote(chooser.string()), shell_quote(chooser_line(kFallbackOutput, format)));
}

ChooserFormat format_for(const std::optional<proc::Output>& run) {
    if (!run) return ChooserFormat::MonitorPrefix;
    const std::string all = run->out + run->err;
    if (run->status.success()) {
        return format_for_version_text(all).value_or(ChooserFormat::MonitorPrefix);
    }
    // Versions before 0.8 have no --version and answer with their usage.
    if (all.find("unrecognized option") != std::string::npos ||
        all.find("invalid option") != std::string::npos ||
        all.find("Usage: xdg-desktop-portal-wlr") != std::string::npos) {
        return ChooserFormat::BareName;
    }
    return ChooserFormat::MonitorPrefix;
}

ChooserFormat installed_format() {
    static std::once_flag once;
    static ChooserFormat format = ChooserFormat::MonitorPrefix;
    std::call_once(once, [] {
        auto run = run_version();
        format = format_for(run);
        // A portal that has no --version: its package may still tell.
        if (run && !run->status.success()) {
            if (auto pkg = package_version()) format = *format_for_version_text(*pkg);
        }
        SX_INFO(kXdpwTarget, "xdg-desktop-portal-wlr chooser line format",
                strevalix::log::kv("portal_found", run.has_value()),
                strevalix::log::kv(
                    "format", format == ChooserFormat::BareName ? "bare name" : "Monitor: NAME"));
    });
    return format;
}

fs::path aside_name(const fs::path& config) {
    fs::path base = config;
    base += ".strevalix-user";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(base, ec))) return base;
    for (unsigned i = 1;; ++i) {
        fs::path p = base;
        p += fmt::format(".{}", i);
        if (!fs::exists(fs::symlink_status(p, ec))) return p;
    }
}

Result<void> ensure_config(ChooserFormat format) {
    auto path = config_path();
    if (!path) return err(std::move(path.error()));
    auto chooser = chooser_file();
    if (!chooser) return std::unexpected(chooser.error());
    // The portal reads its configuration line by line and hands chooser_cmd
    // to /bin/sh: a line break in the path would add lines of its own.
    if (text::has_control_char(chooser->string())) {
        return errf("the chooser file path {:?} holds a control character — not writing it into {}",
                    chooser->string(), path->string());
    }
    const std::string content = managed_config(*chooser, format);
    std::optional<std::string> current;
    if (auto text = read_file(*path, kMaxConfigBytes); text && text::is_valid_utf8(*text)) {
        current = std::move(*text);
    }
    if (current && *current == content) return {};

    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(*path, ec));
    if (exists && !(current && current->starts_with(kMarker))) {
        // A configuration of the user's own: keep it under another name.
        const fs::path aside = aside_name(*path);
        if (::rename(path->c_str(), aside.c_str()) != 0) {
            return err(
                Error(std::strerror(errno)).context(fmt::format("move aside {}", path->string())));
        }
        SX_INFO(kXdpwTarget, "moved the user's xdg-desktop-portal-wlr config aside",
                strevalix::log::kv("path", path->string()),
                strevalix::log::kv("saved_as", aside.string()));
    }

    const fs::path dir = path->parent_path();
    fs::create_directories(dir, ec);
    if (ec) return err(Error(ec.message()).context(fmt::format("mkdir {}", dir.string())));
    if (auto wec = write_secret_file(*path, content)) {
        return err(Error(wec.message()).context(fmt::format("write {}", path->string())));
    }
    SX_INFO(kXdpwTarget, "wrote managed xdg-desktop-portal-wlr config",
            strevalix::log::kv("path", path->string()));
    proc::Command restart{{"systemctl", "--user", "try-restart", "xdg-desktop-portal-wlr.service"},
                          child_environment(),
                          proc::Stdio::Null,
                          proc::Stdio::Null,
                          proc::Stdio::Null};
    (void)proc::run(restart);
    return {};
}

Result<void> write_chooser(std::string_view output, ChooserFormat format) {
    auto path = chooser_file();
    if (!path) return std::unexpected(path.error());
    if (auto ec = write_secret_file(*path, chooser_line(output, format) + "\n")) {
        return err(Error(ec.message()).context(fmt::format("write {}", path->string())));
    }
    return {};
}

}  // namespace strevalix_host::vdisplay::xdpw
