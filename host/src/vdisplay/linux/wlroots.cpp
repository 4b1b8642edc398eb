#include "vdisplay/linux/wlroots.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "strevalix/log.hpp"
#include "util/child_process.hpp"
#include "util/text.hpp"
#include "vdisplay/linux/screencast_portal.hpp"
#include "vdisplay/linux/xdpw.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay {

Result<VirtualOutput> WlrootsDisplay::create(const strevalix::Mode& mode) {
    return wlr::create_output(mode, &wlr_worker_spec);
}

namespace wlr {
namespace {

constexpr std::string_view kWlrootsTarget = "strevalix_host::vdisplay::wlroots";
constexpr std::string_view kNotStarted = "run swaymsg (is sway installed?)";
constexpr std::chrono::milliseconds kAppearTimeout{5000};
constexpr std::chrono::milliseconds kAppearPoll{50};
// A swaymsg that has not answered by then hangs; it runs under the create
// lock and must not stall every other create.
constexpr std::chrono::seconds kSwaymsgLimit{10};

// Names of headless outputs that a create has taken, from the moment it
// recognised them until they are unplugged: creates running at the same
// time never take the same new output.
std::mutex g_claims_mutex;
std::set<std::string> g_claimed;

// The first name of AFTER that is neither in BEFORE nor taken by another
// create, now taken by the caller; empty when there is none.
std::string claim_new_output(const std::vector<std::string>& before,
                             const std::vector<std::string>& after) {
    std::lock_guard lock(g_claims_mutex);
    std::vector<std::string> taken = before;
    taken.insert(taken.end(), g_claimed.begin(), g_claimed.end());
    std::string name = new_output(taken, after);
    if (!name.empty()) g_claimed.insert(name);
    return name;
}

void release_claim(const std::string& name) {
    std::lock_guard lock(g_claims_mutex);
    g_claimed.erase(name);
}

// The portal's chooser file is one per user and names one output at a time:
// a create holds the turn from writing it until its portal worker has
// reported (or the wait for the report has ended). The turn is a flag, not
// a held mutex; others wait for it with a deadline.
class ChooserTurn {
  public:
    static std::optional<ChooserTurn> take(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!freed_.wait_until(lock, deadline, [] { return !busy_; })) return std::nullopt;
        busy_ = true;
        return ChooserTurn();
    }
    ChooserTurn(ChooserTurn&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    ChooserTurn& operator=(ChooserTurn&&) = delete;
    ChooserTurn(const ChooserTurn&) = delete;
    ChooserTurn& operator=(const ChooserTurn&) = delete;
    ~ChooserTurn() {
        if (!held_) return;
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        freed_.notify_one();
    }

  private:
    ChooserTurn() = default;
    bool held_ = true;
    static inline std::mutex mutex_;
    static inline std::condition_variable freed_;
    static inline bool busy_ = false;
};

Result<proc::Output> run_swaymsg(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "swaymsg");
    proc::Command cmd{std::move(argv), child_environment(), proc::Stdio::Null};
    cmd.timeout = kSwaymsgLimit;
    auto out = proc::run_capture(std::move(cmd));
    if (!out) return err(Error(out.error().root()).context(std::string(kNotStarted)));
    return out;
}

}  // namespace

std::string debug_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_text(items[i]);
    }
    out += "]";
    return out;
}

bool is_safe_output_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    });
}

Result<std::string> swaymsg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"--"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_swaymsg(std::move(argv));
    if (!out) return err(std::move(out.error()));
    if (!out->status.success()) {
        return errf("swaymsg {} failed: {}{}", debug_list(args),
                    text::trim(text::to_lossy_utf8(out->out)),
                    text::trim(text::to_lossy_utf8(out->err)));
    }
    return text::to_lossy_utf8(out->out);
}

Result<std::vector<std::string>> parse_output_names(std::string_view json) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        return err(Error(e.what()).context("parse get_outputs"));
    }
    if (!doc.is_array()) return err("get_outputs: not an array");
    std::vector<std::string> names;
    for (const auto& element : doc) {
        if (!element.is_object()) continue;
        auto it = element.find("name");
        if (it == element.end() || !it->is_string()) continue;
        names.push_back(it->get<std::string>());
    }
    return names;
}

