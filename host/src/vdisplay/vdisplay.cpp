/*
 * Runs the event loop of a virtual output on a detached thread and ties it to its creator through
 * a shared link. The worker sends one outcome across the link, and the creator's guard sends back
 * a stop flag that the worker polls. The link's mutex settles whether a report came in time or the
 * creator had already given up. A process-wide table of weak links counts the threads, so an
 * orderly stop can flag them and wait until they have left.
 */
#include "vdisplay/vdisplay.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace strevalix_host::vdisplay {

// Shared ownership lets the guard and the detached thread end in either order. `stop` is atomic
// because it is set and read without the mutex; `poll` needs no lock because it is written before
// the thread starts and only read afterwards.
struct WorkerLink {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<NodeReport>> outcome;  // guarded by mutex
    bool waiting = true;                        // create() still waits; guarded by mutex
    std::atomic<bool> stop{false};
    std::chrono::milliseconds poll{kStopPollInterval};
};

namespace {

// The running output workers. Their threads use it until they end, which
// may be after main() returned: never destroyed.
struct WorkerTable {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::weak_ptr<WorkerLink>> links;  // guarded by mutex
};

WorkerTable& worker_table() {
    static auto* table = new WorkerTable;
    return *table;
}

void enlist(const std::shared_ptr<WorkerLink>& link) {
    auto& t = worker_table();
    std::lock_guard lock(t.mutex);
    t.links.push_back(link);
}

// The last thing a worker thread does.
void discharge(const WorkerLink* link) {
    auto& t = worker_table();
    std::lock_guard lock(t.mutex);
    // The worker still holds its link here, so its own entry is found by address. Entries whose
    // link is already gone are swept out too.
    std::erase_if(t.links, [&](const std::weak_ptr<WorkerLink>& w) {
        auto l = w.lock();
        return !l || l.get() == link;
    });
    t.ended.notify_all();
}

}  // namespace

std::size_t running_output_workers() {
    auto& t = worker_table();
    std::lock_guard lock(t.mutex);
    return t.links.size();
}

bool stop_output_workers(std::chrono::milliseconds limit) {
    auto& t = worker_table();
    std::unique_lock lock(t.mutex);
    for (const auto& w : t.links) {
        if (auto l = w.lock()) l->stop.store(true);
    }
    // The wait releases the table's mutex, which the workers need in order to discharge
    // themselves.
    return t.ended.wait_for(lock, limit, [&] { return t.links.empty(); });
}

OutputWorker::OutputWorker(std::shared_ptr<WorkerLink> link) : link_(std::move(link)) {}

OutputWorker::~OutputWorker() {
    // Without this report the creator would sit out its whole time-out after a body that simply
    // returned.
    if (!reported_) deliver(err("output worker ended without reporting"));
}

bool OutputWorker::deliver(Result<NodeReport> outcome) {
    if (reported_) return false;
    reported_ = true;
    // Read before `outcome` is moved from. An error that gets through makes deliver() return true
    // but leaves delivered_ false.
    const bool success = outcome.has_value();
    std::lock_guard<std::mutex> lock(link_->mutex);
    // Tested under the same lock that start_output_worker() holds when it clears the flag, so a
    // report is either picked up or refused, never stored unseen.
    if (!link_->waiting) return false;  // `outcome` and its descriptor are dropped
    link_->outcome = std::move(outcome);
    link_->cv.notify_all();
    delivered_ = success;
    return true;
}

bool OutputWorker::report(NodeReport report) {
    return deliver(std::move(report));
}

bool OutputWorker::report_error(std::string text) {
    return deliver(err(std::move(text)));
}

bool OutputWorker::stop_requested() const {
    return link_->stop.load();
}

std::chrono::milliseconds OutputWorker::poll_interval() const {
    return link_->poll;
}

void OutputWorker::wait_for_stop() const {
    while (!stop_requested()) std::this_thread::sleep_for(link_->poll);
}

WorkerStopGuard& WorkerStopGuard::operator=(WorkerStopGuard&& other) noexcept {
    if (this != &other) {
        // The worker being replaced must be told to stop before its link is let go, or it would
        // keep its output running. The moved-from guard is left null and flags nothing.
        if (link_) link_->stop.store(true);
        link_ = std::move(other.link_);
    }
    return *this;
}

WorkerStopGuard::~WorkerStopGuard() {
    if (link_) link_->stop.store(true);
}

WorkerSpec kwin_worker_spec() {
    return {"strevalix-kwin-vout", "timed out creating the KWin virtual output",
            "KWin virtual output failed"};
}

WorkerSpec mutter_worker_spec() {
    return {"strevalix-mutter-vout", "timed out creating the Mutter virtual monitor",
            "Mutter virtual monitor failed"};
}

WorkerSpec wlr_worker_spec(std::string_view output) {
    return {"strevalix-wlr-vout",
            fmt::format("timed out waiting for the ScreenCast portal on {}", output),
            fmt::format("ScreenCast portal on {} failed", output)};
}

Result<StartedWorker> start_output_worker(WorkerSpec spec,
                                          std::function<void(OutputWorker&)> body) {
    auto link = std::make_shared<WorkerLink>();
    link->poll = spec.stop_poll;
    // Enlisted before the thread exists; a worker that ended at once could otherwise discharge
    // itself first and leave its entry behind.
    enlist(link);
    try {
        // The name is copied because `spec` is still needed for the error texts. Linux refuses
        // thread names over 15 bytes, hence the cut: "strevalix-kwin-vout" becomes
        // "strevalix-kwin-".
        std::thread worker([link, body = std::move(body), name = spec.thread_name]() mutable {
            ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            {
                // This scope closes before discharge(), so the destructor's fallback report goes
                // out while the thread still counts. Exceptions are caught inside it because one
                // leaving a thread ends the process.
                OutputWorker w(link);
                try {
                    body(w);
                } catch (const std::exception& e) {
                    w.report_error(e.what());
                } catch (...) {
                    w.report_error("unexpected failure in output worker");
                }
                // What the body holds goes while the worker still counts.
                body = nullptr;
            }
            discharge(link.get());
        });
        worker.detach();
    } catch (const std::system_error& e) {
        // No thread started, so nothing else would remove the entry.
        discharge(link.get());
        return errf("spawn {} thread: {}", spec.thread_name, e.what());
    }

    std::unique_lock<std::mutex> lock(link->mutex);
    const bool got =
        link->cv.wait_for(lock, spec.report_timeout, [&] { return link->outcome.has_value(); });
    // Cleared on success and time-out alike while the mutex is held; a later deliver() then
    // returns false.
    link->waiting = false;
    if (!got) {
        link->stop.store(true);
        return err(spec.timeout_text);
    }
    Result<NodeReport> outcome = std::move(*link->outcome);
    // The link lives on with the worker, so the moved-from outcome is not left in it.
    link->outcome.reset();
    lock.unlock();
    if (!outcome) return err(std::move(outcome.error()).context(spec.failure_context));
    return StartedWorker{std::move(*outcome), WorkerStopGuard(link)};
}

}  // namespace strevalix_host::vdisplay
