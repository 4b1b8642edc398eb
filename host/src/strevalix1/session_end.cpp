#include "strevalix1/session_end.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vdisplay/linux/gamescope_session.hpp"

namespace strevalix_host::strevalix1 {

namespace asio = boost::asio;

SessionEnd::SessionEnd(std::shared_ptr<strevalix::quic::Connection> conn, Runtime& runtime,
                       Permit permit)
    : conn_(std::move(conn)), runtime_(runtime), permit_(std::move(permit)) {}

SessionEnd::~SessionEnd() {
    if (finished_) return;
    close(false);
    // A runtime that is stopping destroys the session with its workers'
    // context, after its blocking pool: the threads are then joined here,
    // as they are destroyed.
    if (!threads_.empty() && !runtime_.stopping()) {
        runtime_.post_blocking([threads = std::move(threads_)]() mutable {
            for (auto& t : threads) t.join();
        });
    }
    threads_.clear();
    release();
}

asio::awaitable<void> SessionEnd::finish(const Result<void>& outcome,
                                         std::chrono::milliseconds grace) {
    if (outcome) {
        asio::steady_timer wait(co_await asio::this_coro::executor, grace);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    close(outcome.has_value());
    // The input thread ends once the datagram loop has gone, which the close
    // brings about.
    if (!threads_.empty()) {
        auto join = runtime_.blocking([this] {
            for (auto& t : threads_) t.join();
        });
        try {
            co_await std::move(join);
        } catch (const std::exception&) {
            // A thread's abnormal end is not the session's outcome.
        }
    }
    release();
    finished_ = true;
}

void SessionEnd::close(bool clean) {
    stop_->store(true);
    if (clean) {
        conn_->close(0, "done");
    } else {
        conn_->close(1, "error");
    }
}

void SessionEnd::release() {
    vdisplay::gamescope::schedule_restore_tv_session();
    permit_.release();
}

}  // namespace strevalix_host::strevalix1