Result<std::vector<std::string>> output_names() {
    auto out = run_swaymsg({"-t", "get_outputs", "--raw"});
    if (!out) return err(std::move(out.error()));
    if (!out->status.success()) {
        return errf("swaymsg -t get_outputs failed: {}", text::trim(text::to_lossy_utf8(out->err)));
    }
    return parse_output_names(out->out);
}

std::string new_output(const std::vector<std::string>& before,
                       const std::vector<std::string>& after) {
    for (const auto& name : after) {
        if (std::find(before.begin(), before.end(), name) == before.end()) return name;
    }
    return {};
}

std::string mode_text(const strevalix::Mode& mode) {
    return fmt::format("{}x{}@{}Hz", mode.width, mode.height,
                       mode.refresh_hz == 0 ? 1 : mode.refresh_hz);
}

OutputGuard::~OutputGuard() {
    if (name_.empty()) return;
    auto r = swaymsg({"output", name_, "unplug"});
    if (r) {
        SX_INFO(kWlrootsTarget, "sway headless output unplugged",
                strevalix::log::kv("output", name_));
    } else {
        SX_WARN(kWlrootsTarget, "unplug failed", strevalix::log::kv("output", name_),
                strevalix::log::kv("error", r.error().message()));
    }
    release_claim(name_);
}

Result<VirtualOutput> create_output(const strevalix::Mode& mode,
                                    WorkerSpec (*make_spec)(std::string_view output)) {
    auto before = output_names();
    if (!before) {
        return err(
            std::move(before.error())
                .context(
                    "swaymsg get_outputs (is the host inside the sway session env — SWAYSOCK?)"));
    }
    if (auto r = swaymsg({"create_output"}); !r) {
        return err(std::move(r.error()).context(
            "swaymsg create_output (sway needs the headless backend loaded)"));
    }

    const auto deadline = std::chrono::steady_clock::now() + kAppearTimeout;
    std::string name;
    for (;;) {
        auto now_listed = output_names();
        if (!now_listed) return err(std::move(now_listed.error()));
        name = claim_new_output(*before, *now_listed);
        if (!name.empty()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            return err("create_output succeeded but no new output appeared");
        }
        std::this_thread::sleep_for(kAppearPoll);
    }

    // swaymsg joins its arguments into one command text, which sway splits
    // at ';' and ','. Such a name is never passed on, so the output stays
    // (and stays taken).
    if (!is_safe_output_name(name)) {
        return errf(
            "sway output {} has a name other than letters, digits, '_', '.' and '-' — refusing to "
            "pass it to swaymsg",
            debug_text(name));
    }

    // From here on every failure unplugs the output again.
    OutputGuard guard(name);
    const std::string mode_str = mode_text(mode);
    if (auto r = swaymsg({"output", name, "mode", "--custom", mode_str}); !r) {
        return err(std::move(r.error()).context(
            fmt::format("swaymsg output {} mode --custom {}", name, mode_str)));
    }
    if (auto r = swaymsg({"output", name, "enable"}); !r) {
        return err(std::move(r.error()).context(fmt::format("swaymsg output {} enable", name)));
    }

    WorkerSpec spec = make_spec(name);
    auto turn = ChooserTurn::take(std::chrono::steady_clock::now() + spec.report_timeout);
    if (!turn) return err(spec.timeout_text);
    const xdpw::ChooserFormat format = xdpw::installed_format();
    if (auto r = xdpw::ensure_config(format); !r) return err(std::move(r.error()));
    if (auto r = xdpw::write_chooser(name, format); !r) return err(std::move(r.error()));
    auto started =
        start_output_worker(std::move(spec), [](OutputWorker& w) { portal::portal_thread(w); });
    turn.reset();
    if (!started) return err(std::move(started.error()));

    SX_INFO(kWlrootsTarget, "sway headless output ready",
            strevalix::log::kv("node_id", started->report.node_id),
            strevalix::log::kv("output", name), strevalix::log::kv("w", mode.width),
            strevalix::log::kv("h", mode.height), strevalix::log::kv("hz", mode.refresh_hz));
    VirtualOutput out;
    out.mode = mode;
    out.node_id = started->report.node_id;
    out.remote_fd = std::move(started->report.remote_fd);
    out.keepalive = KeepAlive(Keepalive{std::move(guard), std::move(started->guard)});
    return out;
}

}  // namespace wlr
}  // namespace strevalix_host::vdisplay
