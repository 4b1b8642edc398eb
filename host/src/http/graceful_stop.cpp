/*
 * Tells each entered connection to stop by posting to its own executor, so a handle needs no lock.
 * The mutex orders enter() against begin(): a connection is either listed in time or has its stop
 * posted on entry. Expired handles are swept out whenever another connection enters.
 */
#include "http/graceful_stop.hpp"

#include <boost/asio/post.hpp>

namespace strevalix_host::http {

std::shared_ptr<GracefulStop::Handle> GracefulStop::enter(boost::asio::any_io_executor executor) {
    auto handle = std::make_shared<Handle>();
    std::lock_guard lock(mu_);
    std::erase_if(handles_, [](const auto& h) { return h.second.expired(); });
    if (begun_) {
        stop(executor, handle);
    } else {
        handles_.emplace_back(std::move(executor), handle);
    }
    return handle;
}

void GracefulStop::begin() {
    std::lock_guard lock(mu_);
    if (begun_) return;
    begun_ = true;
    for (auto& [executor, handle] : handles_) stop(executor, std::move(handle));
    handles_.clear();
}

void GracefulStop::stop(const boost::asio::any_io_executor& executor,
                        std::weak_ptr<Handle> handle) {
    boost::asio::post(executor, [handle = std::move(handle)] {
        const auto h = handle.lock();
        if (!h) return;
        // Set before wake(), so that whatever it rouses already sees the flag.
        h->stopping = true;
        if (h->wake) h->wake();
    });
}

}  // namespace strevalix_host::http
