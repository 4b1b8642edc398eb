// Completing the endpoint's asynchronous operations: every completion is
// posted to the handler's executor, never run inline under the endpoint lock.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <memory>
#include <optional>
#include <tuple>

#include "quic/endpoint_impl.hpp"

namespace strevalix::quic::detail {

// Detaches the operation's cancellation handler. Runs inside the posted
// completion, on the handler's own executor: the thread that completes an
// operation never touches its slot, because another thread may be emitting a
// cancellation into it at that moment (a late cancellation finds no waiter
// and is ignored).
template <class Handler>
void clear_slot(Handler& h) {
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
}

// Posts a handler with its arguments to the handler's executor.
template <class Sig, class... Args>
void post_completion(Waiter<Sig>& w, const boost::asio::any_io_executor& fallback, Args... args) {
    auto ex = boost::asio::get_associated_executor(w.handler, fallback);
    boost::asio::post(
        fallback,
        boost::asio::bind_executor(ex, [h = std::move(w.handler), work = std::move(w.work),
                                        tup = std::make_tuple(std::move(args)...)]() mutable {
            clear_slot(h);
            std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tup));
        }));
}

// Connections and streams are wrapped into their public handles only when the
// completion runs, so that a handle is never destroyed under the endpoint lock.
inline void post_connection(Waiter<ConnectSig>& w, const boost::asio::any_io_executor& fallback,
                            std::shared_ptr<ConnImpl> c, std::optional<EndpointError> err) {
    auto ex = boost::asio::get_associated_executor(w.handler, fallback);
    boost::asio::post(
        fallback,
        boost::asio::bind_executor(ex, [h = std::move(w.handler), work = std::move(w.work),
                                        c = std::move(c), err = std::move(err)]() mutable {
            clear_slot(h);
            if (err) {
                std::move(h)(EndpointResult<std::shared_ptr<Connection>>(std::unexpected(*err)));
            } else {
                std::move(h)(EndpointResult<std::shared_ptr<Connection>>(
                    std::make_shared<Connection>(std::move(c))));
            }
        }));
}

template <class Sig>
Waiter<Sig> ConnImpl::make_waiter(boost::asio::any_completion_handler<Sig> h) {
    Waiter<Sig> w;
    w.id = next_waiter_id++;
    w.work = boost::asio::prefer(boost::asio::get_associated_executor(h, ep->ex),
                                 boost::asio::execution::outstanding_work.tracked);
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this(), id = w.id](boost::asio::cancellation_type) {
            if (auto self = weak.lock()) {
                std::lock_guard lk(self->ep->mu);
                self->cancel(id);
            }
        });
    }
    w.handler.swap(h);
    return w;
}

}  // namespace strevalix::quic::detail
