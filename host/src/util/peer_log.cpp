/*
 * Writes the lines peers cause as far as the budget admits them, and sums up the refused ones in a
 * periodic warning. A refusal sets `pending_` and wakes the reporter thread, which gathers for one
 * interval, clears the flag and reports the budget's tally. Where that thread could not start, the
 * refusing caller reports instead.
 */
#include "util/peer_log.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace strevalix_host {

namespace {

namespace ip = boost::asio::ip;
using strevalix::log::kv;

std::string source_text(const ip::address& source) {
    if (source.is_v6()) return source.to_string() + "/64";
    return source.to_string();
}

}  // namespace

PeerLog::PeerLog(Options options) : budget_(options.budget), report_every_(options.report_every) {}

PeerLog::~PeerLog() {
    // The stop request ends the reporter's waits early; the report after the join covers what was
    // refused in the interval cut short.
    reporter_.request_stop();
    reporter_.join();
    report();
}

bool PeerLog::write(const ip::address& peer, Kind kind, strevalix::log::Level level,
                    std::string_view target, std::string_view message,
                    std::initializer_list<strevalix::log::Field> fields) {
    if (!strevalix::log::enabled(level, target)) return false;
    const bool stranger = kind == Kind::Stranger || kind == Kind::NewWait;
    // Built before it is admitted, because the charge is the size of the finished line, for a
    // stranger after the cut.
    const std::string line = strevalix::log::make_line(
        level, target, message, fields, stranger ? kStrangerBounds : strevalix::log::Bounds{});
    if (!budget_.admit(peer, kind, line.size())) {
        refused();
        return false;
    }
    strevalix::log::write_line(line);
    return true;
}

bool PeerLog::admit(const ip::address& peer, Kind kind) {
    if (budget_.admit(peer, kind, kAssumedLineBytes)) return true;
    refused();
    return false;
}

// A report is due: the reporter wakes for it, or, when it could not start,
// it is written here once the interval has passed.
void PeerLog::refused() {
    // While a report is due, further refusals return here without the lock; the budget has already
    // counted them.
    if (pending_.exchange(true)) return;
    std::unique_lock lock(mu_);
    if (!reporter_started_) {
        reporter_started_ = true;
        try {
            reporter_ = NamedThread("sx-log-report",
                                    [this](const std::stop_token& stop) { report_loop(stop); });
        } catch (const std::system_error&) {
            reporting_inline_ = true;
        }
    }
    if (!reporting_inline_) {
        // Notified under `mu_`: `pending_` was set outside it, so without the lock the notice
        // could fall between the reporter's check and its sleep and be lost.
        wake_.notify_all();
        return;
    }
    const auto now = LogBudget::Clock::now();
    if (now < next_inline_report_) {
        // Too early to report: the flag is cleared so that a later refusal checks the time again,
        // while the counts stay in the tally.
        pending_ = false;
        return;
    }
    next_inline_report_ = now + report_every_;
    pending_ = false;
    lock.unlock();
    report();
}

void PeerLog::report_loop(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        if (!wake_.wait(lock, stop, [this] { return pending_.load(); })) break;
        // What is left out over the interval goes into one report.
        wake_.wait_for(lock, stop, report_every_, [] { return false; });
        // Cleared before the tally is taken: a line refused in between sets it again and at worst
        // causes a wake-up with nothing to report.
        pending_ = false;
        lock.unlock();
        report();
        lock.lock();
    }
}

void PeerLog::report() {
    const auto tally = budget_.take_tally();
    if (!tally) return;
    std::string most;
    for (const auto& [source, lines] : tally->most) {
        if (!most.empty()) most += ',';
        most += fmt::format("{}({})", source_text(source), lines);
    }
    SX_WARN(kReportTarget, "log lines suppressed", kv("suppressed", tally->lines),
            kv("bytes", tally->bytes), kv("sources", tally->sources),
            kv("shared", tally->by_strangers_share), kv("most", most));
}

}  // namespace strevalix_host
