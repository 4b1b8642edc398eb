// The end of a streaming session, owned by one object from the moment the
// session starts its tasks: whichever way the session is left (a clean end,
// an error, a failed start-up step, an exception), the connection is closed,
// the stream is told to stop, the session's threads are joined, the TV
// session's restore is scheduled and the session's place is given back.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "strevalix/quic.hpp"
#include "strevalix1/semaphore.hpp"
#include "util/named_thread.hpp"
#include "util/runtime.hpp"

namespace strevalix_host::strevalix1 {

class SessionEnd {
  public:
    SessionEnd(std::shared_ptr<strevalix::quic::Connection> conn, Runtime& runtime, Permit permit);
    // Without finish(): closes with code 1 "error" and joins the threads on
    // the blocking pool (they end once the connection's loops have gone,
    // which may need the session's own strand); while the runtime stops, here.
    ~SessionEnd();
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;

    // Set at the end; the stream and the audio thread watch it.
    const std::shared_ptr<std::atomic<bool>>& stop() const { return stop_; }
    // A thread of the session, joined at the end.
    void keep(NamedThread thread) { threads_.push_back(std::move(thread)); }

    // The end after the stream: a clean one waits `grace` for the client to
    // take the last datagrams and closes with 0 "done", a failed one closes
    // with 1 "error"; then the threads are joined.
    boost::asio::awaitable<void> finish(const Result<void>& outcome,
                                        std::chrono::milliseconds grace);

  private:
    void close(bool clean);
    void release();

    std::shared_ptr<strevalix::quic::Connection> conn_;
    Runtime& runtime_;
    Permit permit_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<NamedThread> threads_;
    bool finished_ = false;
};

}  // namespace strevalix_host::strevalix1
