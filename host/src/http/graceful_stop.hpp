// The connections of a listener that is stopping: each is asked to finish
// the request it is serving, answer it and close, while an idle one closes
// at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace strevalix_host::http {

class GracefulStop {
  public:
    // One connection's side. Used only on the connection's executor.
    struct Handle {
        // Set once the listener stops.
        bool stopping = false;
        // Ends what the connection waits for while it is idle (empty while
        // it is busy with a request).
        std::function<void()> wake;
        // Told when a handler begins working on a whole request of the
        // connection (true) and when none does any more (false); may be
        // empty.
        std::function<void(bool)> serving;
        // Told when the whole head of a request has arrived; may be empty.
        std::function<void()> head;
        void set_serving(bool busy) const {
            if (serving) serving(busy);
        }
        void head_received() const {
            if (head) head();
        }
    };

    // The handle of a connection that runs on `executor` (a strand); the
    // list forgets it once the connection drops it.
    std::shared_ptr<Handle> enter(boost::asio::any_io_executor executor);
    // Asks every connection entered so far (and any entered later) to stop.
    void begin();

  private:
    static void stop(const boost::asio::any_io_executor& executor, std::weak_ptr<Handle> handle);

    std::mutex mu_;
    bool begun_ = false;
    std::vector<std::pair<boost::asio::any_io_executor, std::weak_ptr<Handle>>> handles_;
};

}  // namespace strevalix_host::http
