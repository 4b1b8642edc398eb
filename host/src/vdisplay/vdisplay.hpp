// Virtual outputs on the session's compositor: the back-end interface, the
// output handed to capture, and the worker-thread pattern shared by the
// back-ends that need an event loop of their own.
//
// Writing a back-end
// ------------------
//  1. Derive from VirtualDisplay; name() returns the fixed back-end name
//     ("kwin", "wlroots", "mutter", "gamescope"). Users construct back-ends
//     directly and hold them as std::unique_ptr<VirtualDisplay>.
//  2. create(mode) blocks until the output exists and its PipeWire node id is
//     known, or fails. As soon as the back-end knows the output it made, it
//     holds it in a guard that removes it, so every later failure removes it
//     again. On success it returns a VirtualOutput whose `keepalive` owns
//     that guard.
//  3. A conversation that needs its own loop (Wayland, asynchronous D-Bus,
//     portal) runs on a worker started with start_output_worker():
//
//       auto started = start_output_worker(
//           kwin_worker_spec(),
//           [=](OutputWorker& w) {
//               ... connect, ask for the output ...
//               if (failed) { w.report_error(text); return; }
//               if (!w.report({node_id, {}})) return;   // create gave up: release, end
//               while (!w.stop_requested()) dispatch_for(w.poll_interval());
//               ... release the output ...
//           });
//       if (!started) return err(std::move(started.error()));
//       VirtualOutput out;
//       out.node_id = started->report.node_id;
//       out.keepalive = KeepAlive(std::move(started->guard));
//
//     The worker sends exactly one report; create() waits at most 20 s for
//     it (the time-out text and the "<failure_context>: <text>" error are the
//     back-end's). After a successful report the worker keeps the
//     compositor-side object alive and checks the stop flag at least every
//     200 ms; the guard sets that flag when it is dropped, on any thread, and
//     never waits for the worker. If create() times out it sets the same
//     flag, so a worker still talking to the compositor can give up early,
//     and its late report() returns false. The worker thread is detached
//     but counted: stop_output_workers() stops them all and waits for them
//     at an orderly stop of the host.
//  4. A back-end that must tear something down at once when the guard drops
//     (without waiting for the worker) stores its own guard type in KeepAlive:
//     a struct holding the WorkerStopGuard plus its own teardown.
//  5. Read session variables through vdisplay/session_env.hpp and start
//     programs with util/child_process.hpp; never hold ENV_LOCK in create().
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "error.hpp"
#include "strevalix/config.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::vdisplay {

// Owns whatever keeps a virtual output alive; destroying it (or reset())
// tears the output down. May be moved to and destroyed on any thread. An
// empty KeepAlive tears nothing down (outputs the host does not own).
class KeepAlive {
  public:
    KeepAlive() = default;
    template <class T>
    requires(!std::same_as<std::decay_t<T>, KeepAlive> &&
             std::move_constructible<T>) explicit KeepAlive(T guard)
        : holder_(std::make_unique<Holder<T>>(std::move(guard))) {}

    KeepAlive(KeepAlive&&) noexcept = default;
    KeepAlive& operator=(KeepAlive&&) noexcept = default;

    bool empty() const { return !holder_; }
    void reset() { holder_.reset(); }

  private:
    struct Base {
        virtual ~Base() = default;
    };
    template <class T>
    struct Holder : Base {
        explicit Holder(T v) : value(std::move(v)) {}
        T value;
    };
    std::unique_ptr<Base> holder_;
};

// A virtual output ready for capture. Capture keeps `keepalive` for as long
// as it captures. Dropped without being handed on, it closes `remote_fd`
// first and then releases the guard (members are destroyed in reverse
// order).
struct VirtualOutput {
    std::optional<strevalix::Mode> mode;  // the mode as far as the back-end knows it
    KeepAlive keepalive;
    std::uint32_t node_id = 0;  // PipeWire node of the output's screen-cast stream
    UniqueFd remote_fd;         // PipeWire remote to connect through (wlroots only)
    // The relay file naming the EIS socket of this output's own compositor,
    // where the session's input goes (a headless gamescope of the host's
    // own); empty for outputs on a shared desktop.
    std::filesystem::path eis_relay;
};

// SHA-256 of the client's TLS certificate.
using ClientFingerprint = std::array<std::uint8_t, 32>;

// One back-end per compositor family.
class VirtualDisplay {
  public:
    virtual ~VirtualDisplay() = default;

