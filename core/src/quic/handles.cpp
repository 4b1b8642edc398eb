/*
 * Implements the Stream and Connection handles as thin fronts over a shared connection object
 * whose state is guarded by the endpoint mutex. An asynchronous call takes that mutex, wraps its
 * handler in a waiter, and then either completes it from state already present or parks it in that
 * state for later. Calls that may leave something to transmit end with flush() while still holding
 * the lock. Destroying a handle has an effect on the connection: a Stream gives up its stream, and
 * a Connection closes locally.
 */
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include <fmt/format.h>

#include "quic/completion.hpp"
#include "quic/endpoint_impl.hpp"

namespace strevalix::quic {

using detail::ConnImpl;
using detail::EndpointImpl;

// The stream held so far is released before the new one is taken over. Without the self-assignment
// test, that release would drop the very stream being assigned.
Stream& Stream::operator=(Stream&& o) noexcept {
    if (this != &o) {
        release();
        conn_ = std::move(o.conn_);
        id_ = o.id_;
        o.id_ = -1;
    }
    return *this;
}

Stream::~Stream() {
    release();
}

// Safe to call repeatedly: the first call empties conn_, so a later one, or the destructor of a
// moved-from handle, returns at once.
void Stream::release() {
    if (!conn_) return;
    // The local reference must be declared before the lock. Locals are destroyed in reverse order,
    // so the mutex is unlocked before what may be the last reference to the connection goes away.
    auto c = std::move(conn_);
    std::lock_guard lk(c->ep->mu);
    c->release_stream(id_);
}

boost::asio::any_io_executor Stream::get_executor() const {
    return conn_ ? conn_->ep->ex : boost::asio::any_io_executor();
}

namespace {

// Starts a read or write on stream `id`. Completes `h` at once when the
// connection or the stream is gone or `slot` already holds an operation;
// otherwise hands its waiter to `start` under the endpoint lock.
template <class Start>
void start_stream_io(std::shared_ptr<detail::ConnImpl> conn, std::int64_t id, Stream::ReadHandler h,
                     std::optional<detail::Waiter<detail::IoSig>> detail::StreamState::*slot,
                     Start start) {
    if (!conn) {
        // With no connection there is no endpoint executor to fall back on, so the handler's own
        // associated executor is used. It has to be read before the handler is moved into the
        // lambda.
        auto ex = boost::asio::get_associated_executor(h);
        boost::asio::post(boost::asio::system_executor(),
                          boost::asio::bind_executor(ex, [h = std::move(h)]() mutable {
                              std::move(h)(make_error_code(StreamErrc::connection_closed), 0);
                          }));
        return;
    }
    std::lock_guard lk(conn->ep->mu);
    // The waiter is built before the lookups so that both failure paths below can complete the
    // handler through it.
    auto w = conn->make_waiter(std::move(h));
    auto it = conn->streams.find(id);
    if (it == conn->streams.end()) {
        detail::post_completion(w, conn->executor(), make_error_code(StreamErrc::connection_closed),
                                std::size_t{0});
        return;
    }
    detail::StreamState& s = it->second;
    // A stream has one slot per direction. A second read while one is pending fails with
    // in_progress and leaves the first untouched, while a concurrent write is accepted because it
    // uses the other slot.
    if (s.*slot) {
        detail::post_completion(w, conn->executor(),
                                boost::system::error_code(boost::asio::error::in_progress),
                                std::size_t{0});
        return;
    }
    start(*conn, s, std::move(w));
}

}  // namespace

void Stream::start_read(boost::asio::mutable_buffer b, ReadHandler h) {
    start_stream_io(
        conn_, id_, std::move(h), &detail::StreamState::reader,
        [b](detail::ConnImpl& c, detail::StreamState& s, detail::Waiter<detail::IoSig> w) {
            // An empty buffer completes with success and zero bytes and never occupies the reader
            // slot.
            if (b.size() == 0) {
                detail::post_completion(w, c.executor(), boost::system::error_code(),
                                        std::size_t{0});
                return;
            }
            // Waiter and buffer must both be stored before deliver_reads(), which is given nothing
            // but the stream state. The buffer is a non-owning view, so the caller keeps its
            // memory alive until the handler runs.
            s.reader = std::move(w);
            s.reader_buf = b;
            c.deliver_reads(s);
            c.flush();
        });
}

void Stream::start_write(boost::asio::const_buffer b, ReadHandler h) {
    start_stream_io(
        conn_, id_, std::move(h), &detail::StreamState::writer,
        [b](detail::ConnImpl& c, detail::StreamState& s, detail::Waiter<detail::IoSig> w) {
            // Same order as for reads: try_write() finds its operation in the stream state. The
            // caller's bytes are only referenced here, so they must stay valid until completion.
            s.writer = std::move(w);
            s.writer_buf = b;
            c.try_write(s);
            c.flush();
        });
}

void Stream::finish() {
    if (!conn_) return;
    std::lock_guard lk(conn_->ep->mu);
    auto it = conn_->streams.find(id_);
    if (it == conn_->streams.end()) return;
    // Only records the wish to end the sending side; flush() is what acts on it. On an empty
    // handle or an unknown stream the call does nothing.
    it->second.fin_requested = true;
    conn_->flush();
}

void Stream::reset(std::uint64_t code) {
    if (!conn_) return;
    std::lock_guard lk(conn_->ep->mu);
    auto it = conn_->streams.find(id_);
    if (it == conn_->streams.end() || conn_->closed) return;
    // Both directions are abandoned: queued outgoing data and undelivered incoming data go first,
    // then ngtcp2 is told to shut the stream down with `code`. Pending operations on the stream
    // are then aborted and other writers woken. ngtcp2 only queues the shutdown frames, so the
    // final flush() is needed to get them out.
    conn_->drop_send_data(it->second);
    conn_->discard_received(it->second);
    ngtcp2_conn_shutdown_stream(conn_->conn, 0, id_, code);
    conn_->abort_stream_waiters(it->second);
    conn_->wake_writers();
    conn_->flush();
}

Connection::~Connection() {
    // A moved-from handle has no implementation and must not close anything.
    if (!impl_) return;
    std::lock_guard lk(impl_->ep->mu);
    impl_->close_local(0, {}, "closed locally");
}

boost::asio::any_io_executor Connection::get_executor() const {
    return impl_->ep->ex;
}

boost::asio::ip::udp::endpoint Connection::remote_endpoint() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->remote;
}

