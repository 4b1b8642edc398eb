// The log as peers reach it: the lines their requests cause are written
// within a LogBudget (util/log_budget.hpp), and what the budget leaves out
// is told in one WARN line at most every `report_every`, with the target
// `strevalix_host::log`:
//
//   log lines suppressed suppressed=412 bytes=160320 sources=200 shared=380
//       most=127.0.0.9(4),127.0.0.12(4),127.0.0.31(3)
//
// `suppressed` lines (`bytes` bytes) were left out since the last such
// line, from `sources` sources; `shared` of them because all strangers
// together had spent their share; `most` names the sources with the most
// left out (an IPv6 source as its /64). A thread of its own, started at
// the first line left out, writes it, so the count of a flood that ended
// comes too. A stranger's message and field values are cut to a few
// hundred bytes, their full length shown. Safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "strevalix/log.hpp"
#include "util/log_budget.hpp"
#include "util/named_thread.hpp"

namespace strevalix_host {

class PeerLog {
  public:
    using Kind = LogBudget::Kind;

    struct Options {
        LogBudget::Options budget;
        std::chrono::milliseconds report_every{2000};
    };

    static constexpr std::string_view kReportTarget = "strevalix_host::log";
    // What a stranger's line keeps of its message and of each field.
    static constexpr strevalix::log::Bounds kStrangerBounds{.message = 256, .field = 256};
    // What a line admitted without being seen is charged (`admit`).
    static constexpr std::size_t kAssumedLineBytes = 512;

    PeerLog() : PeerLog(Options{}) {}
    explicit PeerLog(Options options);
    PeerLog(const PeerLog&) = delete;
    PeerLog& operator=(const PeerLog&) = delete;
    // Tells what was left out since the last report.
    ~PeerLog();

    // Writes the line caused by `peer` when its level is on and the budget
    // admits it, charged by its size; true when it was written.
    bool write(const boost::asio::ip::address& peer, Kind kind, strevalix::log::Level level,
               std::string_view target, std::string_view message,
               std::initializer_list<strevalix::log::Field> fields = {});

    // Whether a line caused by `peer`, which the caller writes itself,
    // may be written; it is charged kAssumedLineBytes.
    bool admit(const boost::asio::ip::address& peer, Kind kind);

    LogBudget& budget() { return budget_; }

  private:
    void refused();
    void report_loop(const std::stop_token& stop);
    void report();

    LogBudget budget_;
    const std::chrono::milliseconds report_every_;
    std::atomic<bool> pending_{false};
    std::mutex mu_;
    std::condition_variable_any wake_;
    bool reporter_started_ = false;  // guarded by mu_
    bool reporting_inline_ = false;  // guarded by mu_: the thread could not start
    LogBudget::Clock::time_point next_inline_report_{};  // guarded by mu_
    NamedThread reporter_;                               // last: stopped before the rest goes
};

}  // namespace strevalix_host
