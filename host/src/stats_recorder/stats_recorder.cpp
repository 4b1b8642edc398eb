/*
 * Keeps at most one running capture in memory and turns it into a JSON recording when it stops.
 * start_capture fills live_, register_session may describe it, push_sample appends to it, and
 * stop_capture takes it out for save, with put_back restoring it after a failed write. mu_ guards
 * live_ and is let go before the disk work, so producers do not wait for a write; save_mu_ covers
 * the choice and writing of a file name. Listing, reading and deleting work on the directory and
 * take neither lock.
 */
#include "stats_recorder/stats_recorder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "json_util/strict_json.hpp"
#include "strevalix/log.hpp"
#include "util/atomic_file.hpp"
#include "util/config_files.hpp"
#include "util/errno_code.hpp"
#include "util/file_read.hpp"

namespace strevalix_host::stats_recorder {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

constexpr const char* kLogTarget = "strevalix_host::stats_recorder";
// Far above the largest recording (5400 samples).
constexpr std::size_t kMaxRecordingBytes = 256 * 1024 * 1024;

// "No such file or directory (os error 2)".
std::string os_error_text(std::error_code ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// One NaN or infinity, in a rate or in a single stage's timing, rejects the whole sample, because
// JSON has no number for either.
bool all_finite(const StatsSample& s) {
    const auto finite = [](float v) { return std::isfinite(v); };
    return finite(s.fps) && finite(s.repeat_fps) && finite(s.mbps) &&
           std::all_of(s.stages.begin(), s.stages.end(), [&](const StageTiming& st) {
               return finite(st.p50_us) && finite(st.p99_us);
           });
}

ErrorKind kind_of(int e) {
    return e == ENOENT ? ErrorKind::NotFound : ErrorKind::Internal;
}

// The fixed temporary name older versions wrote a recording through.
bool fixed_temporary_name(std::string_view name) {
    // "a.json.tmp" matches; ".a.json.tmp" does not, because of its leading dot.
    return name.ends_with(".json.tmp") && !name.starts_with(".");
}

bool valid_id(std::string_view id) {
    // The empty id needs its own test, since all_of is true for an empty range.
    if (id.empty() || id == "." || id == "..") return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

}  // namespace

// Milliseconds are dropped, so two captures begun in the same second at the same size get the same
// id; save tells them apart with a suffix. The time is written with hyphens because valid_id
// refuses colons. For the clock part, a remainder of 80000 s gives 22-13-20.
std::string capture_id(std::uint64_t started_unix_ms, std::uint32_t width, std::uint32_t height) {
    using namespace std::chrono;
    const std::int64_t secs = static_cast<std::int64_t>(started_unix_ms / 1000);
    const sys_days day{days{secs / 86400}};
    const std::int64_t rem = secs % 86400;
    const year_month_day ymd{day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}Z_{}x{}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       rem / 3600, (rem / 60) % 60, rem % 60, width, height);
}

CaptureMeta meta_of(const Live& live, steady_clock::time_point now) {
    CaptureMeta m;
    const MetaSeed empty;
    // Without a registration the capture is described by empty strings and zeros, and its id ends
    // in "_0x0".
    const MetaSeed& seed = live.seed ? *live.seed : empty;
    m.kind = seed.kind;
    m.codec = seed.codec;
    m.client = seed.client;
    m.width = seed.width;
    m.height = seed.height;
    m.fps = seed.fps;
    m.started_unix_ms = live.started_unix_ms;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - live.started);
    m.duration_ms = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    m.sample_count = static_cast<std::uint32_t>(live.samples.size());
    m.id = capture_id(live.started_unix_ms, seed.width, seed.height);
    return m;
}

std::shared_ptr<StatsRecorder> StatsRecorder::create(fs::path dir, StatsClocks clocks) {
    if (auto ec = create_private_dir(dir)) {
        SX_WARN(kLogTarget, "could not create stats captures dir",
                strevalix::log::kv("dir", dir.string()), strevalix::log::kv("error", ec.message()));
    }
    (void)sweep_stale_temporaries(dir, fixed_temporary_name);
    return std::shared_ptr<StatsRecorder>(new StatsRecorder(std::move(dir), std::move(clocks)));
}

