/*
 * Hands input events to a detached worker thread that runs the EI session, with a shared queue as
 * the sole link between the two. Either side closes its end of the queue when it finishes.
 */
#include "inject/linux/libei_injector.hpp"

#include <system_error>

#include "inject/linux/ei_input_queue.hpp"
#include "inject/linux/ei_session.hpp"
#include "inject/linux/ei_state.hpp"
#include "strevalix/log.hpp"
#include "util/named_thread.hpp"

namespace strevalix_host::inject {

namespace {

void worker(const std::shared_ptr<ei::InputQueue>& queue, const ei::EisSource& source,
            const ei::EiLimits& limits) {
    if (auto r = queue->open_wakeup(); !r) {
        SX_ERROR(ei::kLogTarget, "libei: could not build the worker's event loop",
                 strevalix::log::kv("error", r.error().message()));
    } else {
        ei::session_main(*queue, source, limits);
    }
    // Reached after a failed setup as well as after a finished session; from here on push reports
    // Closed and inject fails.
    queue->close_receiver();
}

}  // namespace

Result<InjectorPtr> LibeiInjector::open_with(ei::EisSource source, ei::EiLimits limits) {
    auto queue = std::make_shared<ei::InputQueue>();
    try {
        // The lambda holds its own reference to the queue, since the detached worker may outlive
        // the injector.
        NamedThread thread("strevalix-libei",
                           [queue, source = std::move(source), limits](std::stop_token) {
                               worker(queue, source, limits);
                           });
        thread.detach();
    } catch (const std::system_error& e) {
        return errf("spawn libei worker thread: {}", e.what());
    }
    return InjectorPtr(new LibeiInjector(std::move(queue)));
}

LibeiInjector::~LibeiInjector() {
    // Does not wait for the worker, so destruction is not held up by a session still connecting.
    queue_->close_sender();
}

Result<> LibeiInjector::inject(const InputEvent& ev) {
    // A full queue drops the event (counted and logged) but is no failure:
    // the worker is still connecting, or gives up within its limits.
    if (queue_->push(ev) == ei::InputQueue::Push::Closed) {
        return err("libei worker thread has exited");
    }
    return {};
}

}  // namespace strevalix_host::inject