std::optional<std::string> Connection::peer_fingerprint() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->peer_fp;
}

std::string Connection::alpn() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->alpn;
}

void Connection::start_open_bi(StreamHandler h) {
    std::lock_guard lk(impl_->ep->mu);
    auto w = impl_->make_waiter(std::move(h));
    // After a close no stream can be opened, so the handler gets the stored reason instead of
    // waiting in a queue.
    if (impl_->closed) {
        impl_->complete_stream_error(w, "connection closed: " + impl_->close_reason);
        return;
    }
    impl_->open_bi_waiters.push_back(std::move(w));
    impl_->flush();
}

void Connection::start_accept_bi(StreamHandler h) {
    std::lock_guard lk(impl_->ep->mu);
    auto w = impl_->make_waiter(std::move(h));
    // Queued streams are handed out before the closed check, so streams that arrived before the
    // close can still be accepted; the error follows once the queue is empty.
    if (!impl_->incoming_bidi.empty()) {
        const std::int64_t id = impl_->incoming_bidi.front();
        impl_->incoming_bidi.pop_front();
        impl_->complete_stream(w, id);
        return;
    }
    if (impl_->closed) {
        impl_->complete_stream_error(w, "connection closed: " + impl_->close_reason);
        return;
    }
    impl_->accept_bi_waiters.push_back(std::move(w));
}

std::optional<std::size_t> Connection::max_datagram_size() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->max_datagram_size_locked();
}

EndpointResult<void> Connection::send_datagram(std::span<const std::uint8_t> data) {
    std::lock_guard lk(impl_->ep->mu);
    ConnImpl& c = *impl_;
    if (c.closed) return std::unexpected(EndpointError("connection closed: " + c.close_reason));
    const auto max = c.max_datagram_size_locked();
    if (!max) return std::unexpected(EndpointError("peer does not accept datagrams"));
    // An oversized datagram is refused and also counted as dropped, whereas the two refusals above
    // leave the counter alone.
    if (data.size() > *max) {
        ++c.dgrams_dropped;
        return std::unexpected(EndpointError(
            fmt::format("datagram too large: {} bytes, at most {} fit", data.size(), *max)));
    }
    const std::size_t cap = c.ep->tc->datagram_send_buffer;
    // Makes room by discarding the oldest datagrams, so fresh data wins. With a cap of 1000 and
    // 400 + 500 bytes queued, a new 300 would give 1200; dropping the 400 leaves 500 + 300 = 800,
    // which fits. A datagram larger than the cap empties the queue and is still queued itself.
    while (!c.dgram_tx.empty() && c.dgram_tx_bytes + data.size() > cap) {
        c.dgram_tx_bytes -= c.dgram_tx.front().size();
        c.dgram_tx.pop_front();
        ++c.dgrams_dropped;
    }
    c.dgram_tx.emplace_back(data.begin(), data.end());
    // dgram_tx_bytes must stay equal to the summed sizes in dgram_tx, since the loop above relies
    // on it.
    c.dgram_tx_bytes += data.size();
    c.flush();
    return {};
}

void Connection::start_read_datagram(DatagramHandler h) {
    std::lock_guard lk(impl_->ep->mu);
    ConnImpl& c = *impl_;
    auto w = c.make_waiter(std::move(h));
    // Sets the same flag as accept_datagrams(), so a caller that starts by reading need not call
    // that first.
    c.dgram_rx_open = true;
    // As with accepted streams, buffered datagrams are delivered even after a close, and the error
    // comes only when none are left.
    if (!c.dgram_rx.empty()) {
        detail::post_completion(w, c.executor(),
                                EndpointResult<std::vector<std::uint8_t>>(c.pop_datagram()));
        return;
    }
    if (c.closed) {
        detail::post_completion(w, c.executor(),
                                EndpointResult<std::vector<std::uint8_t>>(std::unexpected(
                                    EndpointError("connection closed: " + c.close_reason))));
        return;
    }
    c.dgram_waiters.push_back(std::move(w));
}

void Connection::accept_datagrams() {
    std::lock_guard lk(impl_->ep->mu);
    impl_->dgram_rx_open = true;
}

std::uint64_t Connection::datagrams_dropped() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->dgrams_dropped;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    std::lock_guard lk(impl_->ep->mu);
    impl_->close_local(code, reason, "closed locally");
}

bool Connection::is_closed() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->closed;
}

std::string Connection::close_reason() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->close_reason;
}

void Connection::start_wait_closed(boost::asio::any_completion_handler<void(std::string)> h) {
    std::lock_guard lk(impl_->ep->mu);
    auto w = impl_->make_waiter(std::move(h));
    // A late caller gets the stored reason through a posted completion; otherwise the waiter stays
    // queued until the connection closes.
    if (impl_->closed) {
        detail::post_completion(w, impl_->executor(), impl_->close_reason);
        return;
    }
    impl_->closed_waiters.push_back(std::move(w));
}

}  // namespace strevalix::quic