StatsRecorder::StatsRecorder(fs::path dir, StatsClocks clocks)
    : dir_(std::move(dir)), clocks_(std::move(clocks)) {
    if (!clocks_.mono) clocks_.mono = [] { return steady_clock::now(); };
    if (!clocks_.wall) clocks_.wall = [] { return system_clock::now(); };
}

std::uint32_t StatsRecorder::register_session(std::string_view kind, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t fps,
                                              std::string_view codec, std::string_view client) {
    // The number comes from the atomic alone, so a session gets one even when nothing is being
    // captured. Describing a capture takes a registration made after start_capture; later ones
    // leave the seed as it is.
    const std::uint32_t id = next_session_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    if (live_ && !live_->seed) {
        live_->seed = MetaSeed{
            std::string(kind), std::string(codec), std::string(client), width, height, fps};
    }
    return id;
}

void StatsRecorder::push_sample(std::uint32_t session_id, StatsSample sample) {
    std::lock_guard lock(mu_);
    if (!live_) return;
    // The cap is tested before the values, so a full capture no longer reports non-finite samples.
    // Both warning flags live in the capture, which limits each warning to once per capture, even
    // across a failed save.
    if (live_->samples.size() >= kMaxSamples) {
        if (!live_->cap_warned) {
            live_->cap_warned = true;
            SX_WARN(kLogTarget,
                    "stats capture hit the sample cap — further samples dropped (oldest kept)",
                    strevalix::log::kv("max", kMaxSamples));
        }
        return;
    }
    if (!all_finite(sample)) {
        if (!live_->non_finite_warned) {
            live_->non_finite_warned = true;
            SX_WARN(kLogTarget, "stats sample with a value that is not a finite number dropped",
                    strevalix::log::kv("session_id", session_id));
        }
        return;
    }
    // The clock is read under the lock, so samples are stored in the order of their stamps. A
    // capture started at 10.000 s stamps a sample pushed at 10.250 s with 250; a negative
    // difference becomes 0. The caller's own session_id and t_ms are overwritten.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clocks_.mono() - live_->started);
    sample.session_id = session_id;
    sample.t_ms = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    live_->samples.push_back(std::move(sample));
}

StatsStatus StatsRecorder::start_capture() {
    std::lock_guard lock(mu_);
    // Starting while a capture runs changes nothing and reports the running one.
    if (!live_) {
        Live l;
        // The monotonic time measures sample stamps and duration, unaffected by changes to the
        // system clock; the wall time supplies the start shown to users and the id.
        l.started = clocks_.mono();
        const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
            clocks_.wall().time_since_epoch());
        l.started_unix_ms =
            since_epoch.count() > 0 ? static_cast<std::uint64_t>(since_epoch.count()) : 0;
        live_ = std::move(l);
        armed_.store(true, std::memory_order_relaxed);
    }
    return StatsStatus{true, static_cast<std::uint32_t>(live_->samples.size()),
                       live_->started_unix_ms, live_->seed ? live_->seed->kind : std::string()};
}

StatsStatus StatsRecorder::capture_status() {
    std::lock_guard lock(mu_);
    if (!live_) return StatsStatus{};
    return StatsStatus{true, static_cast<std::uint32_t>(live_->samples.size()),
                       live_->started_unix_ms, live_->seed ? live_->seed->kind : std::string()};
}

std::optional<Capture> StatsRecorder::live_capture() {
    std::lock_guard lock(mu_);
    if (!live_) return std::nullopt;
    // The samples are copied under the lock and the capture goes on running, so producers wait for
    // the length of that copy.
    return Capture{meta_of(*live_, clocks_.mono()), live_->samples};
}

Result<std::optional<CaptureMeta>> StatsRecorder::stop_capture() {
    std::optional<Live> taken;
    {
        // Cleared under the lock that start_capture sets it under, so the
        // flag never outlives the capture it announces.
        std::lock_guard lock(mu_);
        taken.swap(live_);
        armed_.store(false, std::memory_order_relaxed);
    }
    if (!taken) return std::optional<CaptureMeta>();
    // Braced initialisers are evaluated left to right, so meta_of counts the samples before they
    // are moved away.
    Capture capture{meta_of(*taken, clocks_.mono()), std::move(taken->samples)};
    auto saved = save(capture);
    if (!saved) {
        // save left the samples in `capture`; they must return to `taken` before it goes back, or
        // the restored capture would be empty.
        taken->samples = std::move(capture.samples);
        put_back(std::move(*taken));
        return err(std::move(saved.error()));
    }
    return std::optional<CaptureMeta>(std::move(*saved));
}