    // "kwin", "wlroots", "mutter" or "gamescope".
    virtual std::string_view name() const = 0;
    // Creates an output of MODE; blocks until its node id is known.
    virtual Result<VirtualOutput> create(const strevalix::Mode& mode) = 0;
    // A command to run inside the session; only the gamescope back-end keeps
    // it (replacing any earlier one; nullopt clears it).
    virtual void set_launch_command(std::optional<std::string> command) { (void)command; }
    // The connected client's certificate fingerprint; no back-end uses it.
    virtual void set_client_identity(const std::optional<ClientFingerprint>& fingerprint) {
        (void)fingerprint;
    }
};

// ---- The output-worker pattern ----

inline constexpr std::chrono::milliseconds kReportTimeout{20000};
inline constexpr std::chrono::milliseconds kStopPollInterval{200};

// A worker's successful report.
struct NodeReport {
    std::uint32_t node_id = 0;
    UniqueFd remote_fd;  // wlroots: the portal's PipeWire remote
};

struct WorkerSpec {
    std::string thread_name;      // e.g. "strevalix-kwin-vout" (the OS keeps 15 bytes)
    std::string timeout_text;     // the whole error when no report comes in time
    std::string failure_context;  // outer phrase of a reported error text
    std::chrono::milliseconds report_timeout = kReportTimeout;
    std::chrono::milliseconds stop_poll = kStopPollInterval;
};

// The worker settings of the three worker back-ends, with their thread
// names and texts:
//   KWin:   "strevalix-kwin-vout", "timed out creating the KWin virtual output",
//           "KWin virtual output failed: {}"
//   Mutter: "strevalix-mutter-vout", "timed out creating the Mutter virtual monitor",
//           "Mutter virtual monitor failed: {}"
//   wlroots (OUTPUT = the headless output's name): "strevalix-wlr-vout",
//           "timed out waiting for the ScreenCast portal on {}",
//           "ScreenCast portal on {} failed: {}"
WorkerSpec kwin_worker_spec();
WorkerSpec mutter_worker_spec();
WorkerSpec wlr_worker_spec(std::string_view output);

struct WorkerLink;  // state shared by create(), the worker and the guard

// The worker's end of the link, handed to the worker body.
class OutputWorker {
  public:
    explicit OutputWorker(std::shared_ptr<WorkerLink> link);
    OutputWorker(const OutputWorker&) = delete;
    OutputWorker& operator=(const OutputWorker&) = delete;
    // A body that ends without reporting reports "output worker ended
    // without reporting".
    ~OutputWorker();

    // Sends the single report. Returns false when create() is no longer
    // waiting (it timed out) or a report was already sent: the worker then
    // releases what it made and ends; the report (and its descriptor) is
    // dropped.
    bool report(NodeReport report);
    bool report_error(std::string text);

    // A successful report reached create().
    bool reported() const { return delivered_; }

    // Set when the keep-alive guard was dropped, create() gave up, or the
    // host stops its output workers.
    bool stop_requested() const;
    // How often a running worker checks stop_requested().
    std::chrono::milliseconds poll_interval() const;
    // Sleeps in poll_interval() steps until stop_requested().
    void wait_for_stop() const;

  private:
    bool deliver(Result<NodeReport> outcome);
    std::shared_ptr<WorkerLink> link_;
    bool reported_ = false;
    bool delivered_ = false;
};

// The keep-alive piece of a worker back-end: destroying it sets the stop
// flag and returns at once; the worker notices within its poll interval.
class WorkerStopGuard {
  public:
    explicit WorkerStopGuard(std::shared_ptr<WorkerLink> link) : link_(std::move(link)) {}
    WorkerStopGuard(WorkerStopGuard&&) noexcept = default;
    WorkerStopGuard& operator=(WorkerStopGuard&& other) noexcept;
    WorkerStopGuard(const WorkerStopGuard&) = delete;
    WorkerStopGuard& operator=(const WorkerStopGuard&) = delete;
    ~WorkerStopGuard();

  private:
    std::shared_ptr<WorkerLink> link_;
};

struct StartedWorker {
    NodeReport report;
    WorkerStopGuard guard;
};

// Starts a detached thread named spec.thread_name running BODY and waits up
// to spec.report_timeout for its report. Errors: spec.timeout_text when no
// report comes in time (the stop flag is then set, so a late worker learns
// it must release what it made); "<failure_context>: <text>" for a reported
// error; "spawn <thread name> thread: ..." when the thread cannot start.
Result<StartedWorker> start_output_worker(WorkerSpec spec, std::function<void(OutputWorker&)> body);

// The output workers whose thread has not ended yet.
std::size_t running_output_workers();

// For an orderly stop of the host: sets the stop flag of every running
// output worker and waits up to LIMIT for their threads to end. True when
// all have ended.
bool stop_output_workers(std::chrono::milliseconds limit);

}  // namespace strevalix_host::vdisplay