void StatsRecorder::put_back(Live live) {
    std::lock_guard lock(mu_);
    if (live_) {
        // A capture armed while this one was being saved keeps the slot.
        SX_WARN(kLogTarget, "unsaved stats capture dropped: a newer capture is running",
                strevalix::log::kv("samples", live.samples.size()));
        return;
    }
    live_ = std::move(live);
    armed_.store(true, std::memory_order_relaxed);
}

Result<CaptureMeta> StatsRecorder::save(Capture& capture) {
    std::lock_guard lock(save_mu_);
    const std::string base = capture.meta.id;
    std::error_code ec;
    // The first try uses the plain id, the next "-2", and so on up to "-1000". If all of them are
    // taken, ec is still clear after the loop and becomes EEXIST below.
    for (unsigned n = 1; n <= 1000; ++n) {
        const std::string id = n == 1 ? base : fmt::format("{}-{}", base, n);
        const fs::path final_path = dir_ / fmt::format("{}.json", id);
        if (fs::exists(final_path, ec)) continue;
        // Set before to_json runs, so that the id inside the file agrees with the file's name.
        capture.meta.id = id;
        auto failed =
            replace_file(final_path, to_json(capture), AtomicWrite{FileMode::OwnerOnly, false});
        if (failed.code == std::errc::file_exists && failed.step == WriteError::Step::Rename) {
            continue;  // another writer took the name since the check
        }
        ec = failed.code;
        if (ec) break;
        return capture.meta;
    }
    capture.meta.id = base;
    if (!ec) ec = errno_code(EEXIST);
    SX_ERROR(kLogTarget, "could not save stats capture", strevalix::log::kv("id", base),
             strevalix::log::kv("samples", capture.meta.sample_count),
             strevalix::log::kv("error", ec.message()));
    return err(os_error_text(ec));
}

std::vector<CaptureMeta> StatsRecorder::list() {
    std::vector<CaptureMeta> out;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        // Skips temporaries too: the extension of "a.json.tmp" is ".tmp".
        if (p.extension() != ".json") continue;
        auto text = read_file(p, kMaxRecordingBytes);
        if (!text) continue;
        auto meta = parse_meta_only(*text);
        if (!meta) continue;
        out.push_back(std::move(*meta));
    }
    std::stable_sort(out.begin(), out.end(), [](const CaptureMeta& a, const CaptureMeta& b) {
        return a.started_unix_ms > b.started_unix_ms;
    });
    return out;
}

Result<fs::path> StatsRecorder::recording_path(std::string_view id) const {
    if (!valid_id(id)) return err("invalid recording id", ErrorKind::NotFound);
    return dir_ / fmt::format("{}.json", id);
}

Result<Capture> StatsRecorder::read_recording(std::string_view id) {
    auto path = recording_path(id);
    if (!path) return err(std::move(path.error()));
    auto text = read_file(*path, kMaxRecordingBytes);
    if (!text) {
        const bool missing = text.error().missing();
        // Each context wraps the one before, so the text naming the id ends up outermost and the
        // system's message innermost.
        return err(Error(text.error().message, kind_of(text.error().code))
                       .context(missing ? fmt::format("no recording `{}`", id)
                                        : fmt::format("recording `{}` cannot be read", id)));
    }
    auto capture = parse_capture(*text);
    if (!capture) {
        return err(Error(path->string())
                       .context(capture.error().message())
                       .context(fmt::format("recording `{}` is malformed", id)));
    }
    return std::move(*capture);
}

Result<void> StatsRecorder::delete_recording(std::string_view id) {
    auto path = recording_path(id);
    if (!path) return err(std::move(path.error()));
    if (::unlink(path->c_str()) != 0) {
        // errno is copied at once, because building the message below may change it.
        const int e = errno;
        return err(os_error_text(errno_code(e)), kind_of(e));
    }
    return {};
}

}  // namespace strevalix_host::stats_recorder
